/*
 * Runs a dbus-daemon on a socket in a temporary folder, joins it as a client and takes the name
 * org.freedesktop.Notifications, so that Notify calls sent on that bus arrive at this connection.
 * The constructor does all of this before it returns, and throws if the bus cannot be joined or
 * the name is not granted. After that, received() pumps the connection and turns each readable
 * Notify call into an entry of m_received, which is kept between calls.
 */
#include "notification_bus.h"

#include <dbus/dbus.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace rovak::test {

struct NotificationBus::Connection {
    DBusConnection* conn = nullptr;
    // libdbus wants a private connection closed before its last reference is dropped. The pointer
    // is null when an attempt to open failed.
    ~Connection() {
        if (conn != nullptr) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
    }
};

NotificationBus::NotificationBus() {
    const std::string socket = (m_dir / "bus").string();
    m_address = "unix:path=" + socket;
    m_daemon.emplace(
        Child::spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + m_address}));
    // The socket's file appears when the daemon binds it, a moment before it
    // listens: until then a connection is refused, so it is tried again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    DBusError error;
    dbus_error_init(&error);
    m_connection = std::make_unique<Connection>();
    while (true) {
        if (std::filesystem::exists(socket)) {
            m_connection->conn = dbus_connection_open_private(m_address.c_str(), &error);
            if (m_connection->conn != nullptr && dbus_bus_register(m_connection->conn, &error)) break;
            // The same error is handed to the next attempt, and libdbus requires it to be unset on
            // entry.
            dbus_error_free(&error);
            // Replacing the holder closes a connection that opened but could not register.
            m_connection = std::make_unique<Connection>();
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("cannot join the test's bus");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // With this off, losing the bus does not end the whole test process through _exit().
    dbus_connection_set_exit_on_disconnect(m_connection->conn, FALSE);
    // Without queueing, a name already taken is reported at once, and any reply but primary owner
    // counts as failure.
    const int owner = dbus_bus_request_name(m_connection->conn, "org.freedesktop.Notifications",
                                            DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (owner != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_error_free(&error);
        throw std::runtime_error("cannot own the notification service");
    }
}

// Defaulted here because unique_ptr needs the complete Connection to delete it. Members go in
// reverse order, so the connection closes before the daemon's Child and the folder are destroyed.
NotificationBus::~NotificationBus() = default;

std::vector<Notification> NotificationBus::received(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // Blocks for at most 50 ms, so that the deadline is looked at again on a silent bus.
        dbus_connection_read_write(m_connection->conn, 50);
        while (DBusMessage* msg = dbus_connection_pop_message(m_connection->conn)) {
            if (dbus_message_is_method_call(msg, "org.freedesktop.Notifications", "Notify")) {
                const char* app = nullptr;
                dbus_uint32_t replaces = 0;
                const char* icon = nullptr;
                const char* summary = nullptr;
                const char* body = nullptr;
                DBusError error;
                dbus_error_init(&error);
                // Only the leading arguments of Notify are read; libdbus ignores those that
                // follow.
                if (dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &app, DBUS_TYPE_UINT32, &replaces,
                                          DBUS_TYPE_STRING, &icon, DBUS_TYPE_STRING, &summary,
                                          DBUS_TYPE_STRING, &body, DBUS_TYPE_INVALID)) {
                    // The strings belong to the message, so they are copied before it is released.
                    m_received.push_back({summary, body});
                }
                dbus_error_free(&error);
            }
            dbus_message_unref(msg);
        }
        // Checked once the queue is drained, so notifications that arrived together are returned
        // together.
        if (!m_received.empty()) break;
    }
    return m_received;
}

}  // namespace rovak::test
