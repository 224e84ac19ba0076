#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace rovak::test {

// The port a rovak-server names in its "escoltant a 127.0.0.1:PORT" line of `output`, or 0
// while that line is not complete yet.
int listening_port(const std::string& output);

struct Account {
    std::string usuari;
    std::string contrasenya;
};

// A real rovak-server process on 127.0.0.1 with a port the system chose,
// a fresh database in a temporary folder, and the given accounts.
class ServerProcess {
public:
    static ServerProcess start(const std::vector<Account>& accounts = {{"jugador", "secret"}},
                               const std::vector<std::string>& extra_args = {});
    // The same on a database given as `--db` takes it, such as a PostgreSQL URI.
    static ServerProcess start_on(const std::string& db,
                                  const std::vector<Account>& accounts = {{"jugador", "secret"}},
                                  const std::vector<std::string>& extra_args = {});
    // A second process on the database of `other`, as several servers behind a load balancer.
    static ServerProcess start_sharing(const ServerProcess& other,
                                       const std::vector<std::string>& extra_args = {});
    ServerProcess(ServerProcess&&) noexcept = default;
    ~ServerProcess();

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int port() const { return m_port; }
    const std::string& db_path() const { return m_db_path; }
    const std::string& log_path() const { return m_log_path; }
    Child& child() { return m_child; }

private:
    static ServerProcess start_in(std::unique_ptr<TempDir> dir, const std::string& db,
                                  const std::vector<Account>& accounts,
                                  const std::vector<std::string>& extra_args);
    static ServerProcess serve(std::unique_ptr<TempDir> dir, const std::string& db,
                               const std::vector<std::string>& extra_args);
    ServerProcess(std::unique_ptr<TempDir> dir, Child child, int port, std::string db, std::string log);
    std::unique_ptr<TempDir> m_dir;
    Child m_child;
    int m_port = 0;
    std::string m_db_path;
    std::string m_log_path;
};

}  // namespace rovak::test
