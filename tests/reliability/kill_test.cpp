#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "machine.h"

namespace rovak::test {
namespace {

const std::string big_local(400000, 'L');
const std::string big_remote(400000, 'R');

// Every kind of save a synchronisation meets, prepared on a fresh machine and
// game: after a first run, each side changes in its own way.
struct Scenario {
    Scenario(const ServerProcess& server, const std::string& joc)
        : machine(server.url(), joc), port(server.port()) {
        for (const auto& [nom, contingut] : Folder{{"ok.sav", "ok"},
                                                   {"loc.sav", "loc0"},
                                                   {"rem.sav", "rem0"},
                                                   {"conf.sav", "conf0"},
                                                   {"dell.sav", "dell"},
                                                   {"delr.sav", "delr"}})
            machine.write(nom, contingut);
        machine.sync();

        machine.write("loc.sav", "loc1");          // changed here
        machine.write("conf.sav", "conf local");   // changed on both sides
        machine.write("new.sav", "new local");     // new here
        machine.write("big.sav", big_local);       // new here, large
        machine.remove("delr.sav");                // deleted here
        server_put(port, joc, "rem.sav", "rem1");  // changed on the server
        server_put(port, joc, "conf.sav", "conf server");
        server_put(port, joc, "snew.sav", "new server");
        server_put(port, joc, "sbig.sav", big_remote);
        server_delete(port, joc, "dell.sav");  // deleted on the server
    }

    // What no run may lose: every content not yet on both sides, and the untouched save.
    static std::vector<std::string> must_survive() {
        return {"ok",   "loc1",       "conf local", "conf server", "new local",
                "rem1", "new server", big_local,    big_remote};
    }

    // Every content that was ever written; anything else in a file is a torn write.
    static std::set<std::string> ever_written() {
        std::set<std::string> out = {"loc0", "rem0", "conf0", "dell", "delr"};
        for (const auto& c : must_survive()) out.insert(c);
        return out;
    }

    // After a run was killed: the next run converges and nothing was lost.
    void expect_recovers() {
        machine.sync();
        const std::string report = machine.sync().out;
        EXPECT_EQ(report.find("⬆"), std::string::npos) << report;
        EXPECT_EQ(report.find("⬇"), std::string::npos) << report;
        EXPECT_EQ(report.find("⚠"), std::string::npos) << report;
        EXPECT_EQ(report.find("❌"), std::string::npos) << report;

        const Folder local = machine.folder();
        const Folder remote = server_state(port, machine.joc);
        EXPECT_TRUE(local == remote) << "the two sides differ";
        for (const auto& contingut : must_survive()) {
            bool kept = false;
            for (const auto& [nom, c] : local) kept = kept || c == contingut;
            EXPECT_TRUE(kept) << "lost: " << contingut.substr(0, 20);
        }
        const auto written = ever_written();
        for (const auto& [nom, c] : local) EXPECT_TRUE(written.contains(c)) << nom << " is torn";
        // The deletions on either side are not undone.
        EXPECT_FALSE(local.contains("dell.sav"));
        EXPECT_FALSE(local.contains("delr.sav"));
    }

    Machine machine;
    int port;
};

bool is_request(const std::string& line) {
    return line.starts_with("REQUEST ");
}

// Runs `rovak -s` and kills it with SIGKILL `delay` after its Nth request line;
// false when the run ended before that line.
bool kill_after_request(const Machine& machine, int n, std::chrono::milliseconds delay) {
    OutputPipe out;
    Child child = Child::spawn({ROVAK_CLI_BIN, "-s"}, machine.options(), out.path());
    int seen = 0;
    while (auto line = out.next_line()) {
        if (is_request(*line) && ++seen == n) {
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            child.signal(SIGKILL);
            child.wait();
            return true;
        }
    }
    child.wait();
    return false;
}

TEST(KilledClient, AfterAnyRequestTheNextRunConvergesWithNothingLost) {
    auto server = ServerProcess::start();
    // Killed right at the Nth request, and a moment into it (inside the large transfers).
    for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(3)}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE("request " + std::to_string(n) + " + " + std::to_string(delay.count()) + " ms");
            Scenario scenario(server, "Joc" + std::to_string(delay.count()) + "_" + std::to_string(n));
            const bool killed = kill_after_request(scenario.machine, n, delay);
            scenario.expect_recovers();
            if (!killed || HasFailure() || n > 40) break;
        }
    }
}

TEST(KilledClient, BetweenWritingAFileAndPuttingItInPlace) {
    auto server = ServerProcess::start();
    for (int n = 1;; ++n) {
        SCOPED_TRACE("rename " + std::to_string(n));
        Scenario scenario(server, "Joc" + std::to_string(n));
        RunOptions options = scenario.machine.options();
        options.env["LD_PRELOAD"] = ROVAK_KILL_AT_RENAME_LIB;
        options.env["KILL_AT_RENAME"] = std::to_string(n);
        options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        auto killed = run({ROVAK_CLI_BIN, "-s"}, options);
        scenario.expect_recovers();
        if (killed.exit_code != 128 + SIGKILL || HasFailure() || n > 20) {
            EXPECT_EQ(killed.exit_code, 0) << killed.err;
            break;
        }
    }
}

TEST(KilledServer, InTheMiddleOfAnUploadLosesNothing) {
    for (auto delay :
         {std::chrono::milliseconds(0), std::chrono::milliseconds(2), std::chrono::milliseconds(10)}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms into the upload");
        auto server = ServerProcess::start();
        Machine machine(server.url());
        const std::string big(1000000, 'x');
        machine.write("big.sav", big);
        machine.write("small.sav", "small");

        OutputPipe out;
        Child client = Child::spawn({ROVAK_CLI_BIN, "-s"}, machine.options(), out.path());
        while (auto line = out.next_line()) {
            // The small save goes first, in a batch; the large one alone, as its bytes.
            if (line->starts_with("REQUEST PUT") && line->find("big.sav") != std::string::npos) break;
        }
        std::this_thread::sleep_for(delay);
        server.child().signal(SIGKILL);
        server.child().wait();
        out.rest();
        client.wait();

        // The server comes back on the same database; the client goes on.
        ServerOnDatabase restarted(server.db_path());
        machine.set_url(restarted.url());
        machine.sync();
        const std::string report = machine.sync().out;
        EXPECT_NE(report.find("✔ Partida OK: big.sav"), std::string::npos) << report;
        EXPECT_TRUE(server_state(restarted.port(), "Joc") ==
                    (Folder{{"big.sav", big}, {"small.sav", "small"}}));
        EXPECT_TRUE(machine.folder() == (Folder{{"big.sav", big}, {"small.sav", "small"}}));
    }
}

// `rovak -s` with the Nth flush of the game's folder killing it.
RunResult kill_at_folder_flush(const Machine& machine, int n) {
    RunOptions options = machine.options();
    options.env["LD_PRELOAD"] = ROVAK_KILL_AT_FOLDER_FSYNC_LIB;
    options.env["KILL_AT_FOLDER_FSYNC"] = machine.saves().string();
    options.env["KILL_AT_FOLDER_FSYNC_CALL"] = std::to_string(n);
    options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return run({ROVAK_CLI_BIN, "-s"}, options);
}

// Files are flushed as they are written, their folder once the run is over: a crash in
// between must find none of them recorded as synchronised, or the next run would take a
// file the crash lost for one the user deleted.
TEST(KilledClient, BeforeTheFolderFlushNoFileIsRecordedAsKnown) {
    auto server = ServerProcess::start();
    struct Case {
        std::string joc;
        std::vector<std::pair<std::string, std::string>> new_on_server;
        bool deleted_on_server;
        Folder after;
    };
    const std::vector<Case> cases = {
        {"Descarregues",
         {{"new1.sav", "n1"}, {"new2.sav", "n2"}},
         false,
         {{"kept.sav", "kept"}, {"gone.sav", "gone"}, {"new1.sav", "n1"}, {"new2.sav", "n2"}}},
        {"Eliminacio", {}, true, {{"kept.sav", "kept"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.joc);
        Machine machine(server.url(), c.joc);
        machine.write("kept.sav", "kept");
        machine.write("gone.sav", "gone");
        machine.sync();
        const std::string known = read_file(machine.config_file());
        for (const auto& [nom, contingut] : c.new_on_server) server_put(server.port(), c.joc, nom, contingut);
        if (c.deleted_on_server) server_delete(server.port(), c.joc, "gone.sav");

        const RunResult killed = kill_at_folder_flush(machine, 1);
        EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << "the folder was never flushed\n" << killed.err;
        EXPECT_EQ(read_file(machine.config_file()), known);

        machine.sync();
        EXPECT_TRUE(machine.folder() == c.after);
        EXPECT_TRUE(server_state(server.port(), c.joc) == c.after);
    }

    // However many files a run writes into the folder, it flushes the folder once.
    Machine fresh(server.url(), "Molts");
    Folder many;
    for (int i = 0; i < 5; ++i) many["s" + std::to_string(i) + ".sav"] = std::to_string(i);
    for (const auto& [nom, contingut] : many) server_put(server.port(), "Molts", nom, contingut);
    const RunResult once = kill_at_folder_flush(fresh, 2);
    EXPECT_EQ(once.exit_code, 0) << once.err;
    EXPECT_TRUE(fresh.folder() == many);
}

// A run killed after some of its downloads were durable leaves those saves known: when the
// other machine changes them again, the next run takes the change as it is, with no conflict
// copy, and no version of any save is lost.
TEST(KilledClient, SavesWhoseTransferWasDurableStayKnown) {
    auto server = ServerProcess::start();
    Machine a(server.url()), b(server.url());
    const std::vector<std::string> noms = {"s1.sav", "s2.sav", "s3.sav", "s4.sav"};
    auto versio = [](const std::string& nom, int n) { return nom + " v" + std::to_string(n); };
    for (const auto& nom : noms) a.write(nom, versio(nom, 0));
    a.sync();
    b.sync();
    for (const auto& nom : noms) b.write(nom, versio(nom, 1));
    b.sync();

    // The folder is flushed before each save after the first is replaced, and that flush is what
    // makes the one before durable: killed at the third, s1.sav and s2.sav had finished.
    const RunResult killed = kill_at_folder_flush(a, 3);
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
    const std::vector<std::string> acabades = {"s1.sav", "s2.sav"};

    for (const auto& nom : noms) b.write(nom, versio(nom, 2));
    b.sync();
    const std::string report = a.sync().out;
    const Folder folder = a.folder();
    for (const auto& nom : acabades) {
        EXPECT_NE(report.find("⬇ Descarregar (remot modificat): " + nom), std::string::npos) << report;
        for (const auto& [fitxer, contingut] : folder)
            EXPECT_FALSE(fitxer != nom && fitxer.ends_with(nom))
                << "a conflict copy of a finished save: " << fitxer;
    }

    a.sync();
    b.sync();
    EXPECT_TRUE(a.folder() == b.folder());
    EXPECT_TRUE(a.folder() == server_state(server.port(), "Joc"));
    const std::string history = a.rovak({"--history", "Joc"}).out;
    const Folder ara = a.folder();
    for (const auto& nom : acabades) EXPECT_EQ(ara.at(nom), versio(nom, 2));
    for (const auto& nom : noms) {
        for (int n : {0, 1, 2}) {
            bool kept = history.find(sha256_hex(versio(nom, n)).substr(0, 12)) != std::string::npos;
            for (const auto& [fitxer, contingut] : ara) kept = kept || contingut == versio(nom, n);
            EXPECT_TRUE(kept) << versio(nom, n) << " is lost\n" << history;
        }
    }
}

}  // namespace
}  // namespace rovak::test
