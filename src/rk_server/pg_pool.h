#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rk_server/pg_connection.h"

namespace rovak::server {

// Connections to one database, shared by the server's threads: each call borrows one of its
// own, so requests run their queries side by side. Connections open when first needed, up to
// a limit; one that was lost is dropped and a new one opens in its place.
class PgPool {
public:
    PgPool(std::string uri, std::string shown, std::size_t limit);

    // A borrowed connection, handed back when it goes out of scope.
    class Lease {
    public:
        Lease(PgPool& pool, std::unique_ptr<PgConnection> conn) : m_pool(&pool), m_conn(std::move(conn)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (m_conn) m_pool->give_back(std::move(m_conn));
        }
        PgConnection& operator*() { return *m_conn; }
        PgConnection* operator->() { return m_conn.get(); }

    private:
        PgPool* m_pool;
        std::unique_ptr<PgConnection> m_conn;
    };

    // Waits while every connection is lent; fails once closed or when none can be opened.
    Result<Lease> take();
    // Closes the idle connections and those lent as they come back.
    void close();

private:
    void give_back(std::unique_ptr<PgConnection> conn);

    const std::string m_uri;
    const std::string m_shown;
    const std::size_t m_limit;
    std::mutex m_mutex;
    std::condition_variable m_returned;
    std::vector<std::unique_ptr<PgConnection>> m_idle;
    std::size_t m_open = 0;
    bool m_closed = false;
};

}  // namespace rovak::server
