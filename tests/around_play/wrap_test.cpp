#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "../reliability/machine.h"
#include "notification_bus.h"
#include "support/server_process.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"

namespace rovak {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::Folder;
using test::Machine;
using test::ServerProcess;

// `rovak --wrap` of a game that is a shell command run in the save folder.
// It stands for a game that reads the saves Rovak put there and writes its own.
std::vector<std::string> wrap_argv(const Machine& machine, const std::string& script) {
    return {ROVAK_CLI_BIN,
            "--wrap",
            machine.joc,
            "--",
            "/bin/sh",
            "-c",
            "cd '" + machine.saves().string() + "' && " + script};
}

// The machine's environment with the given session bus, or none at all.
test::RunOptions with_desktop(const Machine& machine, std::optional<std::string> bus) {
    test::RunOptions options = machine.options();
    options.env["DBUS_SESSION_BUS_ADDRESS"] = std::move(bus);
    return options;
}

test::RunResult run_wrap(const Machine& machine, const std::string& script,
                         std::optional<std::string> bus = std::nullopt) {
    return test::run(wrap_argv(machine, script), with_desktop(machine, std::move(bus)));
}

TEST(Wrap, SyncsBeforeAndAfterTheGameAndExitsWithItsStatus) {
    auto server = ServerProcess::start();
    test::server_put(server.port(), "Joc", "from_elsewhere.sav", "other machine");
    Machine machine(server.url());

    // The game sees the save another machine left, writes its own, and a
    // helper process it leaves behind writes a last one a second after it
    // exits; that one must wait for the folder to settle and not be missed.
    auto r = run_wrap(machine,
                      "test \"$(cat from_elsewhere.sav)\" = 'other machine' || exit 9; "
                      "printf progress > slot1.sav; "
                      "(sleep 1; printf late > late.sav) & "
                      "echo game output; exit 3");
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.out.find("game output"), std::string::npos);
    EXPECT_EQ(
        test::server_state(server.port(), "Joc"),
        (Folder{{"from_elsewhere.sav", "other machine"}, {"late.sav", "late"}, {"slot1.sav", "progress"}}));
    // The known saves were kept: a following run has nothing to do.
    auto again = machine.sync();
    EXPECT_EQ(again.out.find("Pujar"), std::string::npos) << again.out;
}

TEST(Wrap, TheGameStartsWhenTheServerIsDownAndTheDesktopIsTold) {
    test::NotificationBus bus;
    Machine machine("http://127.0.0.1:9");
    auto r = run_wrap(machine, "printf x > started; exit 0", bus.address());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(fs::exists(machine.saves() / "started"));
    EXPECT_NE(r.err.find("No s'ha pogut sincronitzar Joc abans de jugar"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("el joc s'inicia igualment"), std::string::npos) << r.err;
    auto notes = bus.received(std::chrono::seconds(5));
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front().summary, "No s'ha pogut sincronitzar Joc abans de jugar");
}

TEST(Wrap, ConflictsFoundAroundPlayAreAnnounced) {
    auto server = ServerProcess::start();
    Machine machine(server.url());
    machine.write("slot.sav", "mine");
    test::server_put(server.port(), "Joc", "slot.sav", "theirs");
    test::NotificationBus bus;
    auto r = run_wrap(machine, "exit 0", bus.address());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("Conflictes a Joc"), std::string::npos) << r.err;
    auto notes = bus.received(std::chrono::seconds(5));
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front().summary, "Conflictes a Joc");
    EXPECT_NE(notes.front().body.find("⚠ slot.sav"), std::string::npos) << notes.front().body;
}

// A launch option with a mistyped name: nothing can be synchronised, which
// the desktop hears of, and the game runs as it would without Rovak.
TEST(Wrap, AGameThatIsNotEnabledRunsAndTheDesktopIsTold) {
    test::NotificationBus bus;
    Machine machine("http://127.0.0.1:9");
    std::vector<std::string> argv = wrap_argv(machine, "printf x > started; exit 5");
    argv[2] = "Jco";
    auto r = test::run(argv, with_desktop(machine, bus.address()));
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_TRUE(fs::exists(machine.saves() / "started"));
    EXPECT_NE(r.err.find("el joc s'inicia igualment"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("REQUEST"), std::string::npos) << r.err;
    auto notes = bus.received(std::chrono::seconds(5));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes.front().summary, "Jco no és un joc habilitat: les seves partides no se sincronitzen");
    EXPECT_NE(notes.front().body.find("Jocs habilitats: Joc."), std::string::npos) << notes.front().body;
}

// A server that takes the first synchronisation's request and never answers:
// the game starts once that run has had its time, and the run is stopped
// rather than left to write in the folder under the game. The run after play
// is not held up by it and synchronises what the game wrote.
TEST(Wrap, TheGameStartsWhileTheServerStillHasNotAnswered) {
    test::NotificationBus bus;
    test::SilentServer silent;
    ASSERT_TRUE(silent.listening());
    Machine machine(silent.url());
    std::vector<std::string> argv = wrap_argv(machine,
                                              "printf x > started; while [ ! -e go ]; do sleep 0.05; done; "
                                              "printf progress > slot.sav; echo GAME >&2; exit 4");
    argv.insert(argv.begin() + 3, {"--wrap-wait", "1"});
    test::TempDir logs;
    const std::string err_path = (logs.path() / "err").string();
    Child rovak = Child::spawn(argv, with_desktop(machine, bus.address()), "/dev/null", err_path);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(machine.saves() / "started") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(machine.saves() / "started"));
    const std::string before_play = test::read_file(err_path);
    EXPECT_NE(before_play.find("La sincronització no ha acabat en 1 s i s'ha aturat"), std::string::npos)
        << before_play;
    auto notes = bus.received(std::chrono::seconds(5));
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.front().summary, "No s'ha pogut sincronitzar Joc abans de jugar");

    // While the game runs, the server comes back.
    auto server = ServerProcess::start();
    machine.set_url(server.url());
    test::write_file(machine.saves() / "go", "");
    EXPECT_EQ(rovak.wait(), 4);

    const std::string err = test::read_file(err_path);
    const auto stopped = err.find("s'ha aturat");
    const auto game = err.find("GAME");
    const auto after = err.find("slot.sav", game == std::string::npos ? 0 : game);
    EXPECT_LT(stopped, game) << err;
    EXPECT_NE(after, std::string::npos) << err;
    EXPECT_EQ(test::server_state(server.port(), "Joc"),
              (Folder{{"go", ""}, {"slot.sav", "progress"}, {"started", "x"}}));
}

// Signals sent to Rovak reach the game; a game that a signal ends gives 128 + that signal.
TEST(Wrap, SignalsArePassedToTheGame) {
    struct Case {
        std::string script;
        int sig;
        int status;
    };
    const Case cases[] = {
        {"trap 'exit 7' USR1; printf x > started; while :; do sleep 0.05; done", SIGUSR1, 7},
        {"printf x > started; exec sleep 30", SIGTERM, 128 + SIGTERM},
        {"printf x > started; exec sleep 30", SIGHUP, 128 + SIGHUP},
    };
    for (const Case& c : cases) {
        Machine machine("http://127.0.0.1:9");
        Child rovak = Child::spawn(wrap_argv(machine, c.script), with_desktop(machine, std::nullopt));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(machine.saves() / "started") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(machine.saves() / "started")) << c.script;
        rovak.signal(c.sig);
        EXPECT_EQ(rovak.wait(), c.status) << c.script;
    }
}

TEST(Wrap, CommandLineMistakes) {
    Machine machine("http://127.0.0.1:9");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--wrap", "Joc"}, {"--wrap", "Joc", "--"}, {"-l", "--", "/bin/true"}}) {
        auto r = machine.rovak(args);
        EXPECT_EQ(r.exit_code, 2) << args.back();
        EXPECT_EQ(r.out, "");
    }
    auto missing = test::run({ROVAK_CLI_BIN, "--wrap", "Joc", "--", "/no/such/game"},
                             with_desktop(machine, std::nullopt));
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.err.find("no s'ha pogut executar /no/such/game"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace rovak
