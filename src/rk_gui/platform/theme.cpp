/*
 * Asks the desktop portal over D-Bus for the user's colour scheme. A call of read_color_scheme
 * opens its own bus connection, registers it, sends one blocking request and unwraps the number in
 * the reply; a step that fails gives an absent value instead of an error. system_prefers_dark
 * keeps the first answer for the life of the process.
 */
#include "rk_gui/platform/theme.h"

#include <cstdlib>

#include <dbus/dbus.h>

#include "base/dbus_handles.h"
#include "rk_gui/style.h"

namespace rovak::gui {

namespace {

constexpr int THEME_TIMEOUT_MS = 500;
constexpr std::uint32_t COLOR_SCHEME_DARK = 1;

// The portal wraps the value in one or two variants, depending on its version.
std::optional<std::uint32_t> read_uint32(DBusMessageIter* iter) {
    // A pass either reads the number or steps into one variant, so up to three wrappers are opened
    // and the fourth pass must find the number.
    for (int depth = 0; depth < 4; ++depth) {
        const int type = dbus_message_iter_get_arg_type(iter);
        if (type == DBUS_TYPE_UINT32) {
            dbus_uint32_t value = 0;
            dbus_message_iter_get_basic(iter, &value);
            return value;
        }
        if (type != DBUS_TYPE_VARIANT) return std::nullopt;
        DBusMessageIter inner;
        dbus_message_iter_recurse(iter, &inner);
        *iter = inner;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> read_color_scheme(int timeout_ms) {
    // Without an address libdbus would try to launch a bus of its own.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return std::nullopt;

    DBusError error;
    dbus_error_init(&error);
    BusConnection connection{dbus_connection_open_private(address, &error)};
    if (connection.conn == nullptr) {
        dbus_error_free(&error);
        return std::nullopt;
    }
    dbus_connection_set_exit_on_disconnect(connection.conn, FALSE);
    // A connection opened by address must register with the bus before it may send other messages.
    if (!dbus_bus_register(connection.conn, &error)) {
        dbus_error_free(&error);
        return std::nullopt;
    }

    BusMessage call{dbus_message_new_method_call("org.freedesktop.portal.Desktop",
                                                 "/org/freedesktop/portal/desktop",
                                                 "org.freedesktop.portal.Settings", "Read")};
    if (call.msg == nullptr) return std::nullopt;
    const char* name_space = "org.freedesktop.appearance";
    const char* key = "color-scheme";
    if (!dbus_message_append_args(call.msg, DBUS_TYPE_STRING, &name_space, DBUS_TYPE_STRING, &key,
                                  DBUS_TYPE_INVALID)) {
        return std::nullopt;
    }
    BusMessage reply{
        dbus_connection_send_with_reply_and_block(connection.conn, call.msg, timeout_ms, &error)};
    if (reply.msg == nullptr) {
        dbus_error_free(&error);
        return std::nullopt;
    }
    DBusMessageIter iter;
    if (!dbus_message_iter_init(reply.msg, &iter)) return std::nullopt;
    return read_uint32(&iter);
}

bool system_prefers_dark() {
    // An absent value compares unequal to 1, so no answer means not dark. The query runs once, at
    // the first call, which may block; later changes of the setting go unnoticed.
    static const bool dark = read_color_scheme(THEME_TIMEOUT_MS) == COLOR_SCHEME_DARK;
    return dark;
}

}  // namespace rovak::gui
