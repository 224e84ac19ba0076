#pragma once

// Owners of the D-Bus library's handles, for the front ends that talk to the
// desktop. Header only: a user links the library itself.
#include <dbus/dbus.h>

namespace rovak {

// A private bus connection, so that nothing else in the process shares (or closes) it.
struct BusConnection {
    DBusConnection* conn = nullptr;
    explicit BusConnection(DBusConnection* c) : conn(c) {}
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;
    ~BusConnection() {
        if (conn != nullptr) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
    }
};

struct BusMessage {
    DBusMessage* msg = nullptr;
    explicit BusMessage(DBusMessage* m) : msg(m) {}
    BusMessage(const BusMessage&) = delete;
    BusMessage& operator=(const BusMessage&) = delete;
    ~BusMessage() {
        if (msg != nullptr) dbus_message_unref(msg);
    }
};

}  // namespace rovak
