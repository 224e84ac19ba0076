#include "rk_gui/platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "rk_gui/progress.h"

namespace rovak::gui {

namespace {

bool is_path(std::string_view name) {
    return name.starts_with('/');
}

// The socket address of `name`: a path, or in the abstract namespace a leading NUL, then the
// name, no terminator.
std::pair<sockaddr_un, socklen_t> socket_address(std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = is_path(name) ? 0 : 1;
    const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1 - offset);
    std::memcpy(address.sun_path + offset, name.data(), length);
    return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + length)};
}

// The user's runtime folder, when it is one that only this user can enter (and short enough
// for a socket's path in it).
std::optional<std::string> runtime_folder() {
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    if (folder == nullptr || folder[0] != '/' || std::strlen(folder) > 64) return std::nullopt;
    struct stat st {};
    if (::stat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return std::nullopt;
    return std::string(folder);
}

int new_stream_socket() {
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

std::string errno_text() {
    return std::strerror(errno);
}

void close_retrying(int fd) {
    // On Linux the descriptor is gone even when close reports EINTR; never retry it.
    ::close(fd);
}

// Whether the process at the other end of a connected local socket runs as
// this process's user, as the kernel recorded it when the connection was made.
bool peer_is_same_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
    return peer.uid == ::geteuid();
}

void handle_connection(int connection, const std::function<void()>& activate,
                       std::chrono::milliseconds read_timeout) {
    // Any user can reach a name in the abstract namespace; only this user's
    // processes may bring the window forward.
    if (!peer_is_same_user(connection)) {
        close_retrying(connection);
        return;
    }
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // What arrives is not examined: any connection of this user activates the window.
    char buffer[16];
    ssize_t received = 0;
    do {
        received = ::recv(connection, buffer, sizeof buffer, 0);
    } while (received < 0 && errno == EINTR);
    print_line("Instancia principal: activant finestra.");
    activate();
    close_retrying(connection);
}

void listen_for_activations(int listener, const std::function<void()>& activate,
                            std::chrono::milliseconds read_timeout) {
    print_line("Instancia principal: IPC listener iniciat.");
    while (true) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR) continue;
            print_error_line("Error IPC: " + errno_text() + ".");
            // Errors such as running out of descriptors repeat at once; a pause keeps
            // the listener from spinning a core while they last.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        handle_connection(connection, activate, read_timeout);
    }
}

void run_listener(const std::string& socket_name, const std::function<void()>& activate,
                  std::chrono::milliseconds read_timeout) {
    const int listener = new_stream_socket();
    if (listener < 0) {
        print_error_line("No es pot crear el socket IPC. " + errno_text());
        return;
    }
    const auto [address, length] = socket_address(socket_name);
    // Only the lock's holder listens: a path left by a primary that ended is stale.
    if (is_path(socket_name)) ::unlink(socket_name.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        print_error_line("No es pot crear el socket IPC. " + errno_text());
        close_retrying(listener);
        return;
    }
    listen_for_activations(listener, activate, read_timeout);
}

}  // namespace

InstanceNames instance_names() {
    const char* override_name = std::getenv("ROVAK_INSTANCE_NAME");
    const std::string base = override_name != nullptr && *override_name != '\0' ? override_name : "rovak";
    if (auto folder = runtime_folder())
        return InstanceNames{*folder + "/" + base + ".lock", *folder + "/" + base + ".socket"};
    const std::string uid = std::to_string(::geteuid());
    return InstanceNames{base + "_" + uid, base + "_socket_" + uid};
}

Result<std::optional<InstanceLock>> InstanceLock::take(std::string_view name) {
    if (is_path(name)) {
        const int fd = ::open(std::string(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return make_error("No es pot crear el bloqueig d'instancia unica: " + errno_text());
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close_retrying(fd);
            if (error == EWOULDBLOCK) return std::optional<InstanceLock>();
            return make_error(std::string("No es pot crear el bloqueig d'instancia unica: ") +
                              std::strerror(error));
        }
        return std::optional<InstanceLock>(InstanceLock(fd));
    }
    const int fd = new_stream_socket();
    if (fd < 0) return make_error("No es pot crear el bloqueig d'instancia unica: " + errno_text());
    const auto [address, length] = socket_address(name);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        close_retrying(fd);
        if (error == EADDRINUSE) return std::optional<InstanceLock>();
        return make_error(std::string("No es pot crear el bloqueig d'instancia unica: ") +
                          std::strerror(error));
    }
    return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    release();
}

void InstanceLock::release() {
    if (m_fd >= 0) close_retrying(std::exchange(m_fd, -1));
}

void send_activation(std::string_view socket_name) {
    const int fd = new_stream_socket();
    if (fd < 0) return;
    const auto [address, length] = socket_address(socket_name);
    // A listener of another user under this name is not our primary.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || !peer_is_same_user(fd)) {
        close_retrying(fd);
        return;
    }
    std::string_view rest = ACTIVATION_MESSAGE;
    while (!rest.empty()) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    close_retrying(fd);
}

Result<void> start_single_instance_thread(std::function<void()> activate, std::string socket_name,
                                          std::chrono::milliseconds read_timeout) {
    try {
        std::thread([activate = std::move(activate), socket_name = std::move(socket_name), read_timeout] {
            run_listener(socket_name, activate, read_timeout);
        }).detach();
    } catch (const std::system_error& e) {
        return make_error(std::string("No es pot iniciar el thread d'instancia unica: ") + e.what());
    }
    return {};
}

}  // namespace rovak::gui
