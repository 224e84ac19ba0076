#include "cli/forwarding_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"

namespace rovak::cli {
namespace {

constexpr std::array FORWARDED = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

volatile sig_atomic_t g_child = 0;

void forward(int sig, siginfo_t* info, void*) {
    // The terminal sends its signals to the whole foreground group, the child included.
    if (info != nullptr && info->si_code == SI_KERNEL) return;
    const pid_t child = g_child;
    if (child > 0) ::kill(child, sig);
}

sigset_t forwarded_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : FORWARDED) sigaddset(&set, sig);
    return set;
}

// The handlers are in place only while the child lives; afterwards the
// signals have their usual effect on this process again.
class Forwarding {
public:
    Forwarding() {
        struct sigaction action {};
        action.sa_sigaction = forward;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < FORWARDED.size(); ++i) ::sigaction(FORWARDED[i], &action, &m_old[i]);
    }
    ~Forwarding() {
        g_child = 0;
        restore();
    }
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;

    // The child starts with what this process had before (a signal ignored
    // by whoever started Rovak stays ignored by the game).
    void restore() const {
        for (std::size_t i = 0; i < FORWARDED.size(); ++i) ::sigaction(FORWARDED[i], &m_old[i], nullptr);
    }

private:
    std::array<struct sigaction, FORWARDED.size()> m_old{};
};

// Between fork and exec only async-signal-safe calls: everything the child
// needs is prepared before the fork.
struct Prepared {
    std::vector<char*> argv;
    std::string failure_prefix;
};

[[noreturn]] void exec_child(const Prepared& prepared, const Forwarding& forwarding,
                             const sigset_t& old_mask) {
    forwarding.restore();
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::execvp(prepared.argv[0], prepared.argv.data());
    const int error = errno;
    const char* reason = std::strerror(error);
    (void)!::write(STDERR_FILENO, prepared.failure_prefix.data(), prepared.failure_prefix.size());
    (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(error == ENOENT ? 127 : 126);
}

}  // namespace

int run_forwarding_signals(const std::vector<std::string>& command) {
    if (command.empty()) return 127;
    Prepared prepared;
    for (const std::string& arg : command) prepared.argv.push_back(const_cast<char*>(arg.c_str()));
    prepared.argv.push_back(nullptr);
    prepared.failure_prefix = fill(tr("rovak: no s'ha pogut executar {}: "), {command[0]});
    std::fflush(nullptr);

    // Blocked from before the fork until the child's id is known, so that a
    // signal in between is forwarded instead of lost.
    const sigset_t set = forwarded_set();
    sigset_t old_mask;
    ::sigprocmask(SIG_BLOCK, &set, &old_mask);
    Forwarding forwarding;
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(prepared, forwarding, old_mask);
    if (pid < 0) {
        const int error = errno;
        ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        std::fprintf(stderr, "%s%s\n", prepared.failure_prefix.c_str(), std::strerror(error));
        return 126;
    }
    g_child = pid;
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 126;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace rovak::cli
