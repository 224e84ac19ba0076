#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "rk_gui/platform/single_instance.h"
#include "support/temp_dir.h"

namespace rovak::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto GIVE_UP_AFTER = 5s;

// Names of this test process alone, so parallel runs never meet.
std::string unique_name(const std::string& what) {
    static std::atomic<int> counter{0};
    return "rovak_test_" + std::to_string(::getpid()) + "_" + what + "_" + std::to_string(counter++);
}

// A raw client of the listener, for the connections a well-behaved secondary never makes.
int connect_to(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + GIVE_UP_AFTER;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A listener on a name of its own, counting its activations. The counter is
// shared with the thread, which outlives the test.
struct Listener {
    std::string name = unique_name("socket");
    std::shared_ptr<std::atomic<int>> activations = std::make_shared<std::atomic<int>>(0);

    explicit Listener(std::chrono::milliseconds read_timeout = ACTIVATION_READ_TIMEOUT) {
        auto counter = activations;
        EXPECT_TRUE(start_single_instance_thread([counter] { ++*counter; }, name, read_timeout).ok());
        // The thread binds its socket on its own schedule; wait until it answers.
        EXPECT_TRUE(wait_until([&] {
            const int fd = connect_to(name);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        }));
        EXPECT_TRUE(wait_until([&] { return *activations >= 1; }));
        *activations = 0;
    }

    int count() const { return *activations; }
};

TEST(InstanceLock, OneHolderAtATimeAndFreeAgainWhenReleased) {
    const std::string name = unique_name("lock");
    auto first = InstanceLock::take(name);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->has_value());

    auto second = InstanceLock::take(name);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());

    (*first)->release();
    auto third = InstanceLock::take(name);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->has_value());
}

TEST(InstanceLock, IsReleasedWhenTheHolderEnds) {
    const std::string name = unique_name("lock");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = InstanceLock::take(name);
        // The child ends abruptly while holding the lock, as a crash would.
        ::_exit(lock.ok() && lock->has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto lock = InstanceLock::take(name);
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(lock->has_value());
}

TEST(Activation, TheMessageActivatesAndPrintsItsLine) {
    Listener listener;
    testing::internal::CaptureStdout();
    send_activation(listener.name);
    ASSERT_TRUE(wait_until([&] { return listener.count() == 1; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Instancia principal: activant finestra.\n");
}

TEST(Activation, AnyConnectionActivatesWhateverItSends) {
    Listener listener;
    const int other_text = connect_to(listener.name);
    ASSERT_GE(other_text, 0);
    ASSERT_EQ(::send(other_text, "hola, que tal? molt de text aqui", 32, MSG_NOSIGNAL), 32);
    ::close(other_text);
    const int nothing = connect_to(listener.name);
    ASSERT_GE(nothing, 0);
    ::close(nothing);
    EXPECT_TRUE(wait_until([&] { return listener.count() == 2; }));
}

TEST(Activation, ASilentClientCannotHoldTheListener) {
    Listener listener(100ms);
    const int silent = connect_to(listener.name);
    ASSERT_GE(silent, 0);
    send_activation(listener.name);
    // Both activate while the silent connection is still open.
    EXPECT_TRUE(wait_until([&] { return listener.count() == 2; }));
    ::close(silent);
}

// Runs `as_other_user` in a child process under another user id; its exit status.
// Changing users needs root; the tests that use this are skipped without it.
int run_as_other_user(const std::function<int()>& as_other_user) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
        ::_exit(as_other_user());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(Activation, ConnectionsOfAnotherUserAreIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Listener listener;
    testing::internal::CaptureStdout();
    const int stranger = run_as_other_user([&] {
        const int fd = connect_to(listener.name);
        if (fd < 0) return 1;
        // The listener may already have closed the connection: the send may fail.
        (void)::send(fd, "activate", 8, MSG_NOSIGNAL);
        // Wait until the listener has dealt with the connection and closed it.
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        ::close(fd);
        return 0;
    });
    ASSERT_EQ(stranger, 0) << testing::internal::GetCapturedStdout();
    // The listener goes on, and this user's own activation still works.
    send_activation(listener.name);
    ASSERT_TRUE(wait_until([&] { return listener.count() >= 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(listener.count(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Instancia principal: activant finestra.\n");
}

TEST(InstanceLock, EachUserHasNamesOfTheirOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::setenv("ROVAK_INSTANCE_NAME", unique_name("users").c_str(), 1), 0);
    const InstanceNames mine = instance_names();
    EXPECT_NE(mine.lock, mine.socket);
    EXPECT_NE(mine.lock.find(std::to_string(::geteuid())), std::string::npos);
    auto lock = InstanceLock::take(mine.lock);
    ASSERT_TRUE(lock.ok() && lock->has_value());
    // While this user's window holds its lock, another user's start is a primary too.
    const int other = run_as_other_user([] {
        const InstanceNames theirs = instance_names();
        auto their_lock = InstanceLock::take(theirs.lock);
        return their_lock.ok() && their_lock->has_value() ? 0 : 1;
    });
    ::unsetenv("ROVAK_INSTANCE_NAME");
    EXPECT_EQ(other, 0);
}

// Another user once held a user's instance names in the shared namespace and so kept their
// window from opening. In the user's runtime folder nobody else can take them.
TEST(InstanceLock, AnotherUserCannotSquatTheNamesInTheRuntimeFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TempDir runtime;
    ::chmod(runtime.str().c_str(), 0700);
    const std::string base = unique_name("squat");
    ASSERT_EQ(::setenv("ROVAK_INSTANCE_NAME", base.c_str(), 1), 0);
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1), 0);
    const InstanceNames names = instance_names();
    EXPECT_EQ(names.lock.rfind(runtime.str() + "/", 0), 0u) << names.lock;
    EXPECT_EQ(names.socket.rfind(runtime.str() + "/", 0), 0u) << names.socket;

    // The squatter takes every name it can reach: the ones this user had in the shared
    // namespace and, if it could, the ones in the runtime folder.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string uid = std::to_string(::geteuid());
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        ::close(ready[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(100);
        auto old_lock = InstanceLock::take(base + "_" + uid);
        auto old_socket = InstanceLock::take(base + "_socket_" + uid);
        auto new_lock = InstanceLock::take(names.lock);
        const char held = old_lock.ok() && old_lock->has_value() && old_socket.ok() &&
                                  old_socket->has_value() && !(new_lock.ok() && new_lock->has_value())
                              ? 'y'
                              : 'n';
        (void)::write(ready[1], &held, 1);
        // Holds on until the test is done with the names.
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');

    auto lock = InstanceLock::take(names.lock);
    ASSERT_TRUE(lock.ok()) << lock.error().message;
    EXPECT_TRUE(lock->has_value());
    auto activations = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(start_single_instance_thread([activations] { ++*activations; }, names.socket).ok());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(wait_until([&] {
        send_activation(names.socket);
        return *activations >= 1;
    }));
    testing::internal::GetCapturedStdout();
    // A second start of this user's is a secondary.
    auto second = InstanceLock::take(names.lock);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());

    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    ::unsetenv("ROVAK_INSTANCE_NAME");
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(Activation, WithoutAPrimaryTheSecondaryEndsSilently) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    send_activation(unique_name("ningu"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace rovak::gui
