/*
 * Checks that synchronisations sharing a configuration file take turns, both between processes and
 * between threads of one process. Two tests hold the lock themselves, start a competitor, and use
 * the kernel's lock list to know that it is really blocked before releasing it. The other test
 * lets two client processes race over a mixed set of saves and then checks that nothing was lost
 * and both sides are equal.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "machine.h"
#include "rovak/rovak.h"
#include "rovak/sync_lock.h"

namespace rovak::test {
namespace {

// Whether some lock request of process `pid` is waiting, as the kernel lists it.
bool waiting_for_a_lock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access, owner;
        // A waiting request reads like "1: -> FLOCK ADVISORY WRITE 1234 ...", so the sixth field
        // is the pid. A lock already held has no arrow, its kind lands in `arrow`, and the line
        // does not match.
        fields >> number >> arrow >> kind >> mode >> access >> owner;
        if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
    }
    return false;
}

// Polls every 5 ms for at most 20 seconds. The assertion returns from this helper alone, so a
// caller carries on after the failure has been recorded.
void wait_until_waiting(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!waiting_for_a_lock(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(waiting_for_a_lock(pid));
}

TEST(TwoSynchronisations, RunAtOnceTheyLoseNothingAndConverge) {
    auto server = ServerProcess::start();
    Machine machine(server.url());
    std::vector<std::string> contents;
    // These names exist on one side each, giving 15 uploads and 15 downloads; `both.sav` below
    // adds the single conflict. In all, 32 contents must survive.
    for (int i = 0; i < 15; ++i) {
        machine.write("local" + std::to_string(i) + ".sav", "local " + std::to_string(i));
        server_put(server.port(), "Joc", "remote" + std::to_string(i) + ".sav",
                   "remote " + std::to_string(i));
        contents.push_back("local " + std::to_string(i));
        contents.push_back("remote " + std::to_string(i));
    }
    machine.write("both.sav", "here");
    server_put(server.port(), "Joc", "both.sav", "there");
    contents.push_back("here");
    contents.push_back("there");

    TempDir outputs;
    Child first = Child::spawn({ROVAK_CLI_BIN, "-s"}, machine.options(), (outputs / "1").string(),
                               (outputs / "1.err").string());
    Child second = Child::spawn({ROVAK_CLI_BIN, "-s"}, machine.options(), (outputs / "2").string(),
                                (outputs / "2.err").string());
    EXPECT_EQ(first.wait(), 0) << read_file(outputs / "1.err");
    EXPECT_EQ(second.wait(), 0) << read_file(outputs / "2.err");

    // One conflict, not two: the second run waited and found everything in step.
    const std::string both = read_file(outputs / "1") + read_file(outputs / "2");
    // First and last position agree as long as the marker does not appear twice in the joined
    // outputs.
    EXPECT_EQ(both.find("⚠ Conflicte"), both.rfind("⚠ Conflicte")) << both;
    // A third run, after both have ended, must have nothing left to transfer in either direction.
    const std::string report = machine.sync().out;
    EXPECT_EQ(report.find("⬆"), std::string::npos) << report;
    EXPECT_EQ(report.find("⬇"), std::string::npos) << report;
    const Folder local = machine.folder();
    EXPECT_EQ(local, server_state(server.port(), "Joc"));
    // Saves are looked for by content, not name, because a conflict keeps one of the two versions
    // under another name.
    for (const auto& c : contents) {
        bool kept = false;
        for (const auto& [nom, contingut] : local) kept = kept || contingut == c;
        EXPECT_TRUE(kept) << "lost: " << c;
    }
}

TEST(TwoSynchronisations, ASecondRunWaitsForTheFirstBeforeAnyRequest) {
    if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "the kernel's list of locks is not readable here";
    auto server = ServerProcess::start();
    Machine machine(server.url());
    machine.write("a.sav", "a");

    // The test takes the lock on the machine's own configuration file, so the client started below
    // has to wait for it.
    auto held = SyncLock::acquire(machine.config_file().string());
    ASSERT_TRUE(held.ok()) << held.error().message;
    OutputPipe out;
    Child waiting = Child::spawn({ROVAK_CLI_BIN, "-s"}, machine.options(), out.path());
    wait_until_waiting(waiting.pid());
    EXPECT_EQ(out.next_line(), "Sincronitzant tots els videojocs...");

    { SyncLock released = std::move(*held); }
    // This line comes straight after the announcement, which shows that no request was reported
    // while the lock was held.
    EXPECT_EQ(out.next_line(), "REQUEST GET " + server.url() + "/api/v1/videojocs/Joc/partides");
    out.rest();
    EXPECT_EQ(waiting.wait(), 0);
    EXPECT_EQ(server_state(server.port(), "Joc"), (Folder{{"a.sav", "a"}}));
}

// The window's periodic worker and a click each build their own client in one process.
TEST(TwoSynchronisations, ThreadsOfOneProcessExcludeEachOther) {
    if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "the kernel's list of locks is not readable here";
    TempDir dir;
    const std::string config = (dir / "config.toml").string();
    auto held = SyncLock::acquire(config);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(held->waited());

    // Atomic because the main thread reads it while the other may still be running. `waited` can
    // be a plain bool, as it is read only after the join.
    std::atomic<bool> acquired = false;
    bool waited = false;
    std::thread click([&] {
        auto second = SyncLock::acquire(config);
        ASSERT_TRUE(second.ok());
        waited = second->waited();
        acquired = true;
    });
    // The waiting thread is listed under this process's own pid, although the same process also
    // holds the lock.
    wait_until_waiting(getpid());
    EXPECT_FALSE(acquired);
    { SyncLock released = std::move(*held); }
    click.join();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace rovak::test
