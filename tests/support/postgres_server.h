#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace rovak::test {

// A PostgreSQL server of the test's own, from the distribution's packages: initdb and pg_ctl in
// a temporary folder, listening on 127.0.0.1 on a free port, stopped and removed when dropped.
// Under root it runs as the `postgres` user, since PostgreSQL refuses to run as root.
class PostgresServer {
public:
    // Nothing when the PostgreSQL programs are not installed: tests that need them then skip.
    static std::unique_ptr<PostgresServer> start();
    // One server for every test of this process, started at first use; nullptr as above.
    static PostgresServer* shared();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // A new empty database on this server, as the URI that `--db` takes.
    std::string fresh_database();
    // Runs SQL on a database of this server; throws when it fails.
    void sql(const std::string& uri, const std::string& statement) const;

    // Stops the server and starts it again on the same port, as a database restart or
    // failover looks to its clients.
    void stop();
    void restart();

    int port() const { return m_port; }
    // Where this server's programs are (pg_dump, pg_restore, psql), of its own version.
    const std::filesystem::path& bin() const { return m_bin; }

private:
    PostgresServer(std::filesystem::path bin, int port);
    void pg_ctl(const std::string& action) const;

    TempDir m_dir;
    std::filesystem::path m_bin;
    int m_port;
    int m_databases = 0;
    bool m_running = false;
};

}  // namespace rovak::test
