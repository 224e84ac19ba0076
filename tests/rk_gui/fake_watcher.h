/*
 * Lets a test play the desktop panel for a status item over D-Bus. WatcherStandIn accepts
 * registrations and collects NewStatus signals on its own thread, and the test reads copies of
 * what it gathered under a mutex. click_menu_item() acts as the user, over a connection that
 * connect_bus() opens and disconnect_bus() ends. The libdbus calls that wait for a reply block
 * their thread, so the item has to be served from elsewhere.
 */
#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rovak::test {

// Splits PATH at the colons and looks for the file in each folder. An unset PATH counts as empty
// and gives false; empty entries are skipped. Only existence is checked, not the right to run it.
inline bool dbus_daemon_installed() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "dbus-daemon")) return true;
    }
    return false;
}

// Returns a registered private connection, or nullptr when connecting or registering fails, with
// no connection left open. The caller owns the result and ends it with disconnect_bus().
inline DBusConnection* connect_bus(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &error);
    if (conn == nullptr) return nullptr;
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    if (!dbus_bus_register(conn, &error)) {
        dbus_error_free(&error);
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return nullptr;
    }
    return conn;
}

// Takes nullptr too, so the result of a failed connect_bus() can be passed on unchecked.
inline void disconnect_bus(DBusConnection* conn) {
    if (conn == nullptr) return;
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

// The panel's watcher, as small as it can be: owns its name, takes every
// item that registers and notes which connection sent it, and keeps the
// items' NewStatus signals. A watcher that `looks_first` asks the item for its
// Id before it answers, as some do.
class WatcherStandIn {
public:
    explicit WatcherStandIn(const std::string& address, bool looks_first = false)
        : m_conn(connect_bus(address)), m_looks_first(looks_first) {
        EXPECT_NE(m_conn, nullptr);
        if (m_conn == nullptr) return;
        DBusError error;
        dbus_error_init(&error);
        EXPECT_EQ(dbus_bus_request_name(m_conn, "org.kde.StatusNotifierWatcher", 0, &error),
                  DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
        // The bus passes broadcast signals only to connections with a matching rule, so without
        // this no NewStatus would reach handle(). Passing an error makes the call wait for the
        // daemon, so the rule is in force before the constructor returns.
        dbus_bus_add_match(m_conn, "type='signal',interface='org.kde.StatusNotifierItem'", &error);
        dbus_error_free(&error);
        m_thread = std::thread([this] { serve(); });
    }
    ~WatcherStandIn() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        disconnect_bus(m_conn);
    }

    // `service` is the text the item gave as its argument, while `sender` is the unique name the
    // bus put on the message; the two need not be equal.
    struct Registration {
        std::string service;
        std::string sender;
    };
    std::vector<Registration> registrations() {
        std::lock_guard lock(m_mutex);
        return m_registrations;
    }
    std::vector<std::string> statuses_signalled() {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }
    std::string id_seen() {
        std::lock_guard lock(m_mutex);
        return m_id_seen;
    }

private:
    void serve() {
        while (!m_stop && dbus_connection_read_write(m_conn, 10)) {
            while (DBusMessage* msg = dbus_connection_pop_message(m_conn)) {
                handle(msg);
                dbus_message_unref(msg);
            }
        }
    }

    void handle(DBusMessage* msg) {
        const char* text = nullptr;
        if (dbus_message_is_method_call(msg, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem") &&
            dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
            {
                // Noted before the reply goes out, so an item that has its answer is already in
                // the list. The lock ends with this block because look_at() takes the same mutex,
                // which cannot be locked twice by one thread.
                std::lock_guard lock(m_mutex);
                m_registrations.push_back({text, dbus_message_get_sender(msg)});
            }
            if (m_looks_first) look_at(text);
            DBusMessage* answer = dbus_message_new_method_return(msg);
            dbus_connection_send(m_conn, answer, nullptr);
            dbus_message_unref(answer);
        } else if (dbus_message_is_signal(msg, "org.kde.StatusNotifierItem", "NewStatus") &&
                   dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
            std::lock_guard lock(m_mutex);
            m_statuses.emplace_back(text);
        }
    }

    // Asks while the item is still waiting for its registration to be answered. An item that
    // serves no calls during that wait cannot reply, so its registration is held up for the full
    // 5000 ms and the Id stays unseen.
    void look_at(const char* service) {
        DBusMessage* get = dbus_message_new_method_call(service, "/StatusNotifierItem",
                                                        "org.freedesktop.DBus.Properties", "Get");
        const char* interface = "org.kde.StatusNotifierItem";
        const char* name = "Id";
        dbus_message_append_args(get, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                 DBUS_TYPE_INVALID);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(m_conn, get, 5000, nullptr);
        dbus_message_unref(get);
        // Null stands for a timeout, a lost connection or an error reply; the registration is then
        // answered all the same.
        if (reply == nullptr) return;
        DBusMessageIter iter, variant;
        dbus_message_iter_init(reply, &iter);
        // Get returns its value inside a variant, so the string lies one level down.
        dbus_message_iter_recurse(&iter, &variant);
        const char* id = nullptr;
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&variant, &id);
            std::lock_guard lock(m_mutex);
            m_id_seen = id;
        }
        dbus_message_unref(reply);
    }

    DBusConnection* m_conn;
    bool m_looks_first;
    std::atomic<bool> m_stop = false;
    // Guards the two lists and m_id_seen, which the serving thread writes and the test reads.
    std::mutex m_mutex;
    std::vector<Registration> m_registrations;
    std::vector<std::string> m_statuses;
    std::string m_id_seen;
    std::thread m_thread;
};

// Sends a click on the menu item `id` of the status item that owns `service`;
// true when the item answered it.
inline bool click_menu_item(DBusConnection* conn, const std::string& service, dbus_int32_t id) {
    DBusMessage* message =
        dbus_message_new_method_call(service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event");
    DBusMessageIter args, data;
    // Event takes the item's id, the event's name, a variant with data and a timestamp, in that
    // order. A click has no data, but a variant cannot be empty, so it carries an empty string.
    dbus_message_iter_init_append(message, &args);
    const char* clicked = "clicked";
    const char* empty = "";
    const dbus_uint32_t timestamp = 0;
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &id);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &clicked);
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "s", &data);
    dbus_message_iter_append_basic(&data, DBUS_TYPE_STRING, &empty);
    dbus_message_iter_close_container(&args, &data);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &timestamp);
    // Waits up to 2000 ms. An error reply comes back as null just like silence does, so false
    // covers both a refusal and a missing answer.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, message, 2000, nullptr);
    dbus_message_unref(message);
    if (reply == nullptr) return false;
    const bool answered = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    dbus_message_unref(reply);
    return answered;
}

}  // namespace rovak::test
