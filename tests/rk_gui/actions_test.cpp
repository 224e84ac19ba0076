/*
 * Drives the window's actions through RkGUI and checks where their outcomes land: the activity
 * text, the configuration file, the stored options and the server. An action posts its work to the
 * command worker, and the result changes the app only once it is applied on the test's thread, so
 * the usual shape is action, settle(), then assertions. Where work has to stay pending, the tests
 * point the configuration at a server that never answers and take results from the worker one by
 * one. The helpers read the configuration from disk again on each call, so assertions see what was
 * written and not what the app holds in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rk_gui/actions.h"
#include "rk_gui/app_state.h"
#include "rk_gui/command_worker.h"
#include "rk_gui/record.h"
#include "rk_gui/storage.h"
#include "rk_gui/sync_activity.h"
#include "rk_gui/sync_worker.h"
#include "rovak/config.h"
#include "rovak/rovak.h"
#include "support/server_process.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"

namespace rovak::gui {
namespace {

using rovak::test::ServerProcess;
using rovak::test::SilentServer;
using namespace std::chrono_literals;
using rovak::test::TempDir;

// The window's actions over a real configuration file, real save folders and
// a real server process; one server serves every test of the suite, each test
// with games of its own names.
class ActionsTest : public testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite and the teardown once after
    // the last. The optional lets the process start here instead of during static initialisation,
    // and reset() destroys it before the program's own exit.
    static void SetUpTestSuite() { s_server.emplace(ServerProcess::start()); }
    static void TearDownTestSuite() { s_server.reset(); }

    // The order matters: write_server() reads config_path, so the path is set first, and the file
    // exists before the app is told about it.
    void SetUp() override {
        config_path = (dir / "config.toml").string();
        write_server(s_server->url());
        app.config_path = config_path;
    }

    // Loads the file first if there is one, so a test can switch servers halfway and keep its
    // enabled games and their known saves. The server section is replaced whole, so a CA file set
    // earlier is not carried over.
    void write_server(const std::string& url) {
        RovakConfig config = RovakConfig::default_();
        if (std::filesystem::exists(config_path)) {
            auto loaded = load_config(config_path);
            ASSERT_TRUE(loaded.ok());
            config = *loaded;
        }
        config.server = ServerConfig{url, "jugador", "secret"};
        ASSERT_TRUE(write_config(config, config_path).ok());
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result. An unreadable file
    // therefore marks the test as failed and hands back a default-constructed configuration, and
    // the caller goes on.
    RovakConfig config() {
        auto loaded = load_config(config_path);
        EXPECT_TRUE(loaded.ok());
        return loaded ? *loaded : RovakConfig{};
    }

    // A unique game name per test, so the shared server never mixes them up.
    std::string game_name(const std::string& base) {
        // For instance "B" inside SynchronisingOneGameReportsItAndKeepsItsHashes becomes
        // "B_SynchronisingOneGameReportsItAndKeepsItsHashes".
        return base + "_" + testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // Builds jocs/<nom> under the temporary folder and returns its path as the actions take it.
    // The content of each file is derived from its name, so two files with different names also
    // differ in content.
    std::string make_folder(const std::string& nom, const std::vector<std::string>& files) {
        const auto folder = dir / "jocs" / nom;
        std::filesystem::create_directories(folder);
        for (const auto& file : files) {
            // An entry such as "profile1/deep.sav" needs its subfolder before it can be written;
            // for a plain name this is the game folder itself, and creating it again does nothing.
            std::filesystem::create_directories((folder / file).parent_path());
            rovak::test::write_file(folder / file, "contingut de " + file);
        }
        return folder.string();
    }

    // A configuration that does not load or a request that fails gives an empty list, the same
    // result as a server without games.
    std::vector<std::string> games_on_server() {
        auto rovak = Rovak::default_(config_path);
        if (!rovak) return {};
        auto names = rovak->get_videojocs_remots(false);
        return names ? *names : std::vector<std::string>{};
    }

    // The enabled games as the dashboard lists them: those whose folder exists.
    std::vector<Videojoc> enabled_games() {
        // Goes through the core and not through config(), so the games come back as Videojoc
        // values ready to pass to an action. load_local_jocs() has to run before jocs is read.
        auto rovak = Rovak::default_(config_path);
        EXPECT_TRUE(rovak.ok());
        if (!rovak) return {};
        rovak->load_local_jocs();
        std::vector<Videojoc> games;
        for (const auto& joc : rovak->jocs) games.push_back(Videojoc::from(joc));
        return games;
    }

    bool on_server(const std::string& nom) {
        const auto names = games_on_server();
        return std::find(names.begin(), names.end(), nom) != names.end();
    }

    // Every action only posts its work; this runs it and applies its outcome,
    // as the frames of the window would.
    void settle() {
        // The minute is an upper limit, so a stuck command fails the test and does not hang it. A
        // failed ASSERT returns from settle() alone, and the calling test continues with the
        // failure recorded.
        ASSERT_TRUE(settle_commands(app, std::chrono::seconds(60))) << "the commands did not finish";
    }

    // Being static inline, it is defined here and needs no separate definition outside the class.
    static inline std::optional<ServerProcess> s_server;
    // Members are destroyed in reverse order, so app goes before the folder whose files its
    // commands read and write. Keep dir declared ahead of it.
    TempDir dir;
    std::string config_path;
    RkGUI app;
};

TEST_F(ActionsTest, AddingReportsSuccessOrTheCoresRefusal) {
    const std::string missing = (dir / "no" / "hi es").string();
    // Keeps the raw text, not the parsed configuration, so that a refusal which rewrote the file
    // with the same meaning but another layout would still be noticed.
    const std::string before = rovak::test::read_file(config_path);
    app.afegir_joc(missing, "Fantasma");
    settle();
    EXPECT_EQ(app.activitat, "\"" + missing + "\" no existeix.");
    EXPECT_EQ(rovak::test::read_file(config_path), before);

    const std::string folder = make_folder("carpeta", {"a.sav"});
    // The chosen name differs from the folder's own name, "carpeta", so the stored name can only
    // have come from the argument.
    app.afegir_joc(folder, "Nom triat");
    settle();
    EXPECT_EQ(app.activitat, "'Nom triat' afegit correctament");
    const auto list = config().videojocs_habilitats.list;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].nom, "Nom triat");
    EXPECT_EQ(list[0].path, folder);

    // Already enabled counts as success.
    app.afegir_joc(folder, "Nom triat");
    settle();
    EXPECT_EQ(app.activitat, "'Nom triat' afegit correctament");
    EXPECT_EQ(config().videojocs_habilitats.list.size(), 1u);
}

TEST_F(ActionsTest, RemovingTouchesOnlyTheConfiguration) {
    const std::string folder = make_folder("Partides", {"slot1.sav"});
    app.afegir_joc(folder, "Partides");
    settle();
    auto joc = Videojoc::new_(folder);
    ASSERT_TRUE(joc.ok());
    // The name is set by hand to the one the game was enabled under, so the removal and its
    // message do not depend on what new_ derives from the folder.
    joc->nom = "Partides";

    app.eliminar_joc(*joc);
    settle();
    EXPECT_EQ(app.activitat, "'Partides' eliminat correctament");
    EXPECT_TRUE(config().videojocs_habilitats.list.empty());
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "slot1.sav"));

    // Unlike adding twice, removing twice is not reported as a success: the second call finds no
    // entry and says so.
    app.eliminar_joc(*joc);
    settle();
    EXPECT_EQ(app.activitat, "\"Partides\" no era un joc habilitat.");
}

TEST_F(ActionsTest, SynchronisingOneGameReportsItAndKeepsItsHashes) {
    const std::string nom_a = game_name("A");
    const std::string nom_b = game_name("B");
    // Two saves here and one in the other game let the later checks tell whose hashes were
    // recorded.
    const std::string folder_a = make_folder(nom_a, {"slot1.sav", "slot2.sav"});
    app.afegir_joc(folder_a, nom_a);
    settle();
    app.afegir_joc(make_folder(nom_b, {"b.sav"}), nom_b);
    settle();
    auto games = enabled_games();
    ASSERT_EQ(games.size(), 2u);

    // Games come back in the order they were enabled, so index 0 is the first one added; the
    // second must stay untouched by this run.
    Videojoc joc = Videojoc::from(games[0]);
    app.sincronitzar_joc(joc);
    settle();
    EXPECT_EQ(app.activitat, "* " + nom_a +
                                 ":\n    ⬆ Pujar partida local: slot1.sav\n"
                                 "    ⬆ Pujar partida local: slot2.sav");
    EXPECT_TRUE(on_server(nom_a));
    EXPECT_FALSE(on_server(nom_b));

    const auto list = config().videojocs_habilitats.list;
    ASSERT_EQ(list.size(), 2u);
    // The synchronised game now has one known hash for each of its two saves, while the other
    // game, never synchronised, has none.
    EXPECT_EQ(list[0].partides_guardades.size(), 2u);
    EXPECT_TRUE(list[1].partides_guardades.empty());

    // Because the hashes were kept, a file deleted here is deleted on the
    // server too instead of coming back.
    std::filesystem::remove(std::filesystem::path(folder_a) / "slot2.sav");
    // Read again from the configuration, because the hashes of the first run were written there
    // after the earlier value was made.
    joc = Videojoc::from(enabled_games().at(0));
    app.sincronitzar_joc(joc);
    settle();
    EXPECT_EQ(app.activitat,
              "* " + nom_a + ":\n    ✔ Partida OK: slot1.sav\n    ❌ Eliminar remot: slot2.sav");
    // The report alone would not show a file that was downloaded again, so the disk is checked
    // too.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder_a) / "slot2.sav"));
}

TEST_F(ActionsTest, SynchronisingEverythingReportsTheTrimmedReport) {
    const std::string nom = game_name("Tots");
    app.afegir_joc(make_folder(nom, {"s.sav"}), nom);
    settle();
    // The capture starts before the action is posted and ends after settle(), because the worker
    // may print at any moment in between.
    testing::internal::CaptureStdout();
    app.sincronitzar_tots();
    settle();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(app.activitat, "* " + nom + ":\n    ⬆ Pujar partida local: s.sav");
    // rfind with position 0 can only match at the very start, so a result of 0 means "begins
    // with". The same test is used elsewhere in this suite.
    EXPECT_EQ(out.rfind("Sincronitzant jocs...\n", 0), 0u) << out;
    EXPECT_NE(out.find("Sincronitzant jocs... Fet!\n"), std::string::npos) << out;
    EXPECT_EQ(config().videojocs_habilitats.list.at(0).partides_guardades.size(), 1u);
    // What the window's icon reads: one more run ended, and it went well.
    const ActivitatSync activitat = activitat_sync();
    // These values come from a free function and not from app, and they are read after settle(),
    // when the run has ended.
    EXPECT_EQ(activitat.en_curs, 0);
    EXPECT_FALSE(activitat.darrera_fallida);
    EXPECT_TRUE(activitat.darrer_error.empty());
}

TEST_F(ActionsTest, SubfoldersLeftOutAreToldInTheActivityText) {
    const std::string nom = game_name("Perfils");
    // One save lies directly in the folder and one in a subfolder. Only the first is to be
    // uploaded; the second has to be mentioned in the text.
    const std::string folder = make_folder(nom, {"top.sav", "profile1/deep.sav"});
    const std::string notice = "El videojoc " + nom +
                               " té fitxers dins de subcarpetes que no es sincronitzen (profile1/): només se "
                               "sincronitzen els fitxers que són directament a la carpeta " +
                               folder + ". Per incloure-hi les subcarpetes: rovak -a \"" + folder +
                               "\" --recursive";
    app.afegir_joc(folder, nom);
    settle();
    // Compares only the beginning of the text, up to the list of subfolders; what follows is left
    // open.
    EXPECT_EQ(app.activitat.rfind("'" + nom + "' afegit correctament\nLa carpeta " + folder +
                                      " té fitxers dins de subcarpetes (profile1/)",
                                  0),
              0u)
        << app.activitat;

    // One game, and every game: the report and then what it left out.
    Videojoc joc = Videojoc::from(enabled_games().at(0));
    app.sincronitzar_joc(joc);
    settle();
    EXPECT_EQ(app.activitat, "* " + nom + ":\n    ⬆ Pujar partida local: top.sav\n\n" + notice);
    // The save was uploaded by the previous run, so it is now reported as being in order. The
    // notice still appears, which shows that it belongs to every run and not just to the first.
    app.sincronitzar_tots();
    settle();
    EXPECT_EQ(app.activitat, "* " + nom + ":\n    ✔ Partida OK: top.sav\n\n" + notice);
}

TEST_F(ActionsTest, AFailedSynchronisationBecomesTheActivityText) {
    const std::string nom = game_name("Caigut");
    app.afegir_joc(make_folder(nom, {"s.sav"}), nom);
    settle();
    // The game was enabled before the switch, and write_server() keeps it, so there is something
    // to synchronise. This address is meant to refuse the connection at once, unlike SilentServer,
    // which accepts the wait and never replies.
    write_server("http://127.0.0.1:1");
    // The count is taken beforehand and compared by difference, since runs of earlier tests in the
    // same process may already be in it.
    const std::uint64_t runs = activitat_sync().acabades;
    app.sincronitzar_tots();
    settle();
    EXPECT_EQ(activitat_sync().acabades, runs + 1);
    EXPECT_TRUE(activitat_sync().darrera_fallida);
    EXPECT_EQ(activitat_sync().darrer_error, app.activitat);
    EXPECT_FALSE(app.activitat.empty());
    // Trimming the text again must change nothing, which proves it was trimmed before it was
    // shown.
    EXPECT_EQ(app.activitat, trim_report(app.activitat));
    EXPECT_EQ(app.activitat.find("* " + nom), std::string::npos);
    // With what it means and what to check, as the command line says it.
    EXPECT_NE(app.activitat.find("No s'ha pogut connectar amb http://127.0.0.1:1"), std::string::npos)
        << app.activitat;

    // Without clearing the text, the message left by the previous failure would satisfy the search
    // below even if the second action reported nothing.
    app.activitat.clear();
    auto games = enabled_games();
    ASSERT_EQ(games.size(), 1u);
    Videojoc joc = Videojoc::from(games[0]);
    app.sincronitzar_joc(joc);
    settle();
    EXPECT_NE(app.activitat.find("No s'ha pogut connectar amb http://127.0.0.1:1"), std::string::npos)
        << app.activitat;
    // A failed run must record no hashes. They are what later makes a save missing on one side
    // count as deleted, so recording them without an upload would be misleading.
    EXPECT_TRUE(config().videojocs_habilitats.list.at(0).partides_guardades.empty());
    EXPECT_EQ(activitat_sync().acabades, runs + 2);
    EXPECT_TRUE(activitat_sync().darrera_fallida);
    EXPECT_EQ(activitat_sync().en_curs, 0);
}

TEST_F(ActionsTest, DeletingOnTheServerReportsDoneForAnyAnswer) {
    const std::string nom = game_name("Nuvol");
    app.afegir_joc(make_folder(nom, {"s.sav"}), nom);
    settle();
    app.sincronitzar_tots();
    settle();
    ASSERT_TRUE(on_server(nom));
    // The whole configuration is kept for comparison: deleting on the server must leave the local
    // entry and its known hashes as they were.
    const auto local_before = config();

    app.eliminar_joc_remot(nom);
    settle();
    EXPECT_EQ(app.activitat, "'" + nom + "' eliminat correctament del nuvol");
    EXPECT_FALSE(on_server(nom));
    EXPECT_EQ(config(), local_before);

    // The server never had a game of this name, yet the text is the same as for a real deletion,
    // because the server did answer.
    app.eliminar_joc_remot("Desconegut");
    settle();
    EXPECT_EQ(app.activitat, "'Desconegut' eliminat correctament del nuvol");

    // A request that never reached a server deleted nothing: say why.
    write_server("http://127.0.0.1:1");
    // Output of the failing request is captured only to keep it out of the test log; the text is
    // dropped below.
    testing::internal::CaptureStdout();
    app.eliminar_joc_remot(nom);
    settle();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(app.activitat.rfind("Error en la petició: ", 0), 0u) << app.activitat;
}

TEST_F(ActionsTest, SavingTheSettingsWritesTheFileAndTheStore) {
    const std::string store_path = (dir / "dades" / "app.json").string();
    // The action writes through this object, but the check further down loads a second one from
    // the same path, so only what reached the disk counts. Nothing in the test creates the "dades"
    // folder, so the storage has to.
    Storage storage(store_path);
    app.config_sincronitzar_al_tancar = true;
    app.config_contrasenya = "no es desa al registre";
    // The form does not show the CA file: saving it keeps the file's.
    RovakConfig with_ca = config();
    with_ca.server.ca_file = "/etc/rovak/ca.pem";
    ASSERT_TRUE(Rovak::save_config(with_ca, config_path).ok());
    testing::internal::CaptureStdout();
    app.guardar_configuracio("http://nou:9000", "altra", "", &storage);
    settle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Guardant opcions.\n");

    const auto server = config().server;
    EXPECT_EQ(server.url, "http://nou:9000");
    EXPECT_EQ(server.usuari, "altra");
    EXPECT_EQ(server.contrasenya, "");
    EXPECT_EQ(server.ca_file, "/etc/rovak/ca.pem");

    // The store reached the disk within the action.
    const auto record = read_record(Storage::load(store_path).get_string("app").value_or(""));
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->config_sincronitzar_al_tancar);
    EXPECT_EQ(record->config_contrasenya, "");
}

// The settings form is filled from the file while the connection test still waits on a
// server that never answers, and a save then writes only what the user changed.
TEST_F(ActionsTest, SavingTheSettingsDuringASlowCheckKeepsWhatTheUserDidNotEdit) {
    // A local of the test body is destroyed before the fixture's members, so this server is gone
    // by the time the app and its pending check are torn down.
    SilentServer silent;
    ASSERT_TRUE(silent.listening());
    RovakConfig fitxer = config();
    fitxer.server = ServerConfig{silent.url(), "jugador", "secret", "/etc/rovak/ca.pem"};
    // The form receives only the first of these two numbers in this test, but both have to survive
    // the save.
    fitxer.historial = HistorialConfig{7, 64};
    ASSERT_TRUE(write_config(fitxer, config_path).ok());
    Storage storage((dir / "app.json").string());

    // Runs results as they come, while the test of the connection stays pending.
    const auto run_until = [&](const std::function<bool()>& done) {
        // One deadline covers the whole call, however many results it takes. A failed ASSERT
        // leaves only this lambda.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            // Blocks until a result arrives or the deadline passes. settle() is no use here,
            // because the connection test does not finish while the server stays silent.
            auto aplicacio = app.command_worker->take_until(deadline);
            ASSERT_TRUE(aplicacio.has_value()) << "no result in time";
            (*aplicacio)(app);
        }
    };
    app.probar_servidor();
    // probar_servidor() delivers twice: the settings read from the file come first, and the
    // verdict on the server later. The empty estat_servidor shows that only the first has arrived.
    run_until([&] { return app.config_llegida.has_value(); });
    EXPECT_TRUE(app.estat_servidor.empty());
    EXPECT_EQ(app.config_url, silent.url());
    EXPECT_EQ(app.config_usuari, "jugador");
    EXPECT_EQ(app.config_contrasenya, "secret");
    EXPECT_EQ(app.config_historial_versions, 7u);

    // Meanwhile another writer changes the password; the user only changes the user name.
    RovakConfig altre = config();
    altre.server.contrasenya = "nova";
    // Written straight to the file behind the app's back, so the form still holds "secret" as the
    // password.
    ASSERT_TRUE(write_config(altre, config_path).ok());
    app.config_usuari = "jugadora";
    // Each field is judged against what was read from the file. The user name went from "jugador"
    // to "jugadora", so it is written; the password is still the "secret" that was read, so the
    // file keeps the other writer's "nova".
    app.guardar_configuracio(app.config_url, app.config_usuari, app.config_contrasenya, &storage);
    // Waits only for the save. The connection test must still be pending afterwards, or the test
    // would not have shown that the two overlap.
    run_until([&] { return app.command_worker->pending(CommandKind::Canvi) == 0; });
    EXPECT_EQ(app.command_worker->pending(CommandKind::ProvaConnexio), 1);

    const RovakConfig desat = config();
    EXPECT_EQ(desat.server, (ServerConfig{silent.url(), "jugadora", "nova", "/etc/rovak/ca.pem"}));
    EXPECT_EQ(desat.historial, (HistorialConfig{7, 64}));
    EXPECT_NE(rovak::test::read_file(config_path).find("[historial]"), std::string::npos);
}

// 🛠 edits the entry it came from: its name and folder change in place, a name or folder
// of another entry is refused, and the outcome says what happened.
TEST_F(ActionsTest, EditingAGameChangesThatEntryOnly) {
    const std::string folder_a = make_folder("A", {"a.sav"});
    const std::string folder_b = make_folder("B", {"b.sav"});
    // This folder exists but is not enabled, which makes it a valid destination for the change.
    const std::string folder_c = make_folder("C", {"c.sav"});
    app.afegir_joc(folder_a, "Joc A");
    settle();
    app.afegir_joc(folder_b, "Joc B");
    settle();
    // Known saves, as a synchronisation leaves them.
    RovakConfig amb_partides = config();
    // Gives the first entry a known save, so that the last check of the test can see the list
    // being dropped.
    amb_partides.videojocs_habilitats.list[0].partides_guardades = {{"a.sav", std::string(64, 'a')}};
    ASSERT_TRUE(write_config(amb_partides, config_path).ok());

    // One edit: joc is the entry the form was opened on, path and nom are what the user asks for,
    // and the rest is the expected text and list. The cases share one configuration and run in
    // order; the last relies on the one before it having renamed "Joc A" away, so they cannot be
    // reordered freely.
    struct Case {
        const char* what;
        JocEditat joc;
        std::string path;
        std::string nom;
        std::string activitat;
        std::vector<std::pair<std::string, std::string>> entries;  // name and folder, in order
    };
    const std::vector<Case> cases = {
        {"name in use",
         {"Joc A", folder_a},
         folder_a,
         "Joc B",
         "El nom 'Joc B' ja és el del joc de la carpeta \"" + folder_b + "\". Trieu-ne un altre.",
         {{"Joc A", folder_a}, {"Joc B", folder_b}}},
        {"folder in use, spelt another way",
         {"Joc A", folder_a},
         folder_b + "/.",
         "Joc A",
         "La carpeta \"" + folder_b + "/.\" ja és la del joc 'Joc B'. Trieu-ne una altra.",
         {{"Joc A", folder_a}, {"Joc B", folder_b}}},
        {"missing folder",
         {"Joc A", folder_a},
         folder_a + "_no",
         "Joc A",
         "\"" + folder_a + "_no\" no existeix.",
         {{"Joc A", folder_a}, {"Joc B", folder_b}}},
        {"new name and folder",
         {"Joc A", folder_a},
         folder_c,
         "Joc C",
         "'Joc A' ara es diu 'Joc C'. Carpeta: ara \"" + folder_c + "\" (abans \"" + folder_a +
             "\"). Al servidor, les partides desades com a 'Joc A' s'hi queden; la propera sincronització "
             "durà les d'aquesta carpeta a 'Joc C'. La propera sincronització compararà la carpeta amb el "
             "servidor des de zero: no esborrarà res i, on les dues versions difereixin, conservarà totes "
             "dues.",
         {{"Joc C", folder_c}, {"Joc B", folder_b}}},
        {"an entry that is gone",
         {"Joc A", folder_a},
         folder_a,
         "Joc A",
         "\"Joc A\" no era un joc habilitat.",
         {{"Joc C", folder_c}, {"Joc B", folder_b}}},
    };
    for (const Case& c : cases) {
        // Sets up the state the open form would have. editar_joc() takes only the new values and
        // finds the entry to change through joc_editat.
        app.joc_editat = c.joc;
        app.pantalla = Pantalla::EditarJoc;
        app.editar_joc(c.path, c.nom);
        settle();
        EXPECT_EQ(app.activitat, c.activitat) << c.what;
        // Collected in file order, so the comparison also checks that an edited entry keeps its
        // place and is not moved to the end.
        std::vector<std::pair<std::string, std::string>> entries;
        for (const VideojocConfig& joc : config().videojocs_habilitats.list)
            entries.emplace_back(joc.nom, joc.path);
        EXPECT_EQ(entries, c.entries) << c.what;
        // A refusal keeps the form open with its reason; a change closes it.
        const bool feta = c.entries.front().first == "Joc C" && c.joc.nom == "Joc A" && c.path == folder_c;
        // feta is true only for the fourth case. The fifth also expects "Joc C" at the front, but
        // its path is folder_a, so it counts as a refusal and the form stays open.
        EXPECT_EQ(app.joc_editat.has_value(), !feta) << c.what;
        EXPECT_EQ(app.avis_edicio.empty(), feta) << c.what;
    }
    // Agreed with another folder under another name, the known saves went with the change.
    EXPECT_TRUE(config().videojocs_habilitats.list[0].partides_guardades.empty());
}

TEST_F(ActionsTest, AnUnreadableConfigurationNeverEndsTheProgram) {
    // The table header is never closed, so this is not valid TOML. It replaces the file from
    // SetUp, and config() cannot be used in this test because it expects the file to load.
    rovak::test::write_file(config_path, "[server\nurl = ");
    const std::string folder = make_folder("X", {"x.sav"});
    Videojoc joc = Videojoc::new_(folder).value();
    Storage storage((dir / "app.json").string());
    const std::vector<std::function<void()>> actions = {
        [&] { app.afegir_joc(folder, "X"); }, [&] { app.eliminar_joc(joc); },
        [&] { app.sincronitzar_joc(joc); },   [&] { app.sincronitzar_tots(); },
        [&] { app.eliminar_joc_remot("X"); }, [&] { app.guardar_configuracio("u", "v", "w", &storage); },
    };
    for (std::size_t i = 0; i < actions.size(); ++i) {
        // A marker text is put back before each action, so that every one of them has to report
        // something of its own.
        app.activitat = "abans";
        actions[i]();
        settle();
        EXPECT_NE(app.activitat, "abans") << "action " << i;
        EXPECT_FALSE(app.activitat.empty()) << "action " << i;
    }
    // No action may replace a file it could not read, as that would lose whatever the user can
    // still repair in it.
    EXPECT_EQ(rovak::test::read_file(config_path), "[server\nurl = ");
    // The window's own options are kept even so.
    EXPECT_TRUE(Storage::load((dir / "app.json").string()).get_string("app").has_value());
}

TEST_F(ActionsTest, TheWorkerSendsTheRealSynchronisationReport) {
    const std::string nom = game_name("Periodic");
    app.afegir_joc(make_folder(nom, {"p.sav"}), nom);
    settle();
    // Two one-way channels: commands go to the worker and reports come back. The worker's ends are
    // moved into the thread and the test keeps the opposite ones.
    auto [command_sender, command_receiver] = make_channel<SyncCommand>();
    auto [message_sender, message_receiver] = make_channel<std::string>();
    SyncWorkerSettings settings;
    settings.tick = std::chrono::milliseconds(10);
    std::thread worker(run_sync_worker, std::move(command_receiver), std::move(message_sender), settings);
    // The path goes first, so the worker already knows which configuration to use when the
    // interval sets it going.
    command_sender.send(SyncCommand{SyncCommand::SetPath{config_path}});
    command_sender.send(SyncCommand{SyncCommand::SetInterval{1}});

    std::optional<std::string> report;
    // try_recv() does not wait, so the loop polls. If ten seconds pass, report stays empty and the
    // comparison below fails without hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!report && std::chrono::steady_clock::now() < deadline) {
        report = message_receiver.try_recv();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The worker is told to stop before join(), which would otherwise wait for a loop that goes
    // on. Do not put an ASSERT between starting the thread and joining it: an early return would
    // destroy a joinable std::thread, and that terminates the program.
    command_sender.send(SyncCommand{SyncCommand::Stop{}});
    worker.join();
    EXPECT_EQ(report, "* " + nom + ":\n    ⬆ Pujar partida local: p.sav");
    EXPECT_TRUE(on_server(nom));
}

TEST_F(ActionsTest, ActionsReturnAtOnceAndTheirOutcomesArriveInOrder) {
    const std::string nom = game_name("Lent");
    app.afegir_joc(make_folder(nom, {"s.sav"}), nom);
    settle();
    // Held in an optional so that the server can be taken away in the middle of the test;
    // std::in_place constructs it directly inside.
    std::optional<SilentServer> silent(std::in_place);
    ASSERT_TRUE(silent->listening());
    write_server(silent->url());

    app.activitat = "abans";
    app.sincronitzar_tots();
    // The game is still listed here because enabled_games() reads the file at once, while the
    // removal is only queued behind the synchronisation.
    app.eliminar_joc(Videojoc::from(enabled_games().at(0)));
    // Nothing ran on this thread: the state is untouched, and the window
    // knows that work is under way.
    EXPECT_EQ(app.activitat, "abans");
    EXPECT_TRUE(app.sincronitzant());
    EXPECT_TRUE(app.treballant());

    // The synchronisation waits for the server with its game named.
    const auto linia_del_joc = [&] {
        // Looks for a synchronisation whose progress line names this game. Matching on the kind as
        // well keeps the queued removal from being taken for it.
        for (const EstatFeina& estat : app.command_worker->estat())
            if (estat.kind == CommandKind::Sincronitzacio && estat.linia == "Sincronitzant " + nom + "…")
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!linia_del_joc() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Asked once more because the loop also ends when the deadline passes.
    EXPECT_TRUE(linia_del_joc());
    EXPECT_EQ(app.activitat, "abans");

    // Once the server goes away the run fails; the removal queued behind it
    // then runs, and its outcome is the one left, so they came in that order.
    silent.reset();
    settle();
    EXPECT_EQ(app.activitat, "'" + nom + "' eliminat correctament");
    EXPECT_FALSE(app.sincronitzant());
    EXPECT_FALSE(app.treballant());
    EXPECT_TRUE(config().videojocs_habilitats.list.empty());
}

TEST_F(ActionsTest, AServerThatNeverAnswersHoldsUpNoChangeOfTheFiles) {
    SilentServer silent;
    ASSERT_TRUE(silent.listening());
    write_server(silent.url());
    const std::string nom = game_name("Mentrestant");
    // Posted first and left waiting, yet the addition below gets through. In the previous test the
    // removal had to wait, since it was queued behind a synchronisation and not behind a
    // connection test.
    app.probar_servidor();
    app.afegir_joc(make_folder(nom, {"s.sav"}), nom);

    // The settings form read from the file, then the addition, come back while the
    // connection test still waits.
    for (int i = 0; i < 2; ++i) {
        // Exactly two results are expected, the form's settings and the addition. A third would be
        // the connection test, which cannot finish here.
        auto result = app.command_worker->take_until(std::chrono::steady_clock::now() + 20s);
        ASSERT_TRUE(result.has_value());
        (*result)(app);
    }
    EXPECT_TRUE(app.config_llegida.has_value());
    EXPECT_EQ(app.activitat, "'" + nom + "' afegit correctament");
    EXPECT_TRUE(app.estat_servidor.empty());
    EXPECT_EQ(app.command_worker->pending(CommandKind::ProvaConnexio), 1);
}

TEST_F(ActionsTest, ProgressTellsTheSaveAndTheBytesOfItsTransfer) {
    // Records what the synchronisation announces: the game, each save with its position, and the
    // bytes of the transfers.
    struct Registre : SyncProgress {
        std::vector<std::string> jocs;
        std::vector<std::string> partides;
        std::uint64_t fets = 0;
        std::uint64_t total = 0;
        void joc(const std::string& nom) override { jocs.push_back(nom); }
        void partida(const std::string& nom, std::size_t index, std::size_t n) override {
            partides.push_back(nom + " " + std::to_string(index) + "/" + std::to_string(n));
        }
        // fets keeps the latest value while total keeps the largest seen. They are equal at the
        // end only if the last call reported the largest transfer as complete.
        void bytes(std::uint64_t f, std::uint64_t t) override {
            fets = f;
            total = std::max(total, t);
        }
    };
    const std::string nom = game_name("Gran");
    const std::string folder = make_folder(nom, {"a.sav"});
    // Written directly because make_folder() produces only a few bytes per file. This one has 3 ×
    // 1024 × 1024 = 3145728 bytes, far more than a.sav, so it decides the total.
    rovak::test::write_file(std::filesystem::path(folder) / "b.sav", std::string(3 * 1024 * 1024, 'x'));
    app.afegir_joc(folder, nom);
    settle();

    testing::internal::CaptureStdout();
    Registre registre;
    // Calls the work function itself and not the app's action, so the report is the return value,
    // progress goes to registre, and no settle() is needed.
    const std::string report = feina::sincronitzar_joc(config_path, enabled_games().at(0), &registre);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(report, "* " + nom + ":\n    ⬆ Pujar partida local: a.sav\n    ⬆ Pujar partida local: b.sav");
    EXPECT_EQ(registre.jocs, std::vector<std::string>{nom});
    // Positions count from 1, so the last of two saves is "2/2".
    EXPECT_EQ(registre.partides, (std::vector<std::string>{"a.sav 1/2", "b.sav 2/2"}));
    // The last transfer was the large upload, told to its end: the save's bytes alone, as the
    // project's own server takes them.
    EXPECT_EQ(registre.total, 3u * 1024 * 1024);
    EXPECT_EQ(registre.fets, registre.total);
    // Standard output carries the request lines and nothing about progress.
    EXPECT_EQ(out.find("Sincronitzant"), std::string::npos) << out;
}

}  // namespace
}  // namespace rovak::gui
