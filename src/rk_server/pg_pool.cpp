/*
 * Lends database connections to threads under one mutex. take reuses an idle connection or opens
 * one while fewer than the limit are open, and the Lease's destructor hands it back through
 * give_back. m_open counts idle, lent and still-opening connections alike.
 */
#include "rk_server/pg_pool.h"

namespace rovak::server {

PgPool::PgPool(std::string uri, std::string shown, std::size_t limit)
    : m_uri(std::move(uri)), m_shown(std::move(shown)), m_limit(limit) {}

Result<PgPool::Lease> PgPool::take() {
    std::unique_lock lock(m_mutex);
    m_returned.wait(lock, [&] { return m_closed || !m_idle.empty() || m_open < m_limit; });
    if (m_closed) return make_error("Error de la base de dades: ja s'ha tancat.");
    if (!m_idle.empty()) {
        auto conn = std::move(m_idle.back());
        m_idle.pop_back();
        return Lease(*this, std::move(conn));
    }
    // Opening takes a round trip or a timeout: other threads go on meanwhile.
    ++m_open;
    lock.unlock();
    auto opened = PgConnection::connect(m_uri, m_shown);
    if (!opened) {
        // Frees the slot reserved before connecting and wakes one waiter, which may now try to
        // open a connection itself.
        lock.lock();
        --m_open;
        m_returned.notify_one();
        return opened.take_error();
    }
    return Lease(*this, std::move(*opened));
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
    std::lock_guard lock(m_mutex);
    if (m_closed || conn->broken()) {
        conn.reset();
        --m_open;
    } else {
        m_idle.push_back(std::move(conn));
    }
    m_returned.notify_one();
}

void PgPool::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_open -= m_idle.size();
    m_idle.clear();
    m_returned.notify_all();
}

}  // namespace rovak::server
