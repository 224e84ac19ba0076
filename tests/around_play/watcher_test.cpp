/*
 * Checks which games a SaveFolderWatcher asks to synchronise when files change under their
 * folders. The fixture creates the folders and writes a configuration file; each test starts a
 * watcher on that file, changes saves or the game list, and reads the names the callback put in
 * Calls. The callback runs apart from the test's thread, so Calls guards its list with a mutex. An
 * expected name is polled for with a time limit, while two tests also pause before judging that an
 * unwanted name did not come.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "rovak/config.h"
#include "rovak/save_folder_watcher.h"
#include "support/temp_dir.h"

namespace rovak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The games the watcher asked to synchronise, in order.
class Calls {
public:
    void add(const std::string& nom) {
        std::lock_guard lock(m_mutex);
        m_noms.push_back(nom);
    }
    std::vector<std::string> noms() {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so a test can go through the names while the watcher adds more.
        return m_noms;
    }
    // Waits until `nom` has been asked for at least `times` times.
    bool wait_for(const std::string& nom, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto seen = noms();
            // Counts over the whole history, not since the last call: to see a second request, a
            // test asks for 2.
            if (static_cast<std::size_t>(std::count(seen.begin(), seen.end(), nom)) >= times) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_noms;
};

class Watcher : public ::testing::Test {
protected:
    Watcher() {
        // "Nou" gets a folder but is left out of the first list, so that a test can enable it
        // later.
        for (const char* joc : {"Joc", "Altre", "Nou"}) fs::create_directories(dir / joc);
        write({"Joc", "Altre"});
    }
    void write(const std::vector<std::string>& jocs) {
        RovakConfig config;
        for (const auto& joc : jocs)
            config.videojocs_habilitats.list.push_back({joc, (dir / joc).string(), {}});
        ASSERT_TRUE(write_config(config, config_file()).ok());
    }
    std::string config_file() const { return (dir / "xdg/config.toml").string(); }

    test::TempDir dir;
    Calls calls;
    static constexpr auto QUIET = 150ms;
};

TEST_F(Watcher, AChangedFolderIsSynchronisedOnceItIsQuiet) {
    // The watcher is a local and `calls` a member of the fixture, so the watcher is destroyed
    // before the list its callback writes to.
    SaveFolderWatcher watcher(config_file(), QUIET, {}, [this](const std::string& nom) { calls.add(nom); });
    for (int i = 0; i < 3; ++i) test::write_file(dir / "Joc/slot.sav", "v" + std::to_string(i));
    ASSERT_TRUE(calls.wait_for("Joc"));
    // Written only after the first request was seen, so it cannot be merged into the same quiet
    // period and must give a second one.
    test::write_file(dir / "Joc/slot.sav", "later");
    ASSERT_TRUE(calls.wait_for("Joc", 2));
    for (const auto& nom : calls.noms()) EXPECT_EQ(nom, "Joc");
}

// A game that includes its subfolders is synchronised for a change in one of them; one that does
// not is left to its own folder.
TEST_F(Watcher, AChangeInASubfolderCountsForAGameThatIncludesIt) {
    fs::create_directories(dir / "Joc/profile1");
    fs::create_directories(dir / "Altre/profile1");
    RovakConfig config;
    config.videojocs_habilitats.list.push_back({"Joc", (dir / "Joc").string(), {}, true});
    config.videojocs_habilitats.list.push_back({"Altre", (dir / "Altre").string(), {}, false});
    // Replaces the fixture's configuration before the watcher starts, so the subfolder settings
    // are there from its first reading.
    ASSERT_TRUE(write_config(config, config_file()).ok());
    SaveFolderWatcher watcher(config_file(), QUIET, {}, [this](const std::string& nom) { calls.add(nom); });
    // The change that must not count is made first: if it did count, it would be due no later than
    // the one waited for below.
    test::write_file(dir / "Altre/profile1/slot.sav", "not this game's");
    test::write_file(dir / "Joc/profile1/slot.sav", "this game's");
    ASSERT_TRUE(calls.wait_for("Joc"));
    // Two quiet periods, 300 ms, leave time for a wrong request to show up.
    std::this_thread::sleep_for(2 * QUIET);
    for (const auto& nom : calls.noms()) EXPECT_EQ(nom, "Joc");
}

TEST_F(Watcher, WatchesFollowTheGameList) {
    SaveFolderWatcher watcher(config_file(), QUIET, {}, [this](const std::string& nom) { calls.add(nom); });
    write({"Joc", "Nou"});  // "Altre" removed, "Nou" added
    // The list is read again on the watcher's thread: a change counts from then on.
    for (int i = 0; i < 50 && calls.noms().empty(); ++i) {
        test::write_file(dir / "Nou/slot.sav", "watched now " + std::to_string(i));
        // The pause of 450 ms is longer than the quiet period, so each write can settle before the
        // next. Fifty rounds give the new list about 22 s to take effect.
        std::this_thread::sleep_for(3 * QUIET);
    }
    ASSERT_TRUE(calls.wait_for("Nou"));
    test::write_file(dir / "Altre/slot.sav", "not watched any more");
    test::write_file(dir / "Nou/slot.sav", "watched still");
    ASSERT_TRUE(calls.wait_for("Nou", 2));
    // "Altre" would have been due no later than "Nou": its change came first.
    std::this_thread::sleep_for(2 * QUIET);
    for (const auto& nom : calls.noms()) EXPECT_EQ(nom, "Nou");
}

TEST_F(Watcher, AFolderThatCannotBeWatchedLeavesTheOthersWatched) {
    RovakConfig config;
    // The folder "absent" is never created, and it is listed first so that the failure comes
    // before the game that must still be watched.
    config.videojocs_habilitats.list = {{"Absent", (dir / "absent").string(), {}},
                                        {"Joc", (dir / "Joc").string(), {}}};
    ASSERT_TRUE(write_config(config, config_file()).ok());
    SaveFolderWatcher watcher(config_file(), QUIET, {}, [this](const std::string& nom) { calls.add(nom); });
    test::write_file(dir / "Joc/slot.sav", "x");
    ASSERT_TRUE(calls.wait_for("Joc"));
}

}  // namespace
}  // namespace rovak
