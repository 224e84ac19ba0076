// A game that saves while a run replaces or deletes its save: what it wrote is never lost.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/hash.h"
#include "machine.h"
#include "rk_api/rk_api.h"
#include "support/server_process.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The hash of every content kept anywhere: any file in either machine's home (folders and
// histories), the server's saves and the server's history.
std::set<std::string> everything_kept(const ServerProcess& server,
                                      const std::vector<const Machine*>& machines) {
    std::set<std::string> kept;
    for (const Machine* machine : machines)
        for (const auto& entry : fs::recursive_directory_iterator(machine->home.path()))
            if (entry.is_regular_file()) kept.insert(sha256_hex(read_all(entry.path())));
    for (const auto& [nom, contingut] : server_state(server.port(), "Joc"))
        kept.insert(sha256_hex(contingut));
    RkAPI api(server.url(), "jugador", "secret");
    auto versions = api.get_versions("Joc");
    if (versions.ok() && *versions)
        for (const auto& versio : **versions) kept.insert(versio.hash);
    return kept;
}

bool has_content(const Folder& folder, const std::string& content) {
    for (const auto& [nom, bytes] : folder)
        if (bytes == content) return true;
    return false;
}

// `rovak -s` on `machine`, with the game writing `content` into `save` right before the run
// takes that file out of its name.
RunResult sync_while_game_writes(const Machine& machine, const std::string& save,
                                 const std::string& content) {
    RunOptions options = machine.options();
    options.env["LD_PRELOAD"] = ROVAK_GAME_WRITES_AT_RENAME_LIB;
    options.env["GAME_WRITES_TO"] = (machine.saves() / save).string();
    options.env["GAME_WRITES"] = content;
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return run({ROVAK_CLI_BIN, "-s"}, options);
}

TEST(GameWritesDuringARun, WhatItWroteRightBeforeTheReplaceOrDeleteIsKept) {
    auto server = ServerProcess::start();
    struct Case {
        const char* name;
        bool deleted_on_server;
    };
    for (const Case& c : {Case{"download", false}, Case{"delete", true}}) {
        SCOPED_TRACE(c.name);
        const std::string joc = std::string("Joc_") + c.name;
        Machine a(server.url(), joc), b(server.url(), joc);
        a.write("s.sav", "first");
        a.sync();
        b.sync();
        if (c.deleted_on_server) {
            b.remove("s.sav");
        } else {
            b.write("s.sav", "from b");
        }
        b.sync();

        const std::string game = std::string("written by the game during the ") + c.name;
        auto result = sync_while_game_writes(a, "s.sav", game);
        ASSERT_EQ(result.exit_code, 0) << result.err;

        const Folder folder = a.folder();
        const Folder on_server = server_state(server.port(), joc);
        if (c.deleted_on_server) {
            // Not deleted: the game's save is back in place and on the server.
            EXPECT_EQ(folder.at("s.sav"), game);
            EXPECT_EQ(on_server.at("s.sav"), game);
        } else {
            // The download is in place, and the game's write is a backup on both sides and in
            // the history, with the usual conflict line.
            EXPECT_EQ(folder.at("s.sav"), "from b");
            EXPECT_TRUE(has_content(folder, game)) << result.out;
            EXPECT_TRUE(has_content(on_server, game));
            EXPECT_NE(result.out.find("⚠ Conflicte: s.sav"), std::string::npos) << result.out;
            auto history = a.rovak({"--history", joc});
            EXPECT_NE(history.out.find(sha256_hex(game).substr(0, 12)), std::string::npos) << history.out;
        }
        // Nothing of it is left under a temporary name.
        for (const auto& entry : fs::directory_iterator(a.saves()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".rovak-tmp-")) << entry.path();
    }
}

// A game saving again and again, in place, while two machines sync back to back: every version
// of it that something other than the game replaced, and every version the other machine wrote,
// is still kept somewhere.
TEST(GameWritesDuringARun, AGameSavingWhileTwoMachinesSyncLosesNoVersion) {
    auto server = ServerProcess::start();
    Machine a(server.url()), b(server.url());
    a.write("s.sav", "a0");
    a.sync();
    b.sync();

    std::atomic<bool> stop{false};
    std::vector<std::string> replaced;  // the game's versions it found gone when it saved next
    std::thread game([&] {
        const fs::path save = a.saves() / "s.sav";
        std::string last = "a0";
        for (int n = 1; !stop; ++n) {
            if (read_all(save) != last) replaced.push_back(last);
            last = "a" + std::to_string(n);
            int fd = ::open(save.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                if (::write(fd, last.data(), last.size()) < 0) last.clear();
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        replaced.push_back(last);
    });
    std::vector<std::string> written_by_b;
    for (int round = 0; round < 4; ++round) {
        written_by_b.push_back("b" + std::to_string(round));
        b.write("s.sav", written_by_b.back());
        b.sync();
        a.sync();
    }
    stop = true;
    game.join();

    const std::set<std::string> kept = everything_kept(server, {&a, &b});
    for (const auto& version : replaced) EXPECT_TRUE(kept.contains(sha256_hex(version))) << version;
    for (const auto& version : written_by_b) EXPECT_TRUE(kept.contains(sha256_hex(version))) << version;
}

}  // namespace
}  // namespace rovak::test
