#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace rovak::server {

// Copies a SQLite database's write-ahead log back into the database on a thread of its own,
// with a connection of its own. Left to SQLite, that copy and the flush of the database file
// run inside the commit that fills the log, so that the upload which happens to cross the
// mark waits for work that no answer depends on: the commit is already on stable storage in
// the log.
class WalCheckpointer {
public:
    // Takes over `owner`'s automatic checkpoints. Nothing (and `owner` goes on checkpointing
    // on commit, as before) when no second connection or thread is to be had.
    static std::unique_ptr<WalCheckpointer> start(sqlite3* owner, const std::string& path);
    // Stops the thread and hands the checkpoints back to `owner`, which must still be open.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // SQLite's own mark, in pages of the log.
    static constexpr int WANTED_FROM = 1000;
    // Past this many pages the committing connection copies the log itself, so that a
    // checkpoint that keeps failing in the background never lets the log grow without bound.
    static constexpr int INLINE_FROM = 16 * WANTED_FROM;

private:
    WalCheckpointer(sqlite3* owner, sqlite3* own);
    static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
    void run();

    sqlite3* m_owner;
    sqlite3* m_own;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_wanted = false;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace rovak::server
