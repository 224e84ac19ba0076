#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "rk_api/rk_api.h"
#include "rovak/config.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "videojoc/mod.h"

namespace rovak {
namespace {

// Bytes that do not compress: the server's log and the progress line then count the save's own
// bytes, not what zstd would make of them on the wire.
std::string incompressible(std::size_t size) {
    std::mt19937 rng(5);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

namespace fs = std::filesystem;
using test::read_file;
using test::RunResult;
using test::ServerProcess;
using test::TempDir;
using test::write_file;

using Folder = std::map<std::string, std::string>;  // file name -> content

Folder folder_contents(const fs::path& folder) {
    Folder out;
    for (const auto& entry : fs::directory_iterator(folder))
        out[entry.path().filename()] = read_file(entry.path());
    return out;
}

// One simulated machine: its own home, configuration and save folder for the game "Joc".
class Machine {
public:
    Machine(const std::string& server_url, const std::string& usuari = "jugador",
            const std::string& contrasenya = "secret") {
        fs::create_directories(saves());
        RovakConfig config;
        config.server = {server_url, usuari, contrasenya};
        config.videojocs_habilitats.list = {{"Joc", saves().string(), {}}};
        EXPECT_TRUE(write_config(config, config_file().string()).ok());
    }

    RunResult rovak(const std::string& flag) { return rovak_in(std::nullopt, {flag}); }
    // Run from the working directory `cwd`.
    RunResult rovak_in(std::optional<fs::path> cwd, const std::vector<std::string>& args) {
        test::RunOptions options;
        options.env = {{"HOME", home.str()},
                       {"XDG_CONFIG_HOME", (home / "xdg").string()},
                       {"XDG_DATA_HOME", (home / "data").string()}};
        if (cwd) options.cwd = cwd->string();
        std::vector<std::string> argv = {ROVAK_CLI_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv, options);
    }
    RunResult sync() {
        auto r = rovak("-s");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r;
    }
    fs::path saves() const { return home / "saves/Joc"; }
    fs::path config_file() const { return home / "xdg/rovak/config.toml"; }
    void write(const std::string& name, const std::string& content) { write_file(saves() / name, content); }
    Folder folder() const { return folder_contents(saves()); }

    TempDir home;
};

class SyncEndToEnd : public ::testing::Test {
protected:
    Folder server_state(const std::string& game = "Joc") {
        RkAPI api(server.url(), "jugador", "secret");
        TempDir nowhere;
        auto joc = Videojoc::new_((nowhere / game).string());
        EXPECT_TRUE(joc.ok());
        Folder out;
        auto listing = api.get_partides_guardades(*joc);
        EXPECT_TRUE(listing.ok()) << listing.error().message;
        if (listing.ok()) {
            for (const auto& partida : *listing) {
                auto content = api.get_partida_guardada(partida);
                EXPECT_TRUE(content.ok());
                if (content.ok()) out[partida.nom] = std::string(content->begin(), content->end());
            }
        }
        return out;
    }

    // Every version a user wrote and did not delete still exists somewhere.
    void expect_nothing_lost(const std::vector<Machine*>& machines) {
        std::set<std::string> present;
        for (Machine* m : machines)
            for (const auto& [name, content] : m->folder()) present.insert(content);
        for (const auto& [name, content] : server_state()) present.insert(content);
        for (const std::string& version : written)
            EXPECT_TRUE(present.count(version)) << "lost version: " << version;
    }

    ServerProcess server = ServerProcess::start();
    std::set<std::string> written;
};

TEST_F(SyncEndToEnd, TwoMachinesConvergeThroughEditsDeletionsAndConflicts) {
    Machine a(server.url()), b(server.url());
    // Overwriting a save on purpose retires the version it held on that machine.
    auto write = [&](Machine& m, const std::string& name, const std::string& content) {
        if (fs::exists(m.saves() / name)) written.erase(read_file(m.saves() / name));
        m.write(name, content);
        written.insert(content);
    };

    write(a, "slot1.sav", "a: first");
    write(a, "slot2.sav", "a: second");
    auto first = a.sync();
    EXPECT_NE(first.out.find("REQUEST GET " + server.url() + "/api/v1/videojocs/Joc/partides\n"),
              std::string::npos);
    EXPECT_NE(first.out.find(
                  "\n* Joc:\n    ⬆ Pujar partida local: slot1.sav\n    ⬆ Pujar partida local: slot2.sav\n\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(first.out.rfind("Sincronitzant tots els videojocs...\nREQUEST", 0), 0u);

    EXPECT_NE(b.sync().out.find("    ⬇ Descarregar partida remota: slot1.sav\n"), std::string::npos);
    EXPECT_EQ(b.folder(), a.folder());
    expect_nothing_lost({&a, &b});

    write(a, "slot1.sav", "a: edited");
    EXPECT_NE(a.sync().out.find("    ⬆ Pujar partida local (local modificat): slot1.sav\n"),
              std::string::npos);
    EXPECT_NE(b.sync().out.find("    ⬇ Descarregar (remot modificat): slot1.sav\n"), std::string::npos);
    EXPECT_EQ(read_file(b.saves() / "slot1.sav"), "a: edited");

    fs::remove(b.saves() / "slot2.sav");
    written.erase("a: second");
    EXPECT_NE(b.sync().out.find("    ❌ Eliminar remot: slot2.sav\n"), std::string::npos);
    EXPECT_NE(a.sync().out.find("    ❌ Eliminar local: slot2.sav\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(a.saves() / "slot2.sav"));
    expect_nothing_lost({&a, &b});

    // Both machines edit the same save before either synchronises.
    write(a, "slot1.sav", "a: played offline");
    write(b, "slot1.sav", "b: played offline");
    a.sync();
    auto conflict = b.sync();
    EXPECT_NE(conflict.out.find("    ⚠ Conflicte: slot1.sav\n"), std::string::npos) << conflict.out;
    expect_nothing_lost({&a, &b});
    a.sync();
    b.sync();
    EXPECT_EQ(a.folder(), b.folder());
    EXPECT_EQ(a.folder(), server_state());
    EXPECT_EQ(read_file(a.saves() / "slot1.sav"), "b: played offline");
    int backups = 0;
    for (const auto& [name, content] : a.folder()) {
        if (name.rfind("bck_", 0) == 0) {
            ++backups;
            EXPECT_EQ(content, "a: played offline");
            EXPECT_EQ(name.size(), std::string("bck_").size() + 23 + 1 + std::string("slot1.sav").size());
        }
    }
    EXPECT_EQ(backups, 1);
    expect_nothing_lost({&a, &b});

    // Converged: one more round changes nothing.
    auto quiet = a.sync();
    EXPECT_EQ(quiet.out.find("⬆"), std::string::npos);
    EXPECT_EQ(quiet.out.find("⬇"), std::string::npos);
}

// Two server processes on one database, as behind a load balancer: machines that synchronise
// at the same time through different processes still converge, with nothing lost. (Each
// machine writes saves of its own while they run at once: one machine downloading a save
// that the other is replacing at that moment is refused by the client's hash check, by design.)
// Small saves travel in batches and large ones alone, and a fresh machine ends with every
// byte of both: the server's log shows which requests carried them.
TEST_F(SyncEndToEnd, SmallSavesTravelInBatchesAndLargeOnesAlone) {
    Machine a(server.url());
    for (int i = 0; i < 600; ++i)
        a.write("p" + std::to_string(i) + ".sav", std::string(100 + i, 'a' + i % 26));
    // Over the size of batched uploads, and over what one batched answer brings.
    a.write("gran.sav", incompressible(9 << 20));
    a.sync();
    Machine b(server.url());
    b.sync();
    EXPECT_EQ(b.folder(), a.folder());

    const std::string log = read_file(server.log_path());
    EXPECT_EQ(server_state(), a.folder());
    auto count = [&](const std::string& request) {
        std::size_t n = 0;
        for (std::size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) ++n;
        return n;
    };
    // 600 saves of at most 256 to a batch; the large one on its own, as its bytes.
    EXPECT_EQ(count("POST /api/v1/videojocs/Joc/lot 200"), 3u) << log;
    EXPECT_EQ(count("PUT /api/v1/videojocs/Joc/partides/gran.sav/contingut 201 in=9437184B"), 1u) << log;
    EXPECT_EQ(count("POST /api/v1/videojocs/Joc/continguts 200"), 3u) << log;
    EXPECT_EQ(count("GET /api/v1/videojocs/Joc/partides/gran.sav/contingut 200 in=0B out=9437184B"), 1u)
        << log;
    EXPECT_EQ(count("/contingut 200"), 1u) << log;
}

TEST_F(SyncEndToEnd, TwoServerProcessesOnOneDatabaseConverge) {
    ServerProcess second = ServerProcess::start_sharing(server);
    Machine a(server.url()), b(second.url());
    for (int round = 0; round < 4; ++round) {
        const std::string from_a = "from a, round " + std::to_string(round);
        const std::string from_b = "from b, round " + std::to_string(round);
        a.write("a" + std::to_string(round) + ".sav", from_a);
        b.write("b" + std::to_string(round) + ".sav", from_b);
        written.insert({from_a, from_b});
        RunResult ra, rb;
        std::thread ta([&] { ra = a.rovak("-s"); });
        std::thread tb([&] { rb = b.rovak("-s"); });
        ta.join();
        tb.join();
        EXPECT_EQ(ra.exit_code, 0) << ra.err;
        EXPECT_EQ(rb.exit_code, 0) << rb.err;
    }
    // An edit through one process is what the other serves next.
    a.write("a0.sav", "edited by a");
    written.erase("from a, round 0");
    written.insert("edited by a");
    a.sync();
    b.sync();
    EXPECT_EQ(read_file(b.saves() / "a0.sav"), "edited by a");
    a.sync();
    EXPECT_EQ(a.folder(), b.folder());
    EXPECT_EQ(a.folder().size(), 8u);
    EXPECT_EQ(a.folder(), server_state());
    expect_nothing_lost({&a, &b});
}

TEST_F(SyncEndToEnd, TestModeChangesNothingAndReportsWhatARealRunWould) {
    Machine a(server.url()), b(server.url());
    a.write("shared.sav", "one");
    a.sync();
    b.sync();
    a.write("shared.sav", "two");
    a.write("new.sav", "fresh");
    fs::remove(b.saves() / "shared.sav");
    b.write("only_b.sav", "b");

    const Folder folder_before = a.folder();
    const Folder server_before = server_state();
    const std::string config_before = read_file(a.config_file());
    auto preview = a.rovak("-t");
    ASSERT_EQ(preview.exit_code, 0) << preview.err;
    EXPECT_EQ(preview.out.rfind("Sincronitzant tots els videojocs (test mode)...\n", 0), 0u);
    EXPECT_EQ(preview.out.find("REQUEST POST"), std::string::npos);
    EXPECT_EQ(preview.out.find("REQUEST DELETE"), std::string::npos);
    EXPECT_EQ(a.folder(), folder_before);
    EXPECT_EQ(server_state(), server_before);
    EXPECT_EQ(read_file(a.config_file()), config_before);

    auto real = a.sync();
    auto report = [](const std::string& out) { return out.substr(out.find("\n* ")); };
    EXPECT_EQ(report(preview.out), report(real.out));
}

TEST_F(SyncEndToEnd, ARefusedUploadStopsTheRunKeepsWhatWasDoneAndLeavesTheConfiguration) {
    ServerProcess small = ServerProcess::start({{"jugador", "secret"}}, {"--max-body", "2000"});
    Machine a(small.url());
    a.write("a.sav", "small");
    a.write("b.sav", std::string(5000, 'x'));
    a.write("c.sav", "also small");
    const std::string config_before = read_file(a.config_file());
    auto r = a.rovak("-s");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Sincronitzant tots els videojocs...\n", 0), 0u);
    EXPECT_EQ(r.out.find("* Joc"), std::string::npos);
    EXPECT_NE(r.err.find("Error al sincronitzar 413 Payload Too Large"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(a.config_file()), config_before);
    EXPECT_EQ(a.folder().size(), 3u);
}

TEST_F(SyncEndToEnd, UnreachableServerFailsWithTheTransportMessage) {
    int closed_port = 0;
    {
        ServerProcess gone = ServerProcess::start();
        closed_port = gone.port();
    }
    Machine a("http://127.0.0.1:" + std::to_string(closed_port));
    a.write("a.sav", "keep me");
    const std::string config_before = read_file(a.config_file());
    auto r = a.rovak("-s");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Error en la petició: "), std::string::npos) << r.err;
    EXPECT_EQ(read_file(a.config_file()), config_before);
    EXPECT_EQ(read_file(a.saves() / "a.sav"), "keep me");
}

TEST_F(SyncEndToEnd, AMissingFolderIsSkippedAndKeptAndAFolderThatCannotBeListedDeletesNothing) {
    Machine a(server.url());
    a.write("precious.sav", "do not delete");
    a.sync();
    ASSERT_EQ(server_state().size(), 1u);

    // The save folder replaced by a file: the game is reported and left alone, and nothing
    // is deleted on either side.
    fs::rename(a.saves(), a.home / "moved");
    write_file(a.saves(), "not a folder");
    auto r = a.rovak("-s");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("és un fitxer, no una carpeta"), std::string::npos) << r.out;
    EXPECT_EQ(server_state().size(), 1u) << "the server's copy must survive";
    EXPECT_EQ(read_file(a.saves()), "not a folder");

    // A folder that is gone (a drive's mount point, say): the game is left out of the run, said
    // so on standard error, and kept with its known saves for when the folder is back.
    const std::string config_before = read_file(a.config_file());
    fs::remove(a.saves());
    auto skipped = a.sync();
    EXPECT_EQ(skipped.out, "Sincronitzant tots els videojocs...\n\n");
    EXPECT_EQ(skipped.err, "S'ha omès el videojoc Joc: la carpeta " + a.saves().string() + " no existeix.\n");
    EXPECT_EQ(read_file(a.config_file()), config_before);
    EXPECT_EQ(server_state().size(), 1u);

    fs::rename(a.home / "moved", a.saves());
    EXPECT_NE(a.sync().out.find("    ✔ Partida OK: precious.sav\n"), std::string::npos);
}

TEST_F(SyncEndToEnd, ARelativeFolderFoundFromAnotherWorkingDirectoryIsLeftAlone) {
    Machine m(server.url());
    const fs::path rel_game = m.home / "share/RelGame";
    const fs::path other = m.home / "share/Other2";
    fs::create_directories(rel_game / "saves");
    fs::create_directories(other / "saves");
    write_file(rel_game / "saves/r.sav", "RelGame's save");
    write_file(other / "saves/o.sav", "another game's save");

    auto added = m.rovak_in(rel_game, {"-a", "saves", "--name", "RelGame"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_NE(added.err.find("és relativa"), std::string::npos) << added.err;
    EXPECT_NE(added.err.find((rel_game / "saves").string()), std::string::npos) << added.err;
    // What the user typed is what is stored.
    EXPECT_NE(read_file(m.config_file()).find("path = \"saves\""), std::string::npos);
    auto first = m.rovak_in(rel_game, {"-s"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(server_state("RelGame"), (Folder{{"r.sav", "RelGame's save"}}));

    // From elsewhere "saves" is another folder: nothing of it reaches the game, nothing of the
    // game reaches it, and the user is told, however the run is started.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-s"}, std::vector<std::string>{"--wrap", "RelGame", "--", "true"}}) {
        auto elsewhere = m.rovak_in(other, args);
        EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
        const std::string said = elsewhere.out + elsewhere.err;
        EXPECT_NE(said.find("⚠ Carpeta canviada"), std::string::npos) << said;
        EXPECT_NE(said.find((rel_game / "saves").string()), std::string::npos) << said;
        EXPECT_EQ(said.find("❌"), std::string::npos) << said;
        EXPECT_EQ(server_state("RelGame"), (Folder{{"r.sav", "RelGame's save"}}));
        EXPECT_EQ(folder_contents(other / "saves"), (Folder{{"o.sav", "another game's save"}}));
    }

    // Back where it was added, the game goes on from its known saves.
    auto back = m.rovak_in(rel_game, {"-s"});
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_NE(back.out.find("    ✔ Partida OK: r.sav\n"), std::string::npos) << back.out;
    EXPECT_EQ(back.out.find("Carpeta canviada"), std::string::npos) << back.out;
}

// Everything a pseudo-terminal's other end receives until the child ends.
std::string read_terminal_while(int master, test::Child& child) {
    std::string text;
    char buffer[4096];
    while (true) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
        }
        if (!child.running()) break;
    }
    return text;
}

TEST_F(SyncEndToEnd, OnATerminalTheProgressLineGoesToStandardErrorAndIsErased) {
    Machine m(server.url());
    m.write("a.sav", "petita");
    m.write("b.sav", incompressible(3 << 20));

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string terminal = ::ptsname(master);
    test::RunOptions options;
    options.env = {{"HOME", m.home.str()}, {"XDG_CONFIG_HOME", (m.home / "xdg").string()}};
    const auto out_path = m.home / "out.txt";
    test::Child child = test::Child::spawn({ROVAK_CLI_BIN, "-s"}, options, out_path.string(), terminal);
    const std::string err = read_terminal_while(master, child);
    ::close(master);
    EXPECT_EQ(child.wait(), 0) << err;
    const std::string out = read_file(out_path);

    // Standard output is the plain run's: announcement, request lines, report.
    EXPECT_EQ(out.rfind("Sincronitzant tots els videojocs...\n", 0), 0u) << out;
    EXPECT_NE(out.find("\n* Joc:\n    ⬆ Pujar partida local: a.sav\n    ⬆ Pujar partida local: b.sav\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\033'), std::string::npos);
    // The terminal saw the game, each save and the large upload's bytes, and
    // the line erased at the end.
    EXPECT_NE(err.find("Joc: a.sav (1/2)"), std::string::npos) << err;
    EXPECT_NE(err.find("Joc: b.sav (2/2)"), std::string::npos) << err;
    EXPECT_NE(err.find(" MiB"), std::string::npos) << err;
    const std::string erase = "\r\033[K\r";
    ASSERT_GE(err.size(), erase.size());
    EXPECT_EQ(err.substr(err.size() - erase.size()), erase);

    // Without a terminal nothing reaches standard error.
    m.write("c.sav", "una altra");
    const RunResult plain = m.sync();
    EXPECT_EQ(plain.err, "");
}

}  // namespace
}  // namespace rovak
