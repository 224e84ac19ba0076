/*
 * Exercises a Rovak object inside a temporary directory: editing the list of enabled games,
 * loading those whose folder exists, and whole synchronisation runs against an in-memory server.
 * One fixture supplies the paths and opens the configuration; a second, built on it, adds the
 * server and three prepared games. Tests often open a second Rovak on the same configuration path,
 * so that they check what reached the disk and not only what the first object holds in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include <sys/stat.h>

#include "base/hash.h"
#include "rovak/rovak.h"
#include "support/in_memory_api.h"
#include "support/temp_dir.h"
#include "videojoc/historial.h"
#include "videojoc/stat_cache.h"

namespace rovak {
namespace {

using test::read_file;
using test::TempDir;

class RovakGames : public ::testing::Test {
protected:
    // Each call opens the configuration at the same path again, so a later call in a test sees
    // what earlier operations saved.
    Rovak make() {
        auto rovak = Rovak::default_(config_path);
        EXPECT_TRUE(rovak.ok()) << rovak.error().message;
        return std::move(*rovak);
    }
    // Must stay declared before the two paths below: members are initialised in declaration order
    // and both paths are built from it.
    TempDir dir;
    std::string config_path = (dir / "cfg/config.toml").string();
    std::filesystem::path game = dir / "Game1";
    void SetUp() override { std::filesystem::create_directories(game); }
};

TEST_F(RovakGames, AddsWithFolderNameAndKeepsThePathAsTyped) {
    Rovak rovak = make();
    EXPECT_TRUE(rovak.jocs.empty());
    // The dereference unwraps the Result, which carries failures; the optional inside is empty
    // when the request was carried out and holds a message for the user when it was refused.
    ASSERT_EQ(*rovak.afegir_joc(game.string() + "/"), std::nullopt);
    // A reference into the live configuration, so it follows the later calls without being fetched
    // again.
    const auto& list = rovak.config.videojocs_habilitats.list;
    ASSERT_EQ(list.size(), 1u);
    // The trailing slash stays in the stored path but does not leave the name empty.
    EXPECT_EQ(list[0].nom, "Game1");
    EXPECT_EQ(list[0].path, game.string() + "/");
    EXPECT_TRUE(rovak.jocs.empty()) << "adding does not rescan";

    // The same entry again changes nothing and does not rewrite the file.
    std::filesystem::last_write_time(config_path, std::filesystem::file_time_type{});
    ASSERT_EQ(*rovak.afegir_joc(game.string() + "/"), std::nullopt);
    // The epoch time set above serves as a marker: a rewrite would replace it with the current
    // time, so the check does not depend on how fine the file system's clock is.
    EXPECT_EQ(std::filesystem::last_write_time(config_path), std::filesystem::file_time_type{});
    EXPECT_EQ(make().config.videojocs_habilitats.list, list);

    // An entry that already records saves is not "the same": a second one is appended.
    rovak.config.videojocs_habilitats.list[0].partides_guardades = {{"x", "y"}};
    // Puts the edited entry on disk as well, so memory and file agree before the next add.
    ASSERT_TRUE(Rovak::save_config(rovak.config, config_path).ok());
    ASSERT_EQ(*rovak.afegir_joc(game.string() + "/"), std::nullopt);
    EXPECT_EQ(make().config.videojocs_habilitats.list.size(), 2u);
}

TEST_F(RovakGames, RefusesMissingFoldersAndFoldersWithoutAName) {
    Rovak rovak = make();
    const std::string before = read_file(config_path);
    EXPECT_EQ(*rovak.afegir_joc("no/such/folder"), UserOutcome("\"no/such/folder\" no existeix."));
    // This folder exists, but its last component is "..", which gives no usable name. Only the
    // presence of a refusal is checked, not its wording.
    auto dots = rovak.afegir_joc(game.string() + "/..");
    ASSERT_TRUE(dots.ok());
    EXPECT_TRUE(dots->has_value());
    EXPECT_TRUE(rovak.config.videojocs_habilitats.list.empty());
    EXPECT_EQ(read_file(config_path), before);
}

TEST_F(RovakGames, RemovesOnlyTheFirstEntryOfAName) {
    Rovak rovak = make();
    // A different folder with the same last component, so both entries are named "Game1" and only
    // their paths tell them apart.
    std::filesystem::create_directories(dir / "other/Game1");
    ASSERT_EQ(*rovak.afegir_joc(game.string()), std::nullopt);
    ASSERT_EQ(*rovak.afegir_joc((dir / "other/Game1").string()), std::nullopt);
    // Removal goes by name and takes the first match in list order: the entry for other/Game1
    // stays until the second call, and the third finds nothing to remove.
    ASSERT_EQ(*rovak.eliminar_joc("Game1"), std::nullopt);
    auto left = make().config.videojocs_habilitats.list;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, (dir / "other/Game1").string());
    ASSERT_EQ(*rovak.eliminar_joc("Game1"), std::nullopt);
    EXPECT_EQ(*rovak.eliminar_joc("Game1"), UserOutcome("\"Game1\" no era un joc habilitat."));
    EXPECT_EQ(*rovak.eliminar_joc("game1"), UserOutcome("\"game1\" no era un joc habilitat."));
    EXPECT_TRUE(make().config.videojocs_habilitats.list.empty());
}

TEST_F(RovakGames, LoadsOnlyGamesWhoseFolderExists) {
    Rovak rovak = make();
    // Set in memory only; loading works from the object's current configuration, with no save
    // needed first.
    rovak.config.videojocs_habilitats.list = {
        {"Named", game.string(), {{"k1", "h1"}, {"k1", "h2"}}},
        {"Gone", (dir / "missing").string(), {}},
    };
    rovak.load_local_jocs();
    ASSERT_EQ(rovak.jocs.size(), 1u);
    EXPECT_EQ(rovak.jocs[0].nom, "Named");
    // When a key is recorded twice the later record wins: k1 comes with h1 and then h2, and h2
    // remains.
    EXPECT_EQ(rovak.jocs[0].partides_guardades.at("k1").hash, "h2");
    // The game without a folder is left out of the loaded games, yet its configuration entry is
    // kept.
    EXPECT_EQ(rovak.config.videojocs_habilitats.list.size(), 2u);
}

class RovakSync : public RovakGames {
protected:
    Rovak make_with_server() {
        auto api = std::make_unique<test::InMemoryAPI>();
        // Taken before the move, which leaves the unique_ptr empty. The Rovak owns the server, so
        // this pointer is valid only while that Rovak lives.
        server = api.get();
        auto rovak = Rovak::with_api(config_path, std::move(api));
        EXPECT_TRUE(rovak.ok());
        return std::move(*rovak);
    }
    // Two games with one save each, and between them one whose folder does not exist, so tests can
    // see that skipping it neither stops the run nor disturbs the order. No save is recorded as
    // known yet, so the first run treats both as new.
    void add_games(Rovak& rovak) {
        std::filesystem::create_directories(dir / "Game2");
        test::write_file(game / "one.sav", "1");
        test::write_file(dir / "Game2/two.sav", "2");
        rovak.config.videojocs_habilitats.list = {
            {"Game1", game.string(), {}},
            {"Missing", (dir / "nowhere").string(), {}},
            {"Game2", (dir / "Game2").string(), {}},
        };
        ASSERT_TRUE(Rovak::save_config(rovak.config, config_path).ok());
    }
    test::InMemoryAPI* server = nullptr;
};

TEST_F(RovakSync, SyncAllSavesTheKnownHashesAndKeepsAGameWhoseFolderIsMissing) {
    Rovak rovak = make_with_server();
    add_games(rovak);
    auto report = rovak.sync_all(false);
    ASSERT_TRUE(report.ok()) << report.error().message;
    // Sections follow the configuration's order, and the skipped game gets none: it appears only
    // among the warnings.
    EXPECT_EQ(*report,
              "\n* Game1:\n    ⬆ Pujar partida local: one.sav\n"
              "\n* Game2:\n    ⬆ Pujar partida local: two.sav\n");
    EXPECT_EQ(server->jocs["Game2"]["two.sav"], "2");
    EXPECT_EQ(rovak.avisos, std::vector<std::string>{"S'ha omès el videojoc Missing: la carpeta " +
                                                     (dir / "nowhere").string() + " no existeix."});

    auto saved = Rovak::default_(config_path);
    ASSERT_TRUE(saved.ok());
    const auto& list = saved->config.videojocs_habilitats.list;
    // The missing folder may be a drive that is not mounted: its entry waits for it.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].nom, "Game1");
    EXPECT_EQ(list[1].nom, "Missing");
    EXPECT_EQ(list[2].nom, "Game2");
    ASSERT_EQ(list[0].partides_guardades.size(), 1u);
    EXPECT_EQ(list[0].partides_guardades[0].path, (game / "one.sav").string());
    EXPECT_EQ(list[0].partides_guardades[0].hash, PartidaGuardada::hash_file((game / "one.sav").string()));
    EXPECT_EQ(rovak.config, saved->config);
    // Two games were loaded while the configuration still lists three.
    EXPECT_EQ(rovak.jocs.size(), 2u);
}

TEST_F(RovakSync, TestModeLeavesTheFileButRebuildsTheConfigInMemory) {
    Rovak rovak = make_with_server();
    add_games(rovak);
    const std::string before = read_file(config_path);
    auto report = rovak.sync_all(true);
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_NE(report->find("Pujar partida local: two.sav"), std::string::npos);
    EXPECT_EQ(read_file(config_path), before);
    EXPECT_TRUE(server->only_listings());
    // Indexing the map would insert a missing game, so emptiness is tested first; a game that is
    // present but has no saves is accepted too.
    EXPECT_TRUE(server->jocs.empty() || server->jocs["Game1"].empty());
    ASSERT_EQ(rovak.config.videojocs_habilitats.list.size(), 3u);
    // The save of Game2 counts as known in memory although nothing was uploaded.
    EXPECT_EQ(rovak.config.videojocs_habilitats.list[2].partides_guardades.size(), 1u);
}

// A run that changes nothing rewrites neither the configuration nor the client state: each
// durable rewrite costs flushes to the disk and would say nothing new.
TEST_F(RovakSync, ARunThatChangesNothingRewritesNoFile) {
    Rovak rovak = make_with_server();
    add_games(rovak);
    ASSERT_TRUE(rovak.sync_all(false).ok());
    const std::filesystem::path state = rovak.state_path;
    const auto never = std::filesystem::file_time_type{};
    for (const std::filesystem::path& file : {std::filesystem::path(config_path), state})
        std::filesystem::last_write_time(file, never);

    auto report = rovak.sync_all(false);
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_EQ(std::filesystem::last_write_time(config_path), never);
    EXPECT_EQ(std::filesystem::last_write_time(state), never);

    // A change is still written, both files at once.
    test::write_file(game / "one.sav", "changed");
    ASSERT_TRUE(rovak.sync_all(false).ok());
    EXPECT_NE(std::filesystem::last_write_time(config_path), never);
    EXPECT_EQ(Rovak::default_(config_path)->config.videojocs_habilitats.list[0].partides_guardades[0].hash,
              sha256_hex("changed"));
}

// What a rewrite through a shared mapping leaves: the stat cache holds the old content's hash
// under the metadata the file has now. A run trusts it; one with `rehash` reads the save.
TEST_F(RovakSync, RehashReadsSavesTheStatCacheWouldTrust) {
    Rovak rovak = make_with_server();
    add_games(rovak);
    ASSERT_TRUE(rovak.sync_all(false).ok());
    const std::string save = (game / "one.sav").string();
    // Same length as the old content "1", so the size alone does not reveal the change.
    test::write_file(save, "9");
    struct stat st {};
    ASSERT_EQ(::stat(save.c_str(), &st), 0);
    // Taken after the rewrite, so the forged entry matches the file as it is now.
    const FileStamp stamp = FileStamp::of(st);
    StatCache stale;
    // Pairs the current metadata with the hash of the old content. The time passed lies two
    // granularities after the file's change time, so the entry does not look recorded in the same
    // tick as the change.
    stale.record(save, stamp, stamp.changed_ns + 2 * StatCache::TIME_GRANULARITY_NS, sha256_hex("1"));
    ASSERT_TRUE(
        stale.save((std::filesystem::path(rovak.state_path).parent_path() / "statcache").string()).ok());

    // The cached hash of "1" equals the known one, so the save passes for unchanged and the server
    // keeps the old content.
    ASSERT_TRUE(rovak.sync_all(false).ok());
    EXPECT_EQ(server->jocs["Game1"]["one.sav"], "1") << "the stale entry was not used";

    // Now the content itself is hashed: "9" differs from the known hash of "1", so the save is
    // reported as locally modified and uploaded.
    rovak.rehash = true;
    auto report = rovak.sync_all(false);
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_NE(report->find("Pujar partida local (local modificat): one.sav"), std::string::npos) << *report;
    EXPECT_EQ(server->jocs["Game1"]["one.sav"], "9");
}

// The server of a test that lets another user of the configuration act in the middle of a run.
class InterruptingAPI : public test::InMemoryAPI {
public:
    std::function<void()> during_listing;
    Result<std::vector<PartidaGuardada>> get_partides_guardades(const Videojoc& joc) override {
        // The hook is emptied before it is called, so it fires once, ahead of the first listing;
        // the listing for a later game finds it empty.
        if (during_listing) std::exchange(during_listing, nullptr)();
        return InMemoryAPI::get_partides_guardades(joc);
    }
};

TEST_F(RovakSync, AGameAddedOrRemovedDuringARunSurvivesItsEnd) {
    auto api = std::make_unique<InterruptingAPI>();
    InterruptingAPI* hooked = api.get();
    Rovak rovak = Rovak::with_api(config_path, std::move(api)).value();
    add_games(rovak);
    std::filesystem::create_directories(dir / "Added");
    // `rovak -a` and `rovak -r` from another process while this run is busy: they neither wait
    // for the run nor get undone by it.
    hooked->during_listing = [&] {
        // A separate Rovak on the same configuration file stands for the other process.
        Rovak other = make();
        ASSERT_EQ(*other.afegir_joc((dir / "Added").string()), std::nullopt);
        ASSERT_EQ(*other.eliminar_joc("Game2"), std::nullopt);
    };
    ASSERT_TRUE(rovak.sync_all(false).ok());

    const auto list = make().config.videojocs_habilitats.list;
    // The run started with Game1, Missing and Game2; the other user appended Added and removed
    // Game2. Three entries in this order show that the run's results were merged into the file's
    // current list instead of replacing it with the list it began with.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].nom, "Game1");
    EXPECT_EQ(list[0].partides_guardades.size(), 1u) << "the run's known saves are kept";
    EXPECT_EQ(list[1].nom, "Missing");
    EXPECT_EQ(list[2].nom, "Added");
    EXPECT_EQ(rovak.config.videojocs_habilitats.list, list);
}

TEST_F(RovakSync, ARunRemovesWhatInterruptedWritesLeftInTheFolderKeepingItInTheHistory) {
    Rovak rovak = make_with_server();
    add_games(rovak);
    const std::string ours = ".rovak-tmp-Xy9z0Q.rovak-part";
    const std::string older = ".rovak-tmp-AbC123";
    test::write_file(game / ours, "half a download");
    test::write_file(game / older, "half an older download");
    // Names only alike to the temporary ones: the user's own saves.
    test::write_file(game / ".rovak-tmp-mine.sav", "mine");
    test::write_file(game / ".rovak-tmp-AbC123.sav", "mine too");
    // Its name has six characters after the prefix, just like the leftover above, so being a
    // directory is what spares it.
    std::filesystem::create_directory(game / ".rovak-tmp-folder");
    // The test-mode run comes first because the real run would remove the files whose survival it
    // checks.
    ASSERT_TRUE(rovak.sync_all(true).ok());
    EXPECT_TRUE(std::filesystem::exists(game / ours)) << "test mode changes nothing";
    auto report = rovak.sync_all(false);
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_FALSE(std::filesystem::exists(game / ours));
    EXPECT_FALSE(std::filesystem::exists(game / older));
    EXPECT_TRUE(std::filesystem::is_directory(game / ".rovak-tmp-folder")) << "only files are removed";
    EXPECT_TRUE(std::filesystem::exists(game / "one.sav"));
    EXPECT_EQ(read_file(game / ".rovak-tmp-mine.sav"), "mine");
    // Lookalikes are treated as ordinary saves and uploaded with the rest.
    EXPECT_EQ(server->jocs["Game1"][".rovak-tmp-mine.sav"], "mine");
    EXPECT_EQ(server->jocs["Game1"][".rovak-tmp-AbC123.sav"], "mine too");

    auto versions = rovak.historial()->versions("Game1");
    ASSERT_TRUE(versions.ok()) << versions.error().message;
    std::map<std::string, std::string> kept;
    for (const VersioLocal& v : *versions) kept[v.nom] = v.hash;
    // Indexing yields an empty string for a name absent from the history, so a leftover deleted
    // without being kept fails here.
    EXPECT_EQ(kept[ours], sha256_hex("half a download"));
    EXPECT_EQ(kept[older], sha256_hex("half an older download"));
}

TEST_F(RovakSync, AFailureStopsEverythingWithoutSaving) {
    Rovak rovak = make_with_server();
    add_games(rovak);
    // The refusal hits the last game, after Game1 has been uploaded, so the test can tell work
    // already done from what is saved at the end.
    server->refuse_upload("two.sav", "Error al sincronitzar 507 Insufficient Storage: ple");
    const RovakConfig config_before = rovak.config;
    const std::string before = read_file(config_path);
    auto report = rovak.sync_all(false);
    ASSERT_FALSE(report.ok());
    EXPECT_NE(report.error().message.find(
                  "la partida two.sav del joc Game2: Error al sincronitzar 507 Insufficient Storage: ple"),
              std::string::npos)
        << report.error().message;
    EXPECT_EQ(read_file(config_path), before);
    // The in-memory configuration is untouched as well, so Game1's uploaded save is not recorded
    // as known.
    EXPECT_EQ(rovak.config, config_before);
    EXPECT_EQ(server->jocs["Game1"]["one.sav"], "1") << "work done before the failure stays";
}

TEST_F(RovakSync, RemoteGamesCanBeFilteredByTheLocalOnes) {
    Rovak rovak = make_with_server();
    add_games(rovak);
    server->jocs = {{"Game2", {}}, {"Missing", {}}, {"Other", {}}};
    EXPECT_EQ(*rovak.get_videojocs_remots(false), (std::vector<std::string>{"Game2", "Missing", "Other"}));
    // The unfiltered query does not load the local games.
    EXPECT_TRUE(rovak.jocs.empty());
    // Filtering goes by the games whose folder exists, not by configuration entries: Game2 is
    // dropped, while Missing is configured but has no folder and so stays listed.
    EXPECT_EQ(*rovak.get_videojocs_remots(true), (std::vector<std::string>{"Missing", "Other"}));
}

}  // namespace
}  // namespace rovak
