/*
 * Runs run_sync_worker on a real thread and checks three things: the reports it sends back, the
 * calls it makes to the synchronisation routine, and the text it prints. Commands go in through
 * one channel; the worker calls a recording lambda, and the string that lambda returns comes back
 * through the other channel. Standard output is captured before the worker starts and read after
 * it has been joined, so the text is complete. The fixture's mutex guards what the worker's thread
 * records while the test's thread may be reading it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rk_gui/sync_worker.h"
#include "rovak/config.h"
#include "support/temp_dir.h"

namespace rovak::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto SHORT_TICK = 10ms;
// Bounds every wait, so a broken worker fails the test instead of hanging it.
constexpr auto GIVE_UP_AFTER = 5s;

// A worker on a thread of the test's own, with a short tick and a routine
// that records what it was asked, driven only through its two channels.
class WorkerFixture : public testing::Test {
protected:
    // Both channels exist before the thread does, so a test can queue commands ahead of start().
    // The worker's two ends wait in optionals until start() moves them out.
    WorkerFixture() {
        auto [command_sender, command_receiver] = make_channel<SyncCommand>();
        auto [message_sender, message_receiver] = make_channel<std::string>();
        commands.emplace(std::move(command_sender));
        messages.emplace(std::move(message_receiver));
        m_worker_commands.emplace(std::move(command_receiver));
        m_worker_messages.emplace(std::move(message_sender));
    }

    // Call at most once per test, as the worker's channel ends are moved away here. `adjust` runs
    // after the defaults are set and can replace them. The thread gets its own copy of the
    // settings, so changing them later has no effect on it.
    void start(const std::function<void(SyncWorkerSettings&)>& adjust = {}) {
        SyncWorkerSettings settings;
        settings.tick = SHORT_TICK;
        // Runs on the worker's thread, hence the lock. The path is stored before the count is
        // taken, so the first report is "informe 1".
        settings.sincronitzar = [this](std::optional<std::string> path) {
            std::lock_guard lock(mutex);
            paths.push_back(std::move(path));
            return "informe " + std::to_string(paths.size());
        };
        if (adjust) adjust(settings);
        worker = std::thread(run_sync_worker, std::move(*m_worker_commands), std::move(*m_worker_messages),
                             settings);
    }

    void send(SyncCommand command) { commands->send(std::move(command)); }

    // Polls once per tick and gives nullopt after GIVE_UP_AFTER. Comparing that with an expected
    // text fails the check, so callers need no separate test for a timeout.
    std::optional<std::string> wait_for_message() {
        const auto deadline = std::chrono::steady_clock::now() + GIVE_UP_AFTER;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto message = messages->try_recv()) return message;
            std::this_thread::sleep_for(SHORT_TICK);
        }
        return std::nullopt;
    }

    void stop_and_join() {
        send(SyncCommand{SyncCommand::Stop{}});
        worker.join();
    }

    std::size_t runs() {
        std::lock_guard lock(mutex);
        return paths.size();
    }

    // Covers a test that an ASSERT left early: destroying a std::thread that is still joinable
    // terminates the process, and the worker's lambda uses this fixture. A worker that was joined
    // already, or never started, is not joinable and is skipped.
    void TearDown() override {
        if (worker.joinable()) stop_and_join();
    }

    std::optional<Sender<SyncCommand>> commands;
    // Optional so that a test can destroy the receiving end while the worker is still running.
    std::optional<Receiver<std::string>> messages;
    std::thread worker;
    std::mutex mutex;
    std::vector<std::optional<std::string>> paths;

private:
    std::optional<Receiver<SyncCommand>> m_worker_commands;
    std::optional<Sender<std::string>> m_worker_messages;
};

// All four commands are in the channel before the thread exists, so the exact output can be
// compared. Stop is the last of them, so a plain join is enough. Had Stop overtaken the others,
// their lines would be missing.
TEST_F(WorkerFixture, HandlesQueuedCommandsInOrderBeforeItsFirstSleep) {
    send(SyncCommand{SyncCommand::SetPath{"/c/config.toml"}});
    send(SyncCommand{SyncCommand::SetPath{std::nullopt}});
    send(SyncCommand{SyncCommand::SetInterval{300}});
    send(SyncCommand{SyncCommand::Stop{}});
    testing::internal::CaptureStdout();
    start();
    worker.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Iniciant thread de sincronitzacio en segon pla... Fet!\n"
              "Path de sincronitzacio configurat a /c/config.toml.\n"
              "Path de sincronitzacio eliminat.\n"
              "Interval de sincronitzacio periodica configurat a 300 segons.\n"
              "Thread de sincronitzacio en segon pla aturat.\n");
    EXPECT_EQ(runs(), 0u);
}

TEST_F(WorkerFixture, SynchronisesWhenThePeriodHasRunOutAndSendsTheReport) {
    testing::internal::CaptureStdout();
    start();
    send(SyncCommand{SyncCommand::SetPath{"/c/config.toml"}});
    send(SyncCommand{SyncCommand::SetInterval{1}});
    // Two reports show that the period starts again after a run instead of firing once.
    const auto first = wait_for_message();
    const auto second = wait_for_message();
    stop_and_join();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(first, "informe 1");
    EXPECT_EQ(second, "informe 2");
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(paths.size(), 2u);
        EXPECT_EQ(paths[0], "/c/config.toml");
    }
    // The progress line shows elapsed seconds over the period, here 0 of 1.
    EXPECT_NE(out.find("TS: 0/1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Sincronitzacio periodica completada:\ninforme 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Thread de sincronitzacio en segon pla aturat.\n"), std::string::npos);
}

TEST_F(WorkerFixture, PeriodZeroOnlyIdlesUntilStopped) {
    testing::internal::CaptureStdout();
    start();
    send(SyncCommand{SyncCommand::SetInterval{0}});
    // Five ticks, 50 ms, let the worker take the command and go round its idle branch.
    std::this_thread::sleep_for(SHORT_TICK * 5);
    stop_and_join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TS: interval a 0, dormim una mica\n"), std::string::npos);
    // No progress line may appear: with period 0 the elapsed time is not compared with anything.
    EXPECT_EQ(out.find("TS: 0/"), std::string::npos);
    EXPECT_EQ(runs(), 0u);
    EXPECT_FALSE(messages->try_recv().has_value());
}

TEST_F(WorkerFixture, ANewPeriodKeepsTheClockAndAGoneWindowDoesNotStopIt) {
    testing::internal::CaptureStdout();
    start();
    send(SyncCommand{SyncCommand::SetInterval{3600}});
    // Just over one second, so the elapsed time already exceeds the period of 1 set next, while
    // still far below 3600.
    std::this_thread::sleep_for(1100ms);
    // Shortening the period below the time already elapsed runs at the next look.
    send(SyncCommand{SyncCommand::SetInterval{1}});
    ASSERT_EQ(wait_for_message(), "informe 1");
    // Reports to a window whose receiving end is gone are dropped; the worker goes on.
    messages.reset();
    // With the receiver destroyed, the recorded calls are the one sign left that the worker goes
    // on, so this polls runs() instead of waiting for a message.
    const auto deadline = std::chrono::steady_clock::now() + GIVE_UP_AFTER;
    while (runs() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(SHORT_TICK);
    EXPECT_GE(runs(), 2u);
    stop_and_join();
    testing::internal::GetCapturedStdout();
}

// While the period is not 0 the worker watches the game folders: a folder
// that changed and then stayed quiet is synchronised on its own, at once.
TEST_F(WorkerFixture, AChangedGameFolderIsSynchronisedOnItsOwn) {
    // The folder and `games` must outlive the worker, which uses both. The checks after start()
    // are EXPECTs, which do not leave the test, so stop_and_join() is reached before these locals
    // are destroyed.
    test::TempDir dir;
    std::filesystem::create_directories(dir / "Joc");
    const std::string config = (dir / "config.toml").string();
    RovakConfig contents;
    contents.videojocs_habilitats.list = {{"Joc", (dir / "Joc").string(), {}}};
    ASSERT_TRUE(write_config(contents, config).ok());
    std::vector<std::string> games;
    testing::internal::CaptureStdout();
    start([&](SyncWorkerSettings& settings) {
        // A copy of the command sender: the worker holds a way to send to its own channel, while
        // the test keeps its own.
        settings.self = *commands;
        settings.watch_quiet = 100ms;
        settings.sincronitzar_joc = [this, &games, config](std::optional<std::string> path,
                                                           const std::string& nom) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(path, config);
            games.push_back(nom);
            return "informe de " + nom;
        };
    });
    send(SyncCommand{SyncCommand::SetPath{config}});
    // An hour is not 0, so watching is on, yet it is too long for a periodic run to happen during
    // the test. A report can then come from the folder change alone.
    send(SyncCommand{SyncCommand::SetInterval{3600}});
    // The watches start on the worker's thread; a change counts from then on.
    std::optional<std::string> message;
    // A write made before the watch exists would go unnoticed, so the file is written again with
    // new content up to 20 times, about 10 seconds in all. The 500 ms between writes is longer
    // than the 100 ms of watch_quiet, which leaves the folder time to settle.
    for (int i = 0; i < 20 && !message; ++i) {
        test::write_file(dir / "Joc/slot.sav", "v" + std::to_string(i));
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        while (!message && std::chrono::steady_clock::now() < deadline) {
            message = messages->try_recv();
            std::this_thread::sleep_for(SHORT_TICK);
        }
    }
    EXPECT_EQ(message, "informe de Joc");

    // Period 0: no watching any more.
    send(SyncCommand{SyncCommand::SetInterval{0}});
    // Gives the worker time to take the command. Clearing `games` afterwards drops runs caused by
    // the earlier writes, so what is recorded from here on belongs to the write below.
    std::this_thread::sleep_for(SHORT_TICK * 10);
    {
        std::lock_guard lock(mutex);
        games.clear();
    }
    test::write_file(dir / "Joc/slot.sav", "after");
    // Five times the quiet period: a watch still active would have reported by now.
    std::this_thread::sleep_for(500ms);
    stop_and_join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(games.empty());
    EXPECT_NE(out.find("Sincronitzacio per canvis a Joc:\ninforme de Joc\n"), std::string::npos) << out;
    // The change went through sincronitzar_joc; the routine for a full synchronisation was not
    // called.
    EXPECT_EQ(runs(), 0u);
}

}  // namespace
}  // namespace rovak::gui
