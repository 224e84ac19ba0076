#pragma once

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace rovak::test {

// A session bus of our own, so that the test neither needs nor touches the user's.
class PrivateBus {
public:
    PrivateBus() {
        const auto out = m_dir / "address";
        m_daemon.emplace(Child::spawn(
            {"/usr/bin/env", "dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, out.string()));
        for (int i = 0; i < 500 && m_address.empty(); ++i) {
            std::ifstream in(out);
            std::getline(in, m_address);
            if (m_address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::string& address() const { return m_address; }

private:
    TempDir m_dir;
    std::optional<Child> m_daemon;
    std::string m_address;
};

// Owns the portal's name on the bus and answers the appearance setting with
// `scheme`, or never answers when `scheme` is absent.
class FakePortal {
public:
    FakePortal(const std::string& address, std::optional<std::uint32_t> scheme) : m_scheme(scheme) {
        DBusError error;
        dbus_error_init(&error);
        m_conn = dbus_connection_open_private(address.c_str(), &error);
        EXPECT_NE(m_conn, nullptr);
        if (m_conn == nullptr) return;
        dbus_connection_set_exit_on_disconnect(m_conn, FALSE);
        EXPECT_TRUE(dbus_bus_register(m_conn, &error));
        EXPECT_EQ(dbus_bus_request_name(m_conn, "org.freedesktop.portal.Desktop", 0, &error),
                  DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
        dbus_error_free(&error);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakePortal() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_conn != nullptr) {
            dbus_connection_close(m_conn);
            dbus_connection_unref(m_conn);
        }
    }

private:
    void serve() {
        while (!m_stop && dbus_connection_read_write(m_conn, 20)) {
            while (DBusMessage* msg = dbus_connection_pop_message(m_conn)) {
                if (m_scheme && dbus_message_is_method_call(msg, "org.freedesktop.portal.Settings", "Read"))
                    reply(msg);
                dbus_message_unref(msg);
            }
        }
    }

    void reply(DBusMessage* call) {
        DBusMessage* answer = dbus_message_new_method_return(call);
        DBusMessageIter iter, outer, inner;
        dbus_message_iter_init_append(answer, &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "v", &outer);
        dbus_message_iter_open_container(&outer, DBUS_TYPE_VARIANT, "u", &inner);
        const dbus_uint32_t value = *m_scheme;
        dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &value);
        dbus_message_iter_close_container(&outer, &inner);
        dbus_message_iter_close_container(&iter, &outer);
        dbus_connection_send(m_conn, answer, nullptr);
        dbus_connection_flush(m_conn);
        dbus_message_unref(answer);
    }

    DBusConnection* m_conn = nullptr;
    std::optional<std::uint32_t> m_scheme;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

}  // namespace rovak::test
