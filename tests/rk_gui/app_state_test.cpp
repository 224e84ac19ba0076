/*
 * Tests how RkGUI's settings are kept and how they reach the worker. Storage holds texts by key in
 * a file; create_rk_gui() fills a new object from the "app" text, and save() writes that text back
 * and may call on the worker when the period changed. The command tests mostly swap in a
 * FakeWorker, so commands wait in a queue that the test drains itself, while one test lets a real
 * worker start. Printed lines are part of what is checked, so stdout capture has to begin before
 * the call that prints.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "rk_gui/app_state.h"
#include "rk_gui/record.h"
#include "rk_gui/storage.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace rovak::gui {
namespace {

using rovak::test::ScopedEnv;
using rovak::test::TempDir;

// A channel put in place of the worker's, so the test reads what the window sends it.
struct FakeWorker {
    // Commands stay queued here until take() drains them; no thread reads this end.
    Receiver<SyncCommand> commands;

    // Setting both the sender and the started mark makes config_sync_thread() send into this
    // channel instead of starting a thread. Attach before the call under test, because a sender
    // already in the app is replaced.
    static FakeWorker attach(RkGUI& app) {
        auto [sender, receiver] = make_channel<SyncCommand>();
        app.sync_sender = std::move(sender);
        app.sync_thread_iniciat = true;
        return FakeWorker{std::move(receiver)};
    }

    // Drains the queue without blocking and keeps the order of sending, so each call returns just
    // what came in since the one before. An empty result means nothing was sent.
    std::vector<SyncCommand> take() {
        std::vector<SyncCommand> all;
        while (auto command = commands.try_recv()) all.push_back(std::move(*command));
        return all;
    }
};

TEST(Storage, KeepsTextsAcrossFlushAndLoad) {
    TempDir dir;
    // Neither folder exists yet, so flush() has to create both before it can write the file.
    const std::string path = (dir / "nou" / "carpeta" / "app.json").string();
    Storage storage = Storage::load(path);
    EXPECT_FALSE(storage.get_string("app").has_value());
    storage.set_string("app", "(x:\"\\n\")");
    storage.set_string("imgui", "[Window][Debug##Default]\nPos=60,60\n");
    // The later text replaces the earlier one under the same key, so the file must hold "segon"
    // and not the record set first.
    storage.set_string("app", "segon");
    ASSERT_TRUE(storage.flush().ok());

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits. 0600 lets the owner read and
    // write and gives group and others nothing; a file created plainly under the common umask 022
    // would show 0644 and fail here.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const Storage loaded = Storage::load(path);
    EXPECT_EQ(loaded.get_string("app"), "segon");
    EXPECT_EQ(loaded.get_string("imgui"), "[Window][Debug##Default]\nPos=60,60\n");
    EXPECT_FALSE(loaded.get_string("window").has_value());
}

TEST(Storage, ADamagedFileGivesAnEmptyStoreThatTheNextFlushReplaces) {
    TempDir dir;
    const auto path = dir / "app.json";
    // JSON cut off inside a string, valid JSON that is an array instead of an object, an empty
    // file, and bytes that are not UTF-8. Each has to load as a store without the key, yet still
    // take a new text and write it over the damage.
    for (const std::string damaged : {"{\"app\": \"trunc", "[1, 2]", "", "\xFF\xFE"}) {
        rovak::test::write_file(path, damaged);
        Storage storage = Storage::load(path.string());
        EXPECT_FALSE(storage.get_string("app").has_value()) << damaged;
        storage.set_string("app", "nou");
        ASSERT_TRUE(storage.flush().ok());
        EXPECT_EQ(Storage::load(path.string()).get_string("app"), "nou");
    }
}

TEST(Storage, AFlushThatCannotWriteFailsWithoutTouchingTheOldFile) {
    TempDir dir;
    const auto blocker = dir / "fitxer";
    rovak::test::write_file(blocker, "no és una carpeta");
    // The target's parent is a regular file, so no folder or file can be made below it, whatever
    // rights the test runs with.
    Storage storage((blocker / "app.json").string());
    storage.set_string("app", "x");
    EXPECT_FALSE(storage.flush().ok());
    EXPECT_EQ(rovak::test::read_file(blocker), "no és una carpeta");
}

TEST(Storage, DefaultPathFollowsTheUsersDataFolder) {
    {
        ScopedEnv data("XDG_DATA_HOME", "/dades/usuari");
        EXPECT_EQ(default_storage_path(), "/dades/usuari/rovak/app.json");
    }
    {
        // A relative XDG_DATA_HOME is passed over, and the path is built from HOME instead.
        ScopedEnv data("XDG_DATA_HOME", "relatiu");
        ScopedEnv home("HOME", "/home/jugador");
        EXPECT_EQ(default_storage_path(), "/home/jugador/.local/share/rovak/app.json");
    }
    {
        // With neither variable there is no base folder, and the result is empty rather than a
        // path relative to the working directory.
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        EXPECT_FALSE(default_storage_path().has_value());
    }
}

TEST(Creation, StartValuesWithoutAStoreOrARecord) {
    TempDir dir;
    Storage empty((dir / "app.json").string());
    Storage broken((dir / "app.json").string());
    broken.set_string("app", "(config_url:\"x\")");
    // No store, a store without the key, and a record with one field out of six all give the same
    // start values. In the last case config_url stays "" although the text says "x": a record is
    // taken whole or not at all. The list type is spelled out because nullptr and the addresses
    // have no common type to deduce.
    for (const Storage* storage : std::initializer_list<const Storage*>{nullptr, &empty, &broken}) {
        const RkGUI app = create_rk_gui(storage);
        EXPECT_EQ(app.config_tancar_aplicacio, ConfigTancarAplicacio::BackgroundApp);
        EXPECT_FALSE(app.config_sincronitzar_al_tancar);
        EXPECT_EQ(app.config_sincronitzar_cada_x_minuts, 0u);
        EXPECT_EQ(app.config_url, "");
        EXPECT_FALSE(app.sync_sender.has_value());
        EXPECT_FALSE(app.sync_thread_iniciat);
    }
}

TEST(Creation, TakesTheSixSavedFieldsAndNothingElse) {
    TempDir dir;
    Storage storage((dir / "app.json").string());
    // The struct name before the parenthesis and the line breaks between fields are accepted, and
    // the two extra fields do not spoil the record. The Save test below reads a record without the
    // name.
    storage.set_string("app", R"(RkGUI(config_url:"http://s",config_usuari:"u",config_contrasenya:"p",
        config_tancar_aplicacio:CloseApp,config_sincronitzar_al_tancar:true,
        config_sincronitzar_cada_x_minuts:7,pantalla:Configuracio,activitat:"vell"))");
    const RkGUI app = create_rk_gui(&storage);
    EXPECT_EQ(app.config_url, "http://s");
    EXPECT_EQ(app.config_usuari, "u");
    EXPECT_EQ(app.config_contrasenya, "p");
    EXPECT_EQ(app.config_tancar_aplicacio, ConfigTancarAplicacio::CloseApp);
    EXPECT_TRUE(app.config_sincronitzar_al_tancar);
    EXPECT_EQ(app.config_sincronitzar_cada_x_minuts, 7u);
    // The text asks for Configuracio and "vell", but these two fields are not restored and keep
    // their start values.
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
    EXPECT_EQ(app.activitat, "");
    // Creation starts no worker even with a period set; the first frame does.
    EXPECT_FALSE(app.sync_thread_iniciat);
    EXPECT_FALSE(app.sync_sender.has_value());
}

TEST(Save, WritesTheRecordWithAnEmptyPassword) {
    TempDir dir;
    Storage storage((dir / "app.json").string());
    storage.set_string("app", R"((config_url:"",config_usuari:"",config_contrasenya:"antiga",
        config_tancar_aplicacio:BackgroundApp,config_sincronitzar_al_tancar:false,
        config_sincronitzar_cada_x_minuts:0))");
    RkGUI app = create_rk_gui(&storage);
    EXPECT_EQ(app.config_contrasenya, "antiga");
    app.config_url = "http://nou";
    app.config_sincronitzar_al_tancar = true;

    testing::internal::CaptureStdout();
    app.save(&storage);
    const std::string out = testing::internal::GetCapturedStdout();
    // The numbers are the current period and the stored one. Both are 0 here.
    EXPECT_EQ(out, "Guardant opcions.\nComprovem si hem de iniciar thread: 0 vs 0\n");

    const auto stored = storage.get_string("app");
    ASSERT_TRUE(stored.has_value());
    // Searches the raw text, so that the old password is found wherever it might stand, not just
    // in the field that read_record() returns.
    EXPECT_EQ(stored->find("antiga"), std::string::npos);
    const auto record = read_record(*stored);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->config_url, "http://nou");
    EXPECT_EQ(record->config_contrasenya, "");
    EXPECT_TRUE(record->config_sincronitzar_al_tancar);
    // The live password is left alone; only the stored copy is blank.
    EXPECT_EQ(app.config_contrasenya, "antiga");
}

TEST(Save, TellsTheWorkerOnlyWhenThePeriodDiffersFromTheStoredOne) {
    TempDir dir;
    Storage storage((dir / "app.json").string());
    RkGUI app;
    app.config_sincronitzar_cada_x_minuts = 5;
    FakeWorker worker = FakeWorker::attach(app);

    // No stored record yet: nothing to compare with.
    testing::internal::CaptureStdout();
    app.save(&storage);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Guardant opcions.\n");
    EXPECT_TRUE(worker.take().empty());

    // The first save stored period 5, so this one compares 5 with 5 and sends nothing.
    app.save(&storage);
    EXPECT_TRUE(worker.take().empty());

    app.config_sincronitzar_cada_x_minuts = 0;
    testing::internal::CaptureStdout();
    // Now 0 meets the stored 5. The old period has to be read before the new record replaces it,
    // or the two would always look equal.
    app.save(&storage);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Guardant opcions.\nComprovem si hem de iniciar thread: 0 vs 5\n");
    const auto sent = worker.take();
    // Period 0 sends Stop alone, with no path or interval, and clears the started mark.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SyncCommand::Stop>(sent[0].value));
    EXPECT_FALSE(app.sync_thread_iniciat);
    EXPECT_EQ(read_record(*storage.get_string("app"))->config_sincronitzar_cada_x_minuts, 0u);
}

TEST(Save, WithoutAStoreOnlyPrints) {
    RkGUI app;
    testing::internal::CaptureStdout();
    app.save(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Guardant opcions.\n");
}

TEST(ConfigSyncThread, SendsPathAndPeriodInSecondsOrStop) {
    RkGUI app;
    app.config_path = "/c/config.toml";
    app.config_sincronitzar_cada_x_minuts = 10;
    FakeWorker worker = FakeWorker::attach(app);
    app.config_sync_thread();
    auto sent = worker.take();
    // The path goes ahead of the interval, and 10 minutes become 10 * 60 = 600 seconds.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<SyncCommand::SetPath>(sent[0].value));
    EXPECT_EQ(std::get<SyncCommand::SetPath>(sent[0].value).path, "/c/config.toml");
    ASSERT_TRUE(std::holds_alternative<SyncCommand::SetInterval>(sent[1].value));
    EXPECT_EQ(std::get<SyncCommand::SetInterval>(sent[1].value).seconds, 600u);

    app.config_path.reset();
    app.config_sincronitzar_cada_x_minuts = 0;
    app.config_sync_thread();
    sent = worker.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<SyncCommand::Stop>(sent[0].value));
    EXPECT_FALSE(app.sync_thread_iniciat);
    // The sending end stays for the next start to replace.
    EXPECT_TRUE(app.sync_sender.has_value());

    // A period too large for seconds saturates instead of wrapping round to a short one.
    app.config_sincronitzar_cada_x_minuts = std::numeric_limits<std::uint64_t>::max();
    app.config_sync_thread();
    sent = worker.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<SyncCommand::SetInterval>(sent[1].value).seconds,
              std::numeric_limits<std::uint64_t>::max());
}

TEST(ConfigSyncThread, StartsNoWorkerForPeriodZeroOrWhenOneIsMarkedStarted) {
    RkGUI idle;
    // Period 0 with no worker leaves nothing to start and nobody to stop, so no channel is made
    // either.
    idle.config_sync_thread();
    EXPECT_FALSE(idle.sync_sender.has_value());
    EXPECT_FALSE(idle.sync_thread_iniciat);

    RkGUI marked;
    // The mark alone is enough to prevent a start, even though no sender is there to go with it.
    marked.sync_thread_iniciat = true;
    marked.config_sincronitzar_cada_x_minuts = 3;
    marked.config_sync_thread();
    EXPECT_FALSE(marked.sync_sender.has_value());
}

TEST(ConfigSyncThread, StartsAWorkerWhenNoneRuns) {
    RkGUI app;
    app.config_sincronitzar_cada_x_minuts = 1;
    testing::internal::CaptureStdout();
    app.config_sync_thread();
    // The new worker gets its commands; Stop lets it end at its first look.
    app.config_sincronitzar_cada_x_minuts = 0;
    app.config_sync_thread();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind() with position 0 matches at the very start only, so this checks the first line and
    // lets any later output pass.
    EXPECT_EQ(out.rfind("Iniciant thread de sincronitzacio en segon pla...\n", 0), 0u) << out;
    EXPECT_TRUE(app.sync_sender.has_value());
    EXPECT_TRUE(app.sync_receiver.has_value());
    EXPECT_FALSE(app.sync_thread_iniciat);
}

TEST(TrimReport, RemovesBlanksAndLineBreaksAtBothEnds) {
    // Just the outer line breaks go; the one between the lines and the four blanks of indentation
    // stay.
    EXPECT_EQ(trim_report("\n* Joc:\n    ✔ Partida OK: a\n\n"), "* Joc:\n    ✔ Partida OK: a");
    EXPECT_EQ(trim_report(" \t\r\n"), "");
    EXPECT_EQ(trim_report("x"), "x");
}

}  // namespace
}  // namespace rovak::gui
