#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace rovak {

// Serialises the synchronisations that share one configuration file: the
// command line, the window's periodic worker and a click in the window. It is
// an advisory lock (flock) on "<configuration>.lock", released when the
// holder is dropped or its process ends, however it ends. Each holder opens
// its own descriptor, so two threads of one process exclude each other too.
// What a synchronisation that has to wait for another one's lock tells the user.
std::string text_esperant_sincronitzacio();

class SyncLock {
public:
    // Takes the lock, waiting while another synchronisation holds it; `en_esperar`, when given,
    // is called once before that wait (never when the lock is free at once).
    static Result<SyncLock> acquire(const std::string& config_path,
                                    const std::function<void()>& en_esperar = {});
    // The same kind of lock on "<configuration>.edit.lock", held only around one
    // read-modify-write of the configuration file: a synchronisation that keeps its
    // known saves and a game added meanwhile then never undo each other, and nobody
    // waits for a whole synchronisation to edit the list of games.
    static Result<SyncLock> acquire_edit(const std::string& config_path);

    SyncLock(SyncLock&& other) noexcept;
    SyncLock& operator=(SyncLock&& other) noexcept;
    SyncLock(const SyncLock&) = delete;
    SyncLock& operator=(const SyncLock&) = delete;
    ~SyncLock();

    // True when another synchronisation held the lock first: the configuration
    // file has probably changed since it was loaded.
    bool waited() const { return m_waited; }

    static std::string lock_path(const std::string& config_path) { return config_path + ".lock"; }
    static std::string edit_lock_path(const std::string& config_path) { return config_path + ".edit.lock"; }

private:
    static Result<SyncLock> acquire_path(const std::string& path,
                                         const std::function<void()>& en_esperar = {});
    SyncLock(int fd, bool waited) : m_fd(fd), m_waited(waited) {}
    int m_fd = -1;
    bool m_waited = false;
};

}  // namespace rovak
