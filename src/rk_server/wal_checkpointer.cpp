#include "rk_server/wal_checkpointer.h"

#include <pthread.h>
#include <sqlite3.h>

#include <csignal>

namespace rovak::server {

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(sqlite3* owner, const std::string& path) {
    sqlite3* own = nullptr;
    if (sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(own, "PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(own);
        return nullptr;
    }
    std::unique_ptr<WalCheckpointer> checkpointer;
    try {
        checkpointer.reset(new WalCheckpointer(owner, own));
    } catch (...) {
        sqlite3_close(own);
        return nullptr;
    }
    sqlite3_wal_hook(owner, &WalCheckpointer::on_commit, checkpointer.get());
    return checkpointer;
}

WalCheckpointer::WalCheckpointer(sqlite3* owner, sqlite3* own) : m_owner(owner), m_own(own) {
    // The thread takes no signal: a process that waits for its signals on a thread of its own
    // must not have them land here, where their default action ends it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

WalCheckpointer::~WalCheckpointer() {
    sqlite3_wal_autocheckpoint(m_owner, WANTED_FROM);
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
    sqlite3_close(m_own);
}

// Runs in the committing thread, after its commit, with its connection still held.
int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
    auto* checkpointer = static_cast<WalCheckpointer*>(self);
    if (pages >= INLINE_FROM) {
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    if (pages >= WANTED_FROM) {
        {
            std::lock_guard lock(checkpointer->m_mutex);
            checkpointer->m_wanted = true;
        }
        checkpointer->m_changed.notify_one();
    }
    return SQLITE_OK;
}

void WalCheckpointer::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_wanted || m_stopping; });
        if (m_stopping) return;
        m_wanted = false;
        lock.unlock();
        // Passive: it waits on no reader or writer and copies what it can; whatever a reader
        // still needs stays in the log for the next one. A failure is retried at the next mark.
        sqlite3_wal_checkpoint_v2(m_own, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
}

}  // namespace rovak::server
