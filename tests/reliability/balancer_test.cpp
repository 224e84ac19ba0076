/*
 * Runs three synchronising machines against two server processes behind a real HAProxy while each
 * server in turn is stopped and started again. The configuration under test is the shipped
 * example, read from disk and rewritten just enough to run locally on plain HTTP with free ports.
 * The player threads write and synchronise in a loop, leaving their results in per-machine slots,
 * while the main thread drives the restarts on fixed pauses. Once the threads have joined, the
 * machines' own saves are compared with what a restarted server holds.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "machine.h"
#include "support/free_port.h"

namespace rovak::test {
namespace {

using namespace std::chrono_literals;

// The balancer's program, found on the PATH; empty when it is not installed.
std::string find_haproxy() {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    // `start` moves one past each colon and the loop ends once it passes the size. For "/a:/b"
    // (size 5) it takes the values 0 and 3, then stops at 6.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "haproxy";
        // An empty PATH entry would leave the bare name "haproxy", which has no parent path, so it
        // is skipped rather than looked up in the current directory.
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        start = end + 1;
    }
    return {};
}

// The shipped HAProxy configuration, from its defaults on, with a plain frontend on `front` and
// its two servers on `ports`.
std::string example_configuration(int front, int first, int second) {
    std::ifstream in(ROVAK_HAPROXY_EXAMPLE);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Everything before "defaults" goes, because a small global section is put in its place below.
    // Without that word in the file, `substr` throws.
    text = text.substr(text.find("defaults"));
    // `[\s\S]` is needed because `.` does not match a newline here, and the lazy `*?` stops at the
    // first `default_backend rovak_servers`, leaving later sections untouched.
    text = std::regex_replace(text, std::regex("frontend rovak_https[\\s\\S]*?default_backend rovak_servers"),
                              "frontend rovak\n    bind 127.0.0.1:" + std::to_string(front) +
                                  "\n    default_backend rovak_servers");
    text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:8001"), "127.0.0.1:" + std::to_string(first));
    text =
        std::regex_replace(text, std::regex("127\\.0\\.0\\.1:8002"), "127.0.0.1:" + std::to_string(second));
    text = std::regex_replace(text, std::regex("    log global\n|    option httplog\n"), "");
    return "global\n    maxconn 1000\n" + text;
}

// Two server processes behind the shipped balancer configuration are stopped with SIGTERM and
// started again one after the other while three machines synchronise through the balancer:
// every run succeeds and the server ends up with every save.
TEST(Balancer, RollingRestartsBehindTheExampleConfigurationFailNoRun) {
    const std::string haproxy = find_haproxy();
    if (haproxy.empty()) GTEST_SKIP() << "HAProxy is not installed";
    const std::vector<std::string> options = {"--drain", "3", "--trusted-proxy", "127.0.0.1"};
    auto first = ServerProcess::start({{"jugador", "secret"}}, options);
    std::optional<ServerProcess> second(ServerProcess::start_sharing(first, options));
    // The ports are kept because the balancer's configuration names them: each server must come
    // back on the port it had.
    const int ports[2] = {first.port(), second->port()};
    const int front = free_port();
    TempDir dir;
    {
        std::ofstream cfg(dir / "haproxy.cfg");
        cfg << example_configuration(front, ports[0], ports[1]);
    }
    // `-db` keeps HAProxy in the foreground, so the signal and the wait at the end reach the
    // balancer itself.
    Child balancer = Child::spawn({haproxy, "-db", "-f", (dir / "haproxy.cfg").string()}, {},
                                  (dir / "haproxy.out").string(), (dir / "haproxy.err").string());
    httplib::Client health("127.0.0.1", front);
    bool up = false;
    // Up to 200 tries with 50 ms between them give the balancer and a server about ten seconds to
    // answer.
    for (int i = 0; i < 200 && !up; ++i) {
        auto res = health.Get("/healthz");
        up = res && res->status == 200;
        if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << read_file(dir / "haproxy.err");

    const std::string url = "http://127.0.0.1:" + std::to_string(front);
    std::vector<std::unique_ptr<Machine>> machines;
    for (int m = 0; m < 3; ++m) machines.push_back(std::make_unique<Machine>(url));
    std::atomic<bool> running = true;
    // Each thread writes only to its own element, and both vectors get their full size before any
    // thread starts, so no lock is needed; they are read after the joins.
    std::vector<std::vector<std::string>> failures(machines.size());
    std::vector<int> rounds(machines.size(), 0);
    std::vector<std::thread> players;
    for (std::size_t m = 0; m < machines.size(); ++m) {
        players.emplace_back([&, m] {
            for (int round = 0; running; ++round) {
                // Machine and round are both in the name, so no two machines write the same save
                // and no conflict is expected. The fill letter repeats every 26 rounds: round 27
                // writes 'b' again.
                machines[m]->write("m" + std::to_string(m) + "_" + std::to_string(round) + ".sav",
                                   std::string(2000, static_cast<char>('a' + round % 26)));
                RunResult run = machines[m]->rovak({"-s"});
                if (run.exit_code != 0) failures[m].push_back(run.err);
                rounds[m] = round + 1;
            }
        });
    }

    std::this_thread::sleep_for(2s);
    first.child().signal(SIGTERM);
    // Waiting for the exit, besides checking its code, ensures that the old process is gone before
    // another one takes its port and database.
    EXPECT_EQ(first.child().wait(), 0);
    std::this_thread::sleep_for(3s);  // down for a while, as while a new version is put in place
    ServerOnDatabase first_again(first.db_path(), ports[0], options);
    std::this_thread::sleep_for(3s);
    // The second server goes down only after the first has been back for three seconds, so that
    // one of them can take requests at every moment.
    second->child().signal(SIGTERM);
    EXPECT_EQ(second->child().wait(), 0);
    std::this_thread::sleep_for(3s);
    ServerOnDatabase second_again(first.db_path(), ports[1], options);
    std::this_thread::sleep_for(3s);
    // The flag is read between rounds, so each thread still synchronises the save it has just
    // written before it ends.
    running = false;
    for (auto& player : players) player.join();

    Folder expected;
    for (std::size_t m = 0; m < machines.size(); ++m) {
        EXPECT_TRUE(failures[m].empty()) << "machine " << m << ": " << failures[m].front();
        EXPECT_GT(rounds[m], 2);
        // Each machine vouches only for the saves it wrote itself, told apart by prefix; copies it
        // downloaded from the others do not count as evidence.
        for (const auto& [name, content] : machines[m]->folder())
            if (name.starts_with("m" + std::to_string(m) + "_")) expected[name] = content;
    }
    Folder on_server = server_state(first_again.port(), "Joc");
    // A save missing on the server is read as an empty string by `operator[]`, which differs from
    // the 2000 characters expected and so fails here.
    for (const auto& [name, content] : expected) EXPECT_EQ(on_server[name], content) << name;
    balancer.signal(SIGTERM);
    balancer.wait();
}

}  // namespace
}  // namespace rovak::test
