/*
 * Holds an exclusive flock on a file beside the configuration for as long as the returned object
 * lives. Both public ways in share one path: a try that does not block, then, only if the lock is
 * taken, the callback and a blocking wait. The open descriptor is what is owned, with -1 meaning
 * that nothing is held.
 */
#include "rovak/sync_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/durable_file.h"
#include "base/text.h"

namespace rovak {

std::string text_esperant_sincronitzacio() {
    return tr("Hi ha una altra sincronització en marxa amb aquesta configuració: s'espera que acabi.");
}

Result<SyncLock> SyncLock::acquire(const std::string& config_path, const std::function<void()>& en_esperar) {
    return acquire_path(lock_path(config_path), en_esperar);
}

Result<SyncLock> SyncLock::acquire_edit(const std::string& config_path) {
    return acquire_path(edit_lock_path(config_path));
}

Result<SyncLock> SyncLock::acquire_path(const std::string& path, const std::function<void()>& en_esperar) {
    // The file is never removed: removing a lock file lets two holders lock two different files.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return system_error(tr("No s'ha pogut obrir el fitxer de bloqueig"), path);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SyncLock(fd, false);
    if (errno != EWOULDBLOCK) {
        // The error is built before close(), which may change errno.
        Error error = system_error(tr("No s'ha pogut bloquejar"), path);
        ::close(fd);
        return error;
    }
    if (en_esperar) en_esperar();
    while (::flock(fd, LOCK_EX) != 0) {
        // A signal can interrupt the wait; asking again here does not repeat `en_esperar`.
        if (errno == EINTR) continue;
        Error error = system_error(tr("No s'ha pogut bloquejar"), path);
        ::close(fd);
        return error;
    }
    return SyncLock(fd, true);
}

SyncLock::SyncLock(SyncLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_waited(other.m_waited) {}

SyncLock& SyncLock::operator=(SyncLock&& other) noexcept {
    // Moving onto itself would otherwise close the descriptor and lose the lock.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        // The -1 left behind keeps the other's destructor from closing this descriptor.
        m_fd = std::exchange(other.m_fd, -1);
        m_waited = other.m_waited;
    }
    return *this;
}

// Closing the only descriptor of the open file releases the lock.
SyncLock::~SyncLock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace rovak
