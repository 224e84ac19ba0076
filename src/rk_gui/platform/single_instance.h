#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rovak::gui {

inline constexpr std::string_view ACTIVATION_MESSAGE = "activate";

// Where one user's window can be found. In the user's runtime folder
// ($XDG_RUNTIME_DIR, which only the user can enter) both are paths there, and
// no other user can take them. Without a usable runtime folder they are names
// in the abstract socket namespace, which every user of the machine shares:
// they then carry the user id, so that each user has a window of their own.
struct InstanceNames {
    std::string lock;    // "{runtime}/rovak.lock", or "rovak_{uid}"
    std::string socket;  // "{runtime}/rovak.socket", or "rovak_socket_{uid}"
};

// The names for this process's user. The variable ROVAK_INSTANCE_NAME, when
// set, replaces the leading "rovak", so that tests running the real program
// never meet a window the same user has open on the machine.
InstanceNames instance_names();

// How long the listener waits for a connection's first bytes, so that a
// client that connects and stays silent cannot hold up the next activation.
inline constexpr std::chrono::seconds ACTIVATION_READ_TIMEOUT{3};

// The lock that makes one process the primary instance, which the system
// releases when the process ends, however it ends: for a `name` that is a
// path (it starts with "/"), a lock on that file; otherwise a stream socket
// bound under `name` in the abstract namespace.
class InstanceLock {
public:
    // This process's lock; absent when another process already holds it. A
    // failure is any other problem setting it up.
    static Result<std::optional<InstanceLock>> take(std::string_view name);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    void release();

private:
    explicit InstanceLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Socket names, as for the lock, are paths when they start with "/" and
// abstract names otherwise.
// The secondary's side: connects to the primary and sends "activate", only
// when the listening process belongs to this user. Any failure is silent; the
// caller ends normally either way.
void send_activation(std::string_view socket_name);

// Starts the primary's listener thread (never joined). For every connection
// from a process of this user it calls `activate`, which must be safe to call
// from another thread; connections of other users are closed unanswered.
// Fails only when the thread cannot be started.
Result<void> start_single_instance_thread(std::function<void()> activate, std::string socket_name,
                                          std::chrono::milliseconds read_timeout = ACTIVATION_READ_TIMEOUT);

}  // namespace rovak::gui
