#include "support/postgres_server.h"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/subprocess.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

// Where Debian's packages put each major version's programs; the newest wins.
fs::path find_bin_dir() {
    const fs::path root = "/usr/lib/postgresql";
    std::error_code ec;
    fs::path best;
    int best_version = -1;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const fs::path bin = entry.path() / "bin";
        if (!fs::exists(bin / "initdb", ec) || !fs::exists(bin / "pg_ctl", ec)) continue;
        int version = std::atoi(entry.path().filename().c_str());
        if (version > best_version) {
            best_version = version;
            best = bin;
        }
    }
    return best;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error("no free port for PostgreSQL");
    close(fd);
    return ntohs(addr.sin_port);
}

// The server's own programs run as `postgres` when we are root.
std::vector<std::string> as_server_user(std::vector<std::string> argv) {
    if (geteuid() != 0) return argv;
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return argv;
}

void must_run(const std::vector<std::string>& argv, const std::string& what) {
    RunResult result = run(argv);
    if (result.exit_code != 0) throw std::runtime_error(what + " failed: " + result.out + result.err);
}

// initdb's arguments besides the folder: a throwaway cluster trusting the loopback, no fsync.
const std::vector<std::string> kInitdbOptions = {"-U", "postgres", "-A",         "trust",
                                                 "-E", "UTF8",     "--locale=C", "--no-sync"};

// The user the server's programs run as: `postgres` under root, otherwise ourselves.
passwd* server_user() {
    passwd* user = getpwuid(geteuid());
    if (geteuid() == 0) user = getpwnam("postgres");
    if (user == nullptr) throw std::runtime_error("PostgreSQL is installed but there is no postgres user");
    return user;
}

void give_to_server_user(const fs::path& folder) {
    if (geteuid() != 0) return;
    passwd* user = server_user();
    if (chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0)
        throw std::runtime_error("cannot hand " + folder.string() + " to postgres");
}

// A cluster another user put in the shared temporary folder is never started.
bool made_by_server_user(const fs::path& folder) {
    struct stat status {};
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == server_user()->pw_uid && (status.st_mode & 077) == 0;
}

void initdb(const fs::path& bin, const fs::path& data) {
    std::vector<std::string> argv = {(bin / "initdb").string(), "-D", data.string()};
    argv.insert(argv.end(), kInitdbOptions.begin(), kInitdbOptions.end());
    must_run(as_server_user(argv), "initdb");
}

// initdb takes seconds and each test process starts a server of its own, so the cluster it
// writes is made once, beside the temporary folders, and every server starts on a copy of it.
// Its name holds the PostgreSQL version, the user and initdb's arguments, so that a cluster
// made otherwise is never taken. Empty when it cannot be made: the caller runs initdb itself.
fs::path cluster_template(const fs::path& bin) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the arguments
    for (const std::string& option : kInitdbOptions)
        for (char c : option + '\0') hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    const fs::path root = fs::temp_directory_path();
    const fs::path folder = root / ("rovak-test-postgres-" + bin.parent_path().filename().string() + "-" +
                                    std::to_string(geteuid()) + "-" + std::to_string(hash % 1000000007));
    std::error_code ec;
    // The folder gets its name only once initdb has finished, by a rename: a half-made cluster
    // never has that name.
    const auto made = [&] {
        return made_by_server_user(folder) && fs::exists(folder / "data" / "PG_VERSION", ec);
    };
    if (made()) return folder / "data";
    try {
        TempDir staging(root);
        give_to_server_user(staging.path());
        initdb(bin, staging / "data");
        // Another test process may have made it meanwhile; then theirs is kept.
        fs::rename(staging.path(), folder, ec);
    } catch (const std::exception&) {
        return {};
    }
    return made() ? folder / "data" : fs::path();
}

}  // namespace

std::unique_ptr<PostgresServer> PostgresServer::start() {
    fs::path bin = find_bin_dir();
    if (bin.empty()) return nullptr;
    std::unique_ptr<PostgresServer> server(new PostgresServer(bin, free_port()));
    give_to_server_user(server->m_dir.path());
    const fs::path data = server->m_dir / "data";
    const fs::path made = cluster_template(bin);
    if (made.empty() || run(as_server_user({"/bin/cp", "-a", made.string(), data.string()})).exit_code != 0) {
        std::error_code ec;
        fs::remove_all(data, ec);
        initdb(bin, data);
    }
    server->restart();
    return server;
}

PostgresServer* PostgresServer::shared() {
    static std::unique_ptr<PostgresServer> server = start();
    return server.get();
}

PostgresServer::PostgresServer(fs::path bin, int port) : m_bin(std::move(bin)), m_port(port) {}

PostgresServer::~PostgresServer() {
    if (m_running) pg_ctl("stop");
}

void PostgresServer::pg_ctl(const std::string& action) const {
    const std::string options =
        "-p " + std::to_string(m_port) + " -k " + m_dir.str() + " -c listen_addresses=127.0.0.1 -c fsync=off";
    std::vector<std::string> argv = {(m_bin / "pg_ctl").string(),
                                     "-D",
                                     (m_dir / "data").string(),
                                     "-l",
                                     (m_dir / "server.log").string(),
                                     "-w",
                                     "-t",
                                     "60"};
    if (action == "stop")
        argv.insert(argv.end(), {"-m", "fast", "stop"});
    else
        argv.insert(argv.end(), {"-o", options, "start"});
    RunResult result = run(as_server_user(argv));
    if (result.exit_code != 0)
        throw std::runtime_error("pg_ctl " + action + " failed: " + result.out + result.err +
                                 read_file(m_dir / "server.log"));
}

void PostgresServer::stop() {
    pg_ctl("stop");
    m_running = false;
}

void PostgresServer::restart() {
    pg_ctl("start");
    m_running = true;
}

std::string PostgresServer::fresh_database() {
    const std::string name = "rovak_" + std::to_string(++m_databases);
    must_run({(m_bin / "createdb").string(), "-h", "127.0.0.1", "-p", std::to_string(m_port), "-U",
              "postgres", name},
             "createdb");
    return "postgresql://postgres@127.0.0.1:" + std::to_string(m_port) + "/" + name;
}

void PostgresServer::sql(const std::string& uri, const std::string& statement) const {
    must_run({(m_bin / "psql").string(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", uri, "-c", statement},
             "psql");
}

}  // namespace rovak::test
