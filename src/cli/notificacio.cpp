#include "cli/notificacio.h"

#include <dbus/dbus.h>

#include <cstdlib>

#include "base/dbus_handles.h"
#include "base/utf8.h"

namespace rovak::cli {
namespace {

// How long the notification stays, in milliseconds: long enough to read
// before the game's window covers the desktop.
constexpr dbus_int32_t EXPIRE_MS = 10'000;

bool append_call(DBusMessage* msg, const std::string& resum, const std::string& cos) {
    const char* app_name = "Rovak";
    const dbus_uint32_t replaces_id = 0;
    const char* icon = "rovak";
    // The bus refuses text that is not UTF-8; a save's name need not be.
    const std::string summary = utf8_lossy(resum);
    const std::string body = escapar_markup(utf8_lossy(cos));
    const char* summary_text = summary.c_str();
    const char* body_text = body.c_str();
    DBusMessageIter args;
    dbus_message_iter_init_append(msg, &args);
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app_name) ||
        !dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces_id) ||
        !dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) ||
        !dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary_text) ||
        !dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body_text)) {
        return false;
    }
    DBusMessageIter actions;
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions) ||
        !dbus_message_iter_close_container(&args, &actions)) {
        return false;
    }
    DBusMessageIter hints;
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) ||
        !dbus_message_iter_close_container(&args, &hints)) {
        return false;
    }
    const dbus_int32_t expire = EXPIRE_MS;
    return dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire);
}

}  // namespace

std::string escapar_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void notificar(const std::string& resum, const std::string& cos) {
    // Without an address libdbus would try to launch a bus of its own.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return;

    DBusError error;
    dbus_error_init(&error);
    BusConnection connection{dbus_connection_open_private(address, &error)};
    if (connection.conn == nullptr) {
        dbus_error_free(&error);
        return;
    }
    dbus_connection_set_exit_on_disconnect(connection.conn, FALSE);
    if (!dbus_bus_register(connection.conn, &error)) {
        dbus_error_free(&error);
        return;
    }
    BusMessage call{dbus_message_new_method_call("org.freedesktop.Notifications",
                                                 "/org/freedesktop/Notifications",
                                                 "org.freedesktop.Notifications", "Notify")};
    if (call.msg == nullptr || !append_call(call.msg, resum, cos)) return;
    // Nothing waits for the id the server answers with: the game should not
    // start later because a notification daemon is slow.
    dbus_message_set_no_reply(call.msg, TRUE);
    if (dbus_connection_send(connection.conn, call.msg, nullptr)) dbus_connection_flush(connection.conn);
}

}  // namespace rovak::cli
