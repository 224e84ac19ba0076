/*
 * Launches real rovak-server processes for tests and hands each one back only once it has reported
 * its port. A start on a fresh or given database first runs `account add` to completion for each
 * account, then spawns the long-lived `serve` command; sharing another server's database goes
 * straight to the spawn and adds no accounts. The port travels through a file: the child's output
 * is redirected into the temporary folder and polled until the listening line is complete.
 */
#include "support/server_process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace rovak::test {
namespace {

// Accounts for tests use a cheap derivation; the real cost is only for real passwords.
constexpr const char* test_iterations = "1000";
// Must match the server's own text to the letter. If that wording changed, listening_port would
// keep returning 0 and each start would fail at start_timeout.
constexpr std::string_view listening_prefix = "rovak-server: escoltant a 127.0.0.1:";
constexpr auto start_timeout = std::chrono::seconds(10);
constexpr auto stop_timeout = std::chrono::seconds(10);

std::string read_if_present(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    return read_file(path);
}

}  // namespace

int listening_port(const std::string& output) {
    auto at = output.find(listening_prefix);
    if (at == std::string::npos) return 0;
    // The file can be read while the server is still writing it: without waiting for the newline,
    // a half-written "4021" of port 40213 would pass as a whole number.
    auto end = output.find('\n', at);
    if (end == std::string::npos) return 0;
    return std::stoi(output.substr(at + listening_prefix.size(), end - at - listening_prefix.size()));
}

ServerProcess ServerProcess::start(const std::vector<Account>& accounts,
                                   const std::vector<std::string>& extra_args) {
    // TempDir can be neither copied nor moved, so it lives on the heap and its ownership passes
    // down to the ServerProcess.
    auto dir = std::make_unique<TempDir>();
    std::string db = (*dir / "rovak-server.db").string();
    return start_in(std::move(dir), db, accounts, extra_args);
}

ServerProcess ServerProcess::start_on(const std::string& db, const std::vector<Account>& accounts,
                                      const std::vector<std::string>& extra_args) {
    return start_in(std::make_unique<TempDir>(), db, accounts, extra_args);
}

ServerProcess ServerProcess::start_in(std::unique_ptr<TempDir> dir, const std::string& db,
                                      const std::vector<Account>& accounts,
                                      const std::vector<std::string>& extra_args) {
    // run() waits for each command to end, so the accounts are stored before this server starts.
    // An empty list goes straight to serve.
    for (const auto& account : accounts) {
        RunOptions options;
        options.input = account.contrasenya + "\n";
        auto added = run({ROVAK_SERVER_BIN, "account", "add", account.usuari, "--db", db,
                          "--pbkdf2-iterations", test_iterations},
                         options);
        if (added.exit_code != 0)
            throw std::runtime_error("rovak-server account add " + account.usuari + " failed: " + added.err);
    }

    return serve(std::move(dir), db, extra_args);
}

ServerProcess ServerProcess::start_sharing(const ServerProcess& other,
                                           const std::vector<std::string>& extra_args) {
    return serve(std::make_unique<TempDir>(), other.db_path(), extra_args);
}

ServerProcess ServerProcess::serve(std::unique_ptr<TempDir> dir, const std::string& db,
                                   const std::vector<std::string>& extra_args) {
    std::string out = (*dir / "server.out").string();
    std::string log = (*dir / "server.log").string();
    // Port 0 lets the kernel pick a free one, so servers running side by side do not collide.
    std::vector<std::string> argv = {ROVAK_SERVER_BIN, "serve", "--listen", "127.0.0.1:0", "--db", db,
                                     "--pbkdf2-iterations", test_iterations,
                                     // Tests refuse logins on purpose, at any pace: no throttle,
                                     // and new logins at once from one address, as many as they like.
                                     "--failed-login-delay-ms", "0", "--new-login-checks", "0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // spawn returns right after the fork, so a program that cannot be executed shows up only as a
    // child that has ended.
    Child child = Child::spawn(argv, {}, out, log);

    auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (true) {
        int port = listening_port(read_if_present(out));
        if (port > 0) return ServerProcess(std::move(dir), std::move(child), port, db, log);
        // When this throws, the local child is destroyed before the dir parameter: the process is
        // gone before its files are removed.
        if (!child.running())
            throw std::runtime_error("rovak-server ended before listening: " + read_if_present(log));
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("rovak-server did not report its port in time: " + read_if_present(log));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// m_dir is declared before m_child, and members are destroyed in reverse order, so the folder
// outlives the process that writes in it.
ServerProcess::ServerProcess(std::unique_ptr<TempDir> dir, Child child, int port, std::string db,
                             std::string log)
    : m_dir(std::move(dir)),
      m_child(std::move(child)),
      m_port(port),
      m_db_path(std::move(db)),
      m_log_path(std::move(log)) {}

ServerProcess::~ServerProcess() {
    // A moved-from object holds a Child without a pid; running() is then false and nothing is
    // signalled.
    if (!m_child.running()) return;
    m_child.signal(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + stop_timeout;
    while (m_child.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A server that ignores SIGTERM must not outlive the test; Child kills and reaps it.
}

}  // namespace rovak::test
