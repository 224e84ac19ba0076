#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace rovak::test {

struct RunResult {
    int exit_code = -1;  // the exit status, or 128 + signal when killed
    std::string out;
    std::string err;
};

struct RunOptions {
    // Variables set (or, with std::nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> cwd;
    std::string input;  // written to the child's standard input, then closed
};

// Runs a program to completion and captures its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the real `rovak` with `args`, in `home` as its home and working folder;
// its configuration file is then home/xdg/rovak/config.toml.
RunResult run_rovak_at_home(const std::string& home, std::vector<std::string> args);

// A child process left running; killed and reaped when dropped.
class Child {
public:
    static Child spawn(const std::vector<std::string>& argv, const RunOptions& options = {},
                       const std::string& stdout_path = "/dev/null",
                       const std::string& stderr_path = "/dev/null");
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }
    bool running();
    void signal(int sig);
    // Waits for the child to end; the exit status, or 128 + signal.
    int wait();

private:
    explicit Child(pid_t pid) : m_pid(pid) {}
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

}  // namespace rovak::test
