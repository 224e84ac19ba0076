/*
 * Turns the kernel's inotify events into a list of the watches that saw a change. One descriptor
 * serves all the folders added; changes() sleeps in poll(), then drains what is queued, and wait()
 * reduces its answer to yes or no. Moving an instance leaves -1 behind, so that one owner closes
 * the descriptor.
 */
#include "base/inotify.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/durable_file.h"

namespace rovak {
namespace {

// What a save folder's changes look like; a plain read or a change of
// permissions is not a new state of the save.
constexpr std::uint32_t FOLDER_EVENTS = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

Result<Inotify> Inotify::open() {
    // Non-blocking, because changes() reads until EAGAIN; otherwise its last read would hang on an
    // empty queue.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return system_error("No es pot vigilar cap carpeta", "inotify");
    return Inotify(fd);
}

Inotify::Inotify(Inotify&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Inotify& Inotify::operator=(Inotify&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Inotify::~Inotify() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<int> Inotify::add_folder(const std::string& folder) {
    // IN_ONLYDIR makes a path that is not a folder fail. Adding a folder already watched returns
    // the same id.
    int watch = ::inotify_add_watch(m_fd, folder.c_str(), FOLDER_EVENTS | IN_ONLYDIR);
    if (watch < 0) return system_error("No es pot vigilar la carpeta", folder);
    return watch;
}

void Inotify::remove(int watch) {
    // A watch whose folder is gone has already been removed by the kernel.
    (void)::inotify_rm_watch(m_fd, watch);
}

Result<std::vector<int>> Inotify::changes(std::chrono::milliseconds timeout) {
    std::vector<int> watches;
    pollfd pfd{m_fd, POLLIN, 0};
    // A negative timeout would make poll() wait for ever, so it becomes 0; the upper bound keeps
    // the count within an int.
    const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
    int ready = ::poll(&pfd, 1, ms);
    if (ready < 0) {
        // A signal ends the wait early with no changes, so an empty list does not prove that the
        // whole timeout passed.
        if (errno == EINTR) return watches;
        return system_error("No es pot esperar canvis", "inotify");
    }
    if (ready == 0) return watches;

    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
        ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            return system_error("No es poden llegir els canvis", "inotify");
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events vary in length: the name's `len` bytes follow the header. Stepping on before
            // the tests below lets them skip an event without stalling the loop.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // IN_IGNORED only says a watch went away, with its folder.
            if (event->mask & IN_IGNORED) continue;
            const int watch = (event->mask & IN_Q_OVERFLOW) ? -1 : event->wd;
            // Each id is listed once, however many events its folder had.
            if (std::find(watches.begin(), watches.end(), watch) == watches.end()) watches.push_back(watch);
        }
    }
    return watches;
}

Result<bool> Inotify::wait(std::chrono::milliseconds timeout) {
    RK_TRY_ASSIGN(std::vector<int> watches, changes(timeout));
    return !watches.empty();
}

}  // namespace rovak
