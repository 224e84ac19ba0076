#include "rovak/notificacio.h"

#include <dbus/dbus.h>
#include <dlfcn.h>

#include <cstdlib>

#include "base/utf8.h"

namespace rovak {
namespace {

// The D-Bus library's entries that a notification needs. It is opened only
// when a notification is sent, not linked: with the libraries it brings it
// made every command start slower, for a message that --wrap alone sends.
struct DBusLibrary {
    void (*error_init)(DBusError* error);
    void (*error_free)(DBusError* error);
    DBusConnection* (*connection_open_private)(const char* address, DBusError* error);
    void (*connection_set_exit_on_disconnect)(DBusConnection* connection, dbus_bool_t exit_on_disconnect);
    dbus_bool_t (*bus_register)(DBusConnection* connection, DBusError* error);
    dbus_bool_t (*connection_send)(DBusConnection* connection, DBusMessage* message, dbus_uint32_t* serial);
    void (*connection_flush)(DBusConnection* connection);
    void (*connection_close)(DBusConnection* connection);
    void (*connection_unref)(DBusConnection* connection);
    DBusMessage* (*message_new_method_call)(const char* destination, const char* path, const char* iface,
                                            const char* method);
    void (*message_set_no_reply)(DBusMessage* message, dbus_bool_t no_reply);
    void (*message_unref)(DBusMessage* message);
    void (*message_iter_init_append)(DBusMessage* message, DBusMessageIter* iter);
    dbus_bool_t (*message_iter_append_basic)(DBusMessageIter* iter, int type, const void* value);
    dbus_bool_t (*message_iter_open_container)(DBusMessageIter* iter, int type, const char* signature,
                                               DBusMessageIter* sub);
    dbus_bool_t (*message_iter_close_container)(DBusMessageIter* iter, DBusMessageIter* sub);
};

// Each entry's type comes from its field, so a field that does not match the
// declaration in dbus.h fails to build.
template <typename Function>
bool resolve(void* library, const char* name, Function& entry) {
    entry = reinterpret_cast<Function>(::dlsym(library, name));
    return entry != nullptr;
}

const DBusLibrary* load_dbus() {
    static DBusLibrary dbus;
    // Never closed: the library keeps state of its own until the process ends.
    void* handle = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    const bool found =
        resolve(handle, "dbus_error_init", dbus.error_init) &&
        resolve(handle, "dbus_error_free", dbus.error_free) &&
        resolve(handle, "dbus_connection_open_private", dbus.connection_open_private) &&
        resolve(handle, "dbus_connection_set_exit_on_disconnect", dbus.connection_set_exit_on_disconnect) &&
        resolve(handle, "dbus_bus_register", dbus.bus_register) &&
        resolve(handle, "dbus_connection_send", dbus.connection_send) &&
        resolve(handle, "dbus_connection_flush", dbus.connection_flush) &&
        resolve(handle, "dbus_connection_close", dbus.connection_close) &&
        resolve(handle, "dbus_connection_unref", dbus.connection_unref) &&
        resolve(handle, "dbus_message_new_method_call", dbus.message_new_method_call) &&
        resolve(handle, "dbus_message_set_no_reply", dbus.message_set_no_reply) &&
        resolve(handle, "dbus_message_unref", dbus.message_unref) &&
        resolve(handle, "dbus_message_iter_init_append", dbus.message_iter_init_append) &&
        resolve(handle, "dbus_message_iter_append_basic", dbus.message_iter_append_basic) &&
        resolve(handle, "dbus_message_iter_open_container", dbus.message_iter_open_container) &&
        resolve(handle, "dbus_message_iter_close_container", dbus.message_iter_close_container);
    return found ? &dbus : nullptr;
}

// The library, opened once per process; null when it cannot be (a notification is best effort).
const DBusLibrary* dbus_library() {
    static const DBusLibrary* const loaded = load_dbus();
    return loaded;
}

// A private bus connection, so that nothing else in the process shares (or closes) it.
class Connection {
public:
    Connection(const DBusLibrary& dbus, DBusConnection* connection)
        : m_dbus(dbus), m_connection(connection) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (m_connection == nullptr) return;
        m_dbus.connection_close(m_connection);
        m_dbus.connection_unref(m_connection);
    }
    DBusConnection* get() const { return m_connection; }

private:
    const DBusLibrary& m_dbus;
    DBusConnection* m_connection;
};

class Message {
public:
    Message(const DBusLibrary& dbus, DBusMessage* message) : m_dbus(dbus), m_message(message) {}
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() {
        if (m_message != nullptr) m_dbus.message_unref(m_message);
    }
    DBusMessage* get() const { return m_message; }

private:
    const DBusLibrary& m_dbus;
    DBusMessage* m_message;
};

// How long the notification stays, in milliseconds: long enough to read
// before the game's window covers the desktop.
constexpr dbus_int32_t EXPIRE_MS = 10'000;

bool append_call(const DBusLibrary& dbus, DBusMessage* msg, const std::string& resum,
                 const std::string& cos) {
    const char* app_name = "Rovak";
    const dbus_uint32_t replaces_id = 0;
    const char* icon = "rovak";
    // The bus refuses text that is not UTF-8; a save's name need not be.
    const std::string summary = utf8_lossy(resum);
    const std::string body = escapar_markup(utf8_lossy(cos));
    const char* summary_text = summary.c_str();
    const char* body_text = body.c_str();
    DBusMessageIter args;
    dbus.message_iter_init_append(msg, &args);
    if (!dbus.message_iter_append_basic(&args, DBUS_TYPE_STRING, &app_name) ||
        !dbus.message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces_id) ||
        !dbus.message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) ||
        !dbus.message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary_text) ||
        !dbus.message_iter_append_basic(&args, DBUS_TYPE_STRING, &body_text)) {
        return false;
    }
    DBusMessageIter actions;
    if (!dbus.message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions) ||
        !dbus.message_iter_close_container(&args, &actions)) {
        return false;
    }
    DBusMessageIter hints;
    if (!dbus.message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) ||
        !dbus.message_iter_close_container(&args, &hints)) {
        return false;
    }
    const dbus_int32_t expire = EXPIRE_MS;
    return dbus.message_iter_append_basic(&args, DBUS_TYPE_INT32, &expire);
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
    const DBusLibrary* library = dbus_library();
    if (library == nullptr) return;
    const DBusLibrary& dbus = *library;

    DBusError error;
    dbus.error_init(&error);
    Connection connection(dbus, dbus.connection_open_private(address, &error));
    if (connection.get() == nullptr) {
        dbus.error_free(&error);
        return;
    }
    dbus.connection_set_exit_on_disconnect(connection.get(), FALSE);
    if (!dbus.bus_register(connection.get(), &error)) {
        dbus.error_free(&error);
        return;
    }
    Message call(
        dbus, dbus.message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", "Notify"));
    if (call.get() == nullptr || !append_call(dbus, call.get(), resum, cos)) return;
    // Nothing waits for the id the server answers with: the game should not
    // start later because a notification daemon is slow.
    dbus.message_set_no_reply(call.get(), TRUE);
    if (dbus.connection_send(connection.get(), call.get(), nullptr)) dbus.connection_flush(connection.get());
}

}  // namespace rovak
