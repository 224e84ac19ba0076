#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <tuple>

#include "rk_gui/app_state.h"
#include "screen_fixture.h"
#include "support/silent_server.h"

namespace rovak::test {
namespace {

using gui::Pantalla;
using gui::UiItemKind;

class DashboardTest : public ScreenTest {
protected:
    // The `nth` label of the last frame that starts with `prefix`; empty when there is none.
    static std::string label_starting(std::string_view prefix, int nth = 0) {
        for (const auto& item : gui::ui_items()) {
            if (item.kind == UiItemKind::Label && item.label.starts_with(prefix) && nth-- == 0)
                return item.label;
        }
        return {};
    }
};

TEST_F(DashboardTest, FirstFrameProbesServerAndReloadsServerFields) {
    start_server();
    app.config_url = "editat";
    frame();
    EXPECT_EQ(app.estat_servidor, "✔ Conectat (" + server->url() + ")");
    EXPECT_EQ(ui.get(app.estat_servidor).color, gui::COLOR_DARK_GREEN);
    EXPECT_EQ(app.config_url, server->url());
    EXPECT_EQ(app.config_usuari, "jugador");
    EXPECT_EQ(app.config_contrasenya, "secret");
    EXPECT_TRUE(ui.shows("Estat servidor:"));
    EXPECT_TRUE(ui.shows("🎮 Videojocs a sincronitzar"));

    // The line is not probed again while it holds text.
    server.reset();
    frame();
    EXPECT_EQ(app.estat_servidor, "✔ Conectat (" + current_config()->server.url + ")");
}

TEST_F(DashboardTest, UnreachableServerShowsDisconnectedInDarkRed) {
    start_server();
    const std::string url = server->url();
    server.reset();
    frame();
    EXPECT_EQ(app.estat_servidor, "❌ Desconectat (" + url + ")");
    EXPECT_EQ(ui.get(app.estat_servidor).color, gui::COLOR_DARK_RED);
}

TEST_F(DashboardTest, UnreadableConfigurationShowsItsErrorAndKeepsTheWindow) {
    std::filesystem::create_directories(std::filesystem::path(config_path).parent_path());
    write_file(config_path, "[server\nurl = ");
    frame();
    ASSERT_TRUE(app.error_configuracio.has_value());
    EXPECT_TRUE(ui.shows(app.error_configuracio->missatge));
    EXPECT_TRUE(app.estat_servidor.empty());
    EXPECT_TRUE(app.videojocs_habilitats.empty());
    EXPECT_TRUE(ui.shows("+ Afegir joc"));

    // Once the file is good again, "Tornar a llegir" picks it up at once.
    std::filesystem::remove(config_path);
    start_server();
    click("Tornar a llegir");
    frame();
    EXPECT_FALSE(app.error_configuracio.has_value());
    EXPECT_EQ(app.estat_servidor, "✔ Conectat (" + server->url() + ")");
}

TEST_F(DashboardTest, GameRowsShowNameAndIconsFromTheRightEdge) {
    start_server();
    enable_game("Alfa", make_game_folder("Alfa"));
    enable_game("Beta", make_game_folder("Beta"));
    frame();
    ASSERT_EQ(app.videojocs_habilitats.size(), 2u);
    const auto& nom = ui.get("Alfa");
    const auto& historial = ui.get("🕘");
    const auto& sync = ui.get("🔄");
    const auto& editar = ui.get("🛠");
    const auto& eliminar = ui.get("🗑");
    EXPECT_LT(nom.max.x, historial.min.x);
    EXPECT_LT(historial.max.x, sync.min.x);
    EXPECT_LT(sync.max.x, editar.min.x);
    EXPECT_LT(editar.max.x, eliminar.min.x);
    EXPECT_EQ(eliminar.max.x, ui.get("🔄 Sincronitzar tots").max.x);
    EXPECT_EQ(sync.color, gui::COLOR_BLUE);
    EXPECT_EQ(editar.color, gui::COLOR_DARK_GREY);
    EXPECT_EQ(eliminar.color, gui::COLOR_LIGHT_RED);
    EXPECT_EQ(ui.get("+ Afegir joc").color, gui::COLOR_LIGHT_GREY);
    EXPECT_EQ(ui.get("🔄 Sincronitzar tots").color, gui::COLOR_BLUE);
    EXPECT_EQ(ui.get("⚙ Editar").color, gui::COLOR_LIGHT_GREY);
    EXPECT_LT(ui.get("Alfa").max.y, ui.get("Beta").min.y);
}

TEST_F(DashboardTest, DeleteRemovesTheGameFromTheConfigurationAndKeepsTheFolder) {
    start_server();
    const std::string alfa = make_game_folder("Alfa");
    enable_game("Alfa", alfa);
    enable_game("Beta", make_game_folder("Beta"));
    frame();
    click("🗑");
    frame();
    ASSERT_TRUE(ui.shows("Treure"));
    EXPECT_EQ(current_config()->videojocs_habilitats.list.size(), 2u) << "nothing goes before the answer";
    click("Treure");
    EXPECT_EQ(app.activitat, "'Alfa' eliminat correctament");
    ASSERT_EQ(app.videojocs_habilitats.size(), 1u);
    EXPECT_EQ(app.videojocs_habilitats[0].nom, "Beta");
    ASSERT_EQ(current_config()->videojocs_habilitats.list.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(alfa) / "slot1.sav"));
    frame();
    EXPECT_FALSE(ui.shows("Alfa"));
    EXPECT_TRUE(ui.shows("Beta"));
}

TEST_F(DashboardTest, RemovalAsksNamingTheGameAndEscapeOrCancelKeepsIt) {
    start_server();
    enable_game("Alfa", make_game_folder("Alfa"));
    enable_game("Beta", make_game_folder("Beta"));
    frame();
    const std::function<void()> say_no[] = {[&] { ui.press_key(ImGuiKey_Escape, draw); },
                                            [&] { click("Cancel·lar"); }};
    for (const auto& no : say_no) {
        click("🗑", 1);
        EXPECT_TRUE(
            ui.shows("Es traurà «Beta» de la llista de jocs sincronitzats. No s'esborra cap fitxer: les "
                     "partides continuen a la carpeta i al servidor."));
        EXPECT_EQ(ui.get("Treure").color, gui::COLOR_RED);
        // The popup is modal: the list under it takes no clicks.
        click("🛠");
        EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
        no();
        frame();
        EXPECT_FALSE(ui.shows("Treure"));
        EXPECT_FALSE(app.joc_a_treure.has_value());
        EXPECT_EQ(app.videojocs_habilitats.size(), 2u);
        EXPECT_EQ(current_config()->videojocs_habilitats.list.size(), 2u);
    }
}

TEST_F(DashboardTest, EditFillsTheAddGameFormAndOpensIt) {
    start_server();
    const std::string path = make_game_folder("Partides");
    enable_game("Partides", path);
    frame();
    click("🛠");
    EXPECT_EQ(app.pantalla, Pantalla::EditarJoc);
    EXPECT_EQ(app.nou_videojoc_path, path);
    EXPECT_EQ(app.nou_videojoc_nom, "Partides");
    frame();
    EXPECT_EQ(ui.get("##nou_videojoc_path").value, path);
    EXPECT_EQ(ui.get("##nou_videojoc_nom").value, "Partides");
    // An edit of that entry, not a second one.
    EXPECT_TRUE(ui.shows("🎮 Editar Joc"));
    EXPECT_TRUE(ui.shows("Desar"));
    EXPECT_FALSE(ui.shows("Afegir"));
    click("##nou_videojoc_nom");
    ui.type(" noves", draw);
    click("Desar");
    frame();
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
    const auto list = current_config()->videojocs_habilitats.list;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].nom, "Partides noves");
    EXPECT_EQ(list[0].path, path);
}

TEST_F(DashboardTest, SyncOneGameUploadsItAndReportsIt) {
    start_server();
    enable_game("Alfa", make_game_folder("Alfa"));
    enable_game("Beta", make_game_folder("Beta"));
    frame();
    click("🔄");
    EXPECT_NE(app.activitat.find("Alfa"), std::string::npos) << app.activitat;
    EXPECT_EQ(app.activitat.find("Beta"), std::string::npos) << app.activitat;
    EXPECT_EQ(games_on_server(), std::vector<std::string>{"Alfa"});
    EXPECT_EQ(app.videojocs_habilitats.size(), 2u);
}

TEST_F(DashboardTest, SyncAllUploadsEveryGameAndKeepsTheHashes) {
    start_server();
    enable_game("Alfa", make_game_folder("Alfa"));
    enable_game("Beta", make_game_folder("Beta"));
    frame();
    click("🔄 Sincronitzar tots");
    EXPECT_NE(app.activitat.find("Alfa"), std::string::npos) << app.activitat;
    EXPECT_NE(app.activitat.find("Beta"), std::string::npos) << app.activitat;
    EXPECT_EQ(app.activitat, gui::trim_report(app.activitat));
    auto config = current_config();
    ASSERT_TRUE(config);
    for (const auto& joc : config->videojocs_habilitats.list) EXPECT_EQ(joc.partides_guardades.size(), 1u);
}

TEST_F(DashboardTest, NavigationButtons) {
    start_server();
    frame();
    click("+ Afegir joc");
    EXPECT_EQ(app.pantalla, Pantalla::EditarJoc);
    app.pantalla = Pantalla::Dashboard;
    frame();
    click("⚙ Editar");
    EXPECT_EQ(app.pantalla, Pantalla::Configuracio);
}

TEST_F(DashboardTest, EmptyListSaysHowToAddTheFirstGame) {
    start_server();
    frame();
    EXPECT_TRUE(ui.shows(
        "Encara no hi ha cap joc. Afegeix-ne un amb \"+ Afegir joc\": tria la carpeta on el joc desa les "
        "partides."));
    enable_game("Alfa", make_game_folder("Alfa"));
    frame();
    EXPECT_TRUE(ui.shows("Alfa"));
    EXPECT_EQ(
        ui.count("Encara no hi ha cap joc. Afegeix-ne un amb \"+ Afegir joc\": tria la carpeta on el joc "
                 "desa les partides."),
        0);
}

TEST_F(DashboardTest, ASynchronisationUnderWayDisablesItsButtonsAndShowsItsLine) {
    SilentServer silent;
    ASSERT_TRUE(silent.listening());
    write_server(silent.url(), "jugador", "secret");
    enable_game("Alfa", make_game_folder("Alfa"));
    ui.frame(draw);
    // The connection test does not come back; the list does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.videojocs_habilitats.empty() && std::chrono::steady_clock::now() < deadline) {
        if (auto aplicacio = app.command_worker->take_until(std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(100)))
            (*aplicacio)(app);
    }
    ui.frame(draw);
    ASSERT_EQ(app.videojocs_habilitats.size(), 1u);
    EXPECT_TRUE(ui.shows("Comprovant la connexió…"));
    EXPECT_TRUE(ui.get("🔄 Sincronitzar tots").enabled);
    const float row_before = ui.get("🔄").min.y;

    ui.click("🔄 Sincronitzar tots", draw);
    ui.frame(draw);
    // The line of the run takes a space kept for it: the rows stay where the pointer aimed.
    EXPECT_EQ(ui.get("🔄").min.y, row_before);
    // At once, in the next frame: the buttons that would start another run
    // or remove a game under it are disabled, the rest stay usable.
    EXPECT_FALSE(ui.get("🔄 Sincronitzar tots").enabled);
    EXPECT_FALSE(ui.get("🔄").enabled);
    EXPECT_FALSE(ui.get("🗑").enabled);
    EXPECT_TRUE(ui.get("🛠").enabled);
    EXPECT_TRUE(ui.get("+ Afegir joc").enabled);
    EXPECT_TRUE(ui.get("⚙ Editar").enabled);
    bool spinner = false;
    bool linia = false;
    for (const auto& item : gui::ui_items()) {
        spinner = spinner || item.kind == UiItemKind::Spinner;
        linia = linia || item.label.rfind("Sincronitzant", 0) == 0;
    }
    EXPECT_TRUE(spinner);
    EXPECT_TRUE(linia);
    // A click on a disabled button does nothing.
    ui.click("🔄 Sincronitzar tots", draw);
    EXPECT_EQ(app.command_worker->pending(gui::CommandKind::Sincronitzacio), 1);
}

TEST_F(DashboardTest, EmptyListIsReloadedEveryFrame) {
    start_server();
    const auto folder = m_home / "jocs" / "Tard";
    enable_game("Tard", make_game_folder("Tard"));
    std::filesystem::remove_all(folder);
    frame();
    EXPECT_TRUE(app.videojocs_habilitats.empty());
    // Only the header row: no game name, no row icons.
    EXPECT_FALSE(ui.shows("🗑"));
    EXPECT_FALSE(ui.shows("Tard"));

    make_game_folder("Tard");
    frame();
    EXPECT_EQ(app.videojocs_habilitats.size(), 1u);
    EXPECT_TRUE(ui.shows("Tard"));
}

TEST_F(DashboardTest, ActivityIsOneLabelPerLine) {
    start_server();
    struct Case {
        std::string activitat;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        // Before any activity, what will appear there.
        {"", {"Aquí apareixerà el resultat de cada sincronització i de cada acció."}},
        {"una", {"una"}},
        {"una\ndues\n", {"una", "dues", ""}},
        {"a\n\nb", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        app.activitat = c.activitat;
        frame();
        // The activity card is the last card: its labels are the last ones drawn.
        std::vector<std::string> labels;
        bool in_activity = false;
        int cards = 0;
        for (const auto& item : gui::ui_items()) {
            if (item.kind == UiItemKind::Card && ++cards == 3) in_activity = true;
            if (in_activity && item.kind == UiItemKind::Label) labels.push_back(item.label);
        }
        EXPECT_EQ(labels, c.labels) << "activitat: " << c.activitat;
    }
    // A synchronisation's report is dated while it is the one shown; another text is not.
    const auto activity_labels = [&] {
        frame();
        std::vector<std::string> labels;
        int cards = 0;
        for (const auto& item : gui::ui_items()) {
            if (item.kind == UiItemKind::Card) ++cards;
            if (cards >= 3 && item.kind == UiItemKind::Label) labels.push_back(item.label);
        }
        return labels;
    };
    app.mostrar_informe("* Joc:\n    ✔ Partida OK: a.sav");
    std::vector<std::string> dated = activity_labels();
    ASSERT_EQ(dated.size(), 3u);
    EXPECT_TRUE(std::regex_match(dated[0],
                                 std::regex("Sincronització del \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:")))
        << dated[0];
    EXPECT_EQ(dated[1], "* Joc:");
    app.activitat = "'Joc' afegit correctament";
    EXPECT_EQ(activity_labels(), std::vector<std::string>{"'Joc' afegit correctament"});
}

// The conflict card lists what the preparation found and settles a row with its buttons.
TEST_F(DashboardTest, ConflictCardShowsBothVersionsAndSettlesARow) {
    start_server();
    const std::string folder = make_game_folder("Joc", "local!");
    write_file(std::filesystem::path(folder) / "bck_20240305140709123456789_slot1.sav", "srv");
    write_file(std::filesystem::path(folder) / "b.sav", "b");
    write_file(std::filesystem::path(folder) / "bck_20240101000000000000000_b.sav", "bb");
    enable_game("Joc", folder);
    frame();
    ASSERT_TRUE(ui.shows("⚠ Conflictes"));
    EXPECT_TRUE(ui.shows("Joc: b.sav"));
    EXPECT_TRUE(ui.shows("Joc: slot1.sav"));
    // Backups nobody here made or replaced: named by the file each version is.
    EXPECT_NE(label_starting("La còpia de seguretat: modificada ", 1).find(" · 3 B"), std::string::npos);
    EXPECT_EQ(ui.count("Mantenir la còpia"), 2);

    click("Mantenir la còpia", 1);
    EXPECT_EQ(read_file(std::filesystem::path(folder) / "slot1.sav"), "srv");
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(folder) / "bck_20240305140709123456789_slot1.sav"));
    EXPECT_EQ(app.activitat, text_conflicte_resolt("slot1.sav"));
    frame();
    EXPECT_FALSE(ui.shows("Joc: slot1.sav"));

    click("Mantenir tots dos");
    EXPECT_EQ(read_file(std::filesystem::path(folder) / "b (2024-01-01 00.00.00).sav"), "bb");
    frame();
    EXPECT_FALSE(ui.shows("⚠ Conflictes"));
}

}  // namespace
}  // namespace rovak::test

namespace rovak::test {
namespace {

// Two machines with one account: each has its own configuration file, folder and
// local history (its XDG_DATA_HOME). A conflict found on A reaches B by the next
// synchronisation, and each card names the versions from its own side.
TEST_F(DashboardTest, ConflictCardNamesEachVersionByTheMachineThatWroteIt) {
    start_server();
    const std::string config_a = config_path;
    const std::string data_a = (m_home / "data").string();
    const std::string config_b = (m_home / "b" / "config.toml").string();
    const std::string data_b = (m_home / "b" / "data").string();
    const std::string folder_a = make_game_folder("Joc", "v0");
    const std::filesystem::path folder_b = m_home / "b" / "jocs" / "Joc";
    std::filesystem::create_directories(folder_b);
    enable_game("Joc", folder_a);
    RovakConfig b = RovakConfig::default_();
    b.server = current_config()->server;
    b.videojocs_habilitats.list = {{"Joc", folder_b.string(), {}}};
    ASSERT_TRUE(write_config(b, config_b).ok());

    const auto sync_as = [&](const std::string& config, const std::string& data) {
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        auto rovak = Rovak::default_(config);
        ASSERT_TRUE(rovak.ok());
        auto report = rovak->sync_all(false);
        ASSERT_TRUE(report.ok()) << report.error().message;
    };
    sync_as(config_a, data_a);
    sync_as(config_b, data_b);
    write_file(folder_b / "slot1.sav", "de B");
    sync_as(config_b, data_b);
    // A changed the save too before hearing of B's change: A finds the conflict.
    write_file(std::filesystem::path(folder_a) / "slot1.sav", "d'A!!");
    sync_as(config_a, data_a);
    sync_as(config_b, data_b);

    struct Side {
        const char* machine;
        std::string config;
        std::string data;
        std::string partida;  // the save's line starts so, then its size
        std::string copia;    // the newest backup's line
    };
    const Side sides[] = {
        {"A", config_a, data_a, "Aquesta màquina (la partida): modificada ",
         "L'altra màquina (la còpia de seguretat): modificada "},
        {"B", config_b, data_b, "L'altra màquina (la partida): modificada ",
         "Aquesta màquina (la còpia de seguretat): modificada "},
    };
    // The newer version is the file modified last; on each machine the backup is made the
    // newer one here, an hour after the save, whatever order the runs wrote them in.
    for (const std::filesystem::path& folder : {std::filesystem::path(folder_a), folder_b}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const bool backup = entry.path().filename().string().starts_with("bck_");
            std::filesystem::last_write_time(entry.path(), std::filesystem::file_time_type::clock::now() -
                                                               std::chrono::hours(backup ? 1 : 2));
        }
    }
    for (const Side& side : sides) {
        ::setenv("XDG_DATA_HOME", side.data.c_str(), 1);
        app = gui::RkGUI{};
        app.config_path = side.config;
        frame();
        frame();
        ASSERT_TRUE(ui.shows("Joc: slot1.sav")) << side.machine;
        const std::string partida = label_starting(side.partida);
        const std::string copia = label_starting(side.copia);
        // Each version with its own size: A wrote 5 bytes, B 4.
        EXPECT_NE(partida.find(" · 5 B"), std::string::npos) << side.machine << ": " << partida;
        EXPECT_NE(copia.find(" · 4 B"), std::string::npos) << side.machine << ": " << copia;
        EXPECT_FALSE(partida.ends_with(" · la més recent")) << side.machine << ": " << partida;
        EXPECT_TRUE(copia.ends_with(" · la més recent")) << side.machine << ": " << copia;
        EXPECT_TRUE(ui.shows("Mantenir aquesta màquina")) << side.machine;
        EXPECT_TRUE(ui.shows("Mantenir l'altra màquina")) << side.machine;
    }
    // Keeping this machine's version on B puts B's save back in place.
    click("Mantenir aquesta màquina");
    EXPECT_EQ(read_file(folder_b / "slot1.sav"), "de B");
}

TEST(GameRowLine, SaysWhenAndWhatWaitsInShortWords) {
    const std::int64_t ara = 1766050000;
    using P = gui::Pendents;
    const std::vector<std::tuple<std::optional<std::int64_t>, std::optional<P>, std::string>> cases = {
        {std::nullopt, std::nullopt, ""},
        {ara - 20, P{0, 0, 0}, "Sincronitzat ara mateix · res pendent"},
        {ara - 5 * 60 - 59, P{1, 0, 0}, "Sincronitzat fa 5 min · 1 canvi aquí"},
        {ara - 3 * 3600, P{0, 2, 0}, "Sincronitzat fa 3 h · 2 canvis al servidor"},
        {ara - 86400, P{2, 1, 1},
         "Sincronitzat fa 1 dia · 2 canvis aquí · 1 canvi al servidor · 1 conflicte"},
        {ara - 2 * 86400, P{0, 0, 3}, "Sincronitzat fa 2 dies · 3 conflictes"},
        {ara - 9 * 86400, std::nullopt, "Sincronitzat fa 9 dies"},
        // A clock set back since the run.
        {ara + 600, std::nullopt, "Sincronitzat ara mateix"},
        {std::nullopt, P{0, 1, 0}, "1 canvi al servidor"},
    };
    for (const auto& [darrera, pendents, text] : cases)
        EXPECT_EQ(gui::text_estat_joc(darrera, pendents, ara), text);
}

// Each row says when its game last synchronised and what waits each way, from a test-mode run
// after every run and on the clock; the time survives a restart of the window.
TEST_F(DashboardTest, GameRowSaysWhenItSyncedAndWhatWaitsHereAndOnTheServer) {
    start_server();
    const std::string folder = make_game_folder("Joc", "v0");
    enable_game("Joc", folder);
    frame();
    click("🔄 Sincronitzar tots");
    frame();
    EXPECT_EQ(label_starting("Sincronitzat "), "Sincronitzat ara mateix · res pendent");

    // Changed here: the check the clock starts says so.
    write_file(std::filesystem::path(folder) / "slot1.sav", "v1 d'aquí");
    app.revisar_pendents();
    frame();
    EXPECT_EQ(label_starting("Sincronitzat "), "Sincronitzat ara mateix · 1 canvi aquí");
    click("🔄 Sincronitzar tots");
    frame();
    EXPECT_EQ(label_starting("Sincronitzat "), "Sincronitzat ara mateix · res pendent");

    // Another machine uploads a new version: one waits on the server.
    const std::string config_b = (m_home / "b" / "config.toml").string();
    const std::filesystem::path folder_b = m_home / "b" / "jocs" / "Joc";
    std::filesystem::create_directories(folder_b);
    RovakConfig b = RovakConfig::default_();
    b.server = current_config()->server;
    b.videojocs_habilitats.list = {{"Joc", folder_b.string(), {}}};
    ASSERT_TRUE(write_config(b, config_b).ok());
    for (const char* contingut : {"", "v2 de B"}) {
        if (*contingut != '\0') write_file(folder_b / "slot1.sav", contingut);
        auto rovak = Rovak::default_(config_b);
        ASSERT_TRUE(rovak.ok());
        auto report = rovak->sync_all(false);
        ASSERT_TRUE(report.ok()) << report.error().message;
    }
    app.revisar_pendents();
    frame();
    EXPECT_EQ(label_starting("Sincronitzat "), "Sincronitzat ara mateix · 1 canvi al servidor");
    // Changed here as well: that save is a conflict now, whichever way it was counted before.
    write_file(std::filesystem::path(folder) / "slot1.sav", "v2 d'aquí");
    app.revisar_pendents();
    frame();
    EXPECT_EQ(label_starting("Sincronitzat "), "Sincronitzat ara mateix · 1 conflicte");
    // Once a run has met it, it waits on the conflict card, and the row still counts it.
    click("🔄 Sincronitzar tots");
    frame();
    ASSERT_TRUE(ui.shows("Joc: slot1.sav"));
    EXPECT_EQ(label_starting("Sincronitzat "), "Sincronitzat ara mateix · 1 conflicte");

    // The time is kept with the window's record.
    app.save(storage.get());
    const gui::RkGUI reopened = gui::create_rk_gui(storage.get());
    EXPECT_EQ(reopened.darreres_sincronitzacions.count("Joc"), 1u);
    EXPECT_EQ(reopened.darreres_sincronitzacions.at("Joc"), app.darreres_sincronitzacions.at("Joc"));
}

// A configuration file that does not load (the list of games left out) is read once: its
// message, with the file's path and line, stays on the dashboard, and nothing reads the file
// again frame after frame. Once the file changes it is read again by itself.
TEST_F(DashboardTest, AConfigurationThatDoesNotLoadIsReadOnceUntilItChanges) {
    write_file(config_path,
               "[server]\nurl = \"http://127.0.0.1:1\"\nusuari = \"\"\ncontrasenya = \"\"\n\n"
               "[videojocs_habilitats]\n");
    frame();
    ASSERT_TRUE(app.error_configuracio.has_value());
    const std::string missatge = app.error_configuracio->missatge;
    EXPECT_NE(missatge.find(config_path), std::string::npos) << missatge;
    EXPECT_NE(missatge.find("videojocs_habilitats.list"), std::string::npos) << missatge;
    EXPECT_NE(missatge.find("línia 6"), std::string::npos) << missatge;
    EXPECT_TRUE(ui.shows("⚠ La configuració no es pot llegir"));
    EXPECT_TRUE(ui.shows(missatge));
    EXPECT_FALSE(ui.shows("Comprovant la connexió…"));

    // Many frames in a row: no read of the file is posted, only the look at its identity,
    // which waits a second between two.
    for (int i = 0; i < 50; ++i) {
        ui.frame(draw);
        for (const auto kind : {gui::CommandKind::JocsHabilitats, gui::CommandKind::ProvaConnexio,
                                gui::CommandKind::Formulari, gui::CommandKind::Conflictes})
            EXPECT_EQ(app.commands().pending(kind), 0) << "frame " << i;
        EXPECT_LE(app.commands().pending(gui::CommandKind::ComprovarConfiguracio), 1);
    }
    ASSERT_TRUE(gui::settle_commands(app, std::chrono::seconds(10)));
    EXPECT_TRUE(app.error_configuracio.has_value());

    // Fixed by hand: read again without being asked.
    write_file(config_path,
               "[server]\nurl = \"http://127.0.0.1:1\"\nusuari = \"\"\ncontrasenya = \"\"\n\n"
               "[videojocs_habilitats]\nlist = []\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app.error_configuracio && std::chrono::steady_clock::now() < deadline) {
        frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(app.error_configuracio.has_value());
    frame();
    EXPECT_FALSE(ui.shows("⚠ La configuració no es pot llegir"));
    EXPECT_EQ(app.config_url, "http://127.0.0.1:1");
}

}  // namespace
}  // namespace rovak::test
