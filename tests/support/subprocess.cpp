/*
 * Starts programs with fork and execve, in two ways that share the same environment building and
 * status decoding. run() feeds the child's input and collects both outputs through pipes in one
 * poll loop, then reaps it. Child::spawn sends the outputs to files and returns at once, leaving a
 * handle that owns the pid. That handle stores the exit status as soon as the process is reaped,
 * and a stored status stops further signals and waits on that pid.
 */
#include "support/subprocess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace rovak::test {
namespace {

// The order decides who wins: inherited variables first, then the language ones are dropped, then
// the test's own are applied, so a test that sets LANG still gets it. Splitting at the first '='
// keeps later ones in the value: "A=b=c" gives A the value "b=c".
std::vector<std::string> build_env(const RunOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The tests compare the programs' own (Catalan) texts: a child never takes
    // the language of the shell that runs the tests, only one a test sets.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) vars.erase(name);
    for (const auto& [name, value] : options.env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used.
// execve needs the closing null to find the end of the list.
std::vector<char*> as_argv(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL, signal 9, gives 137, as a shell reports it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Runs in the child after fork: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(std::vector<std::string> argv, std::vector<std::string> env,
                             const RunOptions& options) {
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice. Code 126 stands for a working folder that cannot be
    // entered, 127 for a program that cannot be executed.
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    auto args = as_argv(argv);
    auto envp = as_argv(env);
    // execve does not search PATH, so the first argument has to be a path to the program.
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; one holding a
    // write end would delay the end of file that run() waits for. The copies dup2 makes on 0, 1
    // and 2 do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    auto env = build_env(options);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        exec_child(argv, env, options);
    }
    // The parent must drop the child's ends: with its own copy of a write end open, read would
    // never report end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    // Writing to a child that has closed its input must give an error and not kill the test
    // process. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    RunResult result;
    bool out_open = true, err_open = true;
    char buffer[65536];
    // Both outputs are watched together, since a child blocked on one full pipe would never finish
    // the other. poll skips negative descriptors, which is how a finished stream drops out.
    while (out_open || err_open) {
        pollfd fds[3] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                         {err_open ? err_pipe[0] : -1, POLLIN, 0},
                         {in_fd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                (i == 0 ? out_open : err_open) = false;
        }
        if (in_fd >= 0 && fds[2].revents != 0) {
            ssize_t n = write(in_fd, options.input.data() + written, options.input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // An error such as EPIPE means the child takes no more input; counting it all as
            // written makes the check below close the pipe.
            if (n < 0 && errno != EINTR) written = options.input.size();
            if (written >= options.input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    // The child may close its outputs before taking all its input. Closing here, before waitpid,
    // lets it see the end of its input.
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = decode_status(status);
    return result;
}

// options.input is not used here: the child reads from /dev/null. The files are opened before the
// fork, so a bad path throws in the caller.
Child Child::spawn(const std::vector<std::string>& argv, const RunOptions& options,
                   const std::string& stdout_path, const std::string& stderr_path) {
    auto env = build_env(options);
    int out_fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open child output");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        exec_child(argv, env, options);
    }
    close(out_fd);
    close(err_fd);
    close(null_fd);
    return Child(pid);
}

Child::Child(Child&& other) noexcept : m_pid(other.m_pid), m_status(other.m_status) {
    // Without this, the moved-from object's destructor would kill the process now owned by the new
    // one.
    other.m_pid = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        this->~Child();
        m_pid = other.m_pid;
        m_status = other.m_status;
        other.m_pid = -1;
    }
    return *this;
}

Child::~Child() {
    // Once reaped, a pid can be given to an unrelated process, so a stored status rules out the
    // kill.
    if (m_pid > 0 && !m_status) {
        kill(m_pid, SIGKILL);
        wait();
    }
}

bool Child::running() {
    if (m_pid <= 0 || m_status) return false;
    int status = 0;
    // WNOHANG returns 0 while the child lives. Otherwise this call reaps it, and the status must
    // be kept here because waitpid gives it only once.
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_status = decode_status(status);
        return false;
    }
    return true;
}

void Child::signal(int sig) {
    if (m_pid > 0 && !m_status) kill(m_pid, sig);
}

// Can be called again after the end, returning the stored status; a moved-from object gives -1.
int Child::wait() {
    if (m_status) return *m_status;
    if (m_pid <= 0) return -1;
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    m_status = decode_status(status);
    return *m_status;
}

RunResult run_rovak_at_home(const std::string& home, std::vector<std::string> args) {
    args.insert(args.begin(), ROVAK_CLI_BIN);
    RunOptions options;
    // XDG_CONFIG_HOME is set as well as HOME, so a value inherited from the user's session cannot
    // lead to their real configuration.
    options.env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/xdg"}};
    options.cwd = home;
    return run(args, options);
}

}  // namespace rovak::test
