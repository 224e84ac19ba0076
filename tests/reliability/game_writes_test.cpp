// A game that saves while a run replaces or deletes its save: what it wrote is never lost.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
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
// takes that file out of its name. `hook` adds settings of the hook (a later write, a file limit).
RunResult sync_while_game_writes(const Machine& machine, const std::string& save, const std::string& content,
                                 const std::map<std::string, std::string>& hook = {}) {
    RunOptions options = machine.options();
    options.env["LD_PRELOAD"] = ROVAK_GAME_WRITES_AT_RENAME_LIB;
    options.env["GAME_WRITES_TO"] = (machine.saves() / save).string();
    options.env["GAME_WRITES"] = content;
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    for (const auto& [name, value] : hook) options.env[name] = value;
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

// The game opened the save right before the download's exchange or the deletion's move, and
// writes through that descriptor only once the run has looked at the file taken out: the file
// is kept, so the write lands in a file that stays and reaches the server.
TEST(GameWritesDuringARun, AWriteThroughADescriptorOpenedBeforeTheSwapIsKept) {
    auto server = ServerProcess::start();
    for (const bool deleted_on_server : {false, true}) {
        SCOPED_TRACE(deleted_on_server ? "delete" : "download");
        const std::string joc = deleted_on_server ? "Joc_delete" : "Joc_download";
        Machine a(server.url(), joc), b(server.url(), joc);
        a.write("s.sav", "first");
        a.sync();
        b.sync();
        if (deleted_on_server) {
            b.remove("s.sav");
        } else {
            b.write("s.sav", "from b");
        }
        b.sync();

        const std::string game = "written late through the game's descriptor";
        const RunResult result = sync_while_game_writes(a, "s.sav", game, {{"GAME_WRITES_LATER", "1"}});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        a.sync();

        const Folder folder = a.folder();
        EXPECT_TRUE(has_content(folder, game)) << result.out;
        EXPECT_TRUE(has_content(server_state(server.port(), joc), game)) << result.out;
        EXPECT_EQ(folder.at("s.sav"), deleted_on_server ? game : "from b");
    }
}

// The game writes right before the download's exchange and the disk fills then: the history
// cannot keep what the exchange took out. The message says so and where that content is, it
// stays there as a backup, and the next run puts it on the server.
TEST(GameWritesDuringARun, AHistoryThatCannotKeepWhatTheExchangeTookOutSaysWhereItIs) {
    auto server = ServerProcess::start();
    Machine a(server.url()), b(server.url());
    a.write("s.sav", "first");
    a.sync();
    b.sync();
    b.write("s.sav", "from b");
    b.sync();

    const std::string game(8192, 'g');
    const RunResult ple = sync_while_game_writes(a, "s.sav", game, {{"GAME_THEN_FILE_LIMIT", "4096"}});
    ASSERT_EQ(ple.exit_code, 0) << ple.err;

    Folder folder = a.folder();
    EXPECT_EQ(folder.at("s.sav"), "from b");
    std::string backup;
    for (const auto& [nom, contingut] : folder)
        if (contingut == game) backup = nom;
    ASSERT_FALSE(backup.empty()) << ple.out;
    EXPECT_NE(ple.out.find(
                  "    ❌ No s'ha pogut desar a l'historial el que el joc acabava d'escriure a s.sav: és a " +
                  backup + ", a la mateixa carpeta, i es pujarà al servidor a la propera sincronització ("),
              std::string::npos)
        << ple.out;

    const std::string report = a.sync().out;
    EXPECT_NE(report.find("⬆ Pujar partida local: " + backup), std::string::npos) << report;
    EXPECT_EQ(server_state(server.port(), "Joc").at(backup), game);
    EXPECT_EQ(server_state(server.port(), "Joc").at("s.sav"), "from b");
    b.sync();
    EXPECT_TRUE(b.folder() == a.folder());
}

// A save the game is writing while the run reads it for an upload: what was read is half one
// version and half another, and none of it may reach the server or any copy. The save waits
// for the next run, which sends the whole version the game finished.
TEST(GameWritesDuringARun, ASaveReadWhileTheGameWritesItWaitsForTheNextRun) {
    auto server = ServerProcess::start();
    Machine a(server.url());
    constexpr std::size_t MIDA = 8192;
    const std::string original(MIDA, 'o');
    a.write("s.sav", original);
    a.write("altra.sav", "altra");
    a.sync();
    // Version K of the game's save is MIDA + K bytes of 'A' + K; anything else made of those
    // letters is a mix of two versions.
    auto sencera = [&](const std::string& c) {
        return c == original || (c.size() > MIDA - 1 && c.size() < MIDA + 26 &&
                                 c == std::string(c.size(), static_cast<char>('A' + (c.size() - MIDA))));
    };
    auto barrejada = [&](const std::string& c) {
        return c.size() >= MIDA - 1 &&
               c.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZo") == std::string::npos && !sencera(c);
    };
    a.write("s.sav", std::string(MIDA, 'A'));
    a.write("altra.sav", "altra canviada");

    RunOptions options = a.options();
    options.env["LD_PRELOAD"] = ROVAK_GAME_WRITES_WHILE_READ_LIB;
    options.env["GAME_WRITES_TO"] = (a.saves() / "s.sav").string();
    options.env["GAME_SAVE_SIZE"] = std::to_string(MIDA);
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    const RunResult llegida = run({ROVAK_CLI_BIN, "-s"}, options);
    ASSERT_EQ(llegida.exit_code, 0) << llegida.err;
    EXPECT_NE(llegida.out.find("⏳ El joc l'està escrivint, es deixa per a la propera sincronització: s.sav"),
              std::string::npos)
        << llegida.out;
    // The other save went on as usual; this one is still what the server had.
    const Folder al_servidor = server_state(server.port(), "Joc");
    EXPECT_EQ(al_servidor.at("altra.sav"), "altra canviada");
    EXPECT_EQ(al_servidor.at("s.sav"), original);
    // Nothing the run wrote (a backup, a history copy, a temporary file) holds a mix; the save
    // itself is the game's to write.
    for (const auto& entry : fs::recursive_directory_iterator(a.home.path())) {
        if (!entry.is_regular_file() || entry.path() == a.saves() / "s.sav") continue;
        EXPECT_FALSE(barrejada(read_all(entry.path()))) << "a torn read kept in " << entry.path();
    }

    // The game has finished: the next run sends the version it wrote last, whole.
    const std::string ultima = read_all(a.saves() / "s.sav");
    ASSERT_TRUE(sencera(ultima)) << ultima.size();
    const std::string report = a.sync().out;
    EXPECT_NE(report.find("⬆ Pujar partida local (local modificat): s.sav"), std::string::npos) << report;
    EXPECT_EQ(server_state(server.port(), "Joc").at("s.sav"), ultima);
    RkAPI api(server.url(), "jugador", "secret");
    auto versions = api.get_versions("Joc");
    ASSERT_TRUE(versions.ok() && *versions);
    std::set<std::string> senceres = {sha256_hex(original)};
    for (int k = 0; k < 26; ++k)
        senceres.insert(sha256_hex(std::string(MIDA + k, static_cast<char>('A' + k))));
    senceres.insert({sha256_hex("altra"), sha256_hex("altra canviada")});
    for (const auto& versio : **versions)
        EXPECT_TRUE(senceres.contains(versio.hash)) << "the server kept a torn version of " << versio.nom;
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
