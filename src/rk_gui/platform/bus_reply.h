#pragma once

// What the status icon's objects share to answer calls on the bus: a writer
// for the values of a reply, readers for the arrays of a call, and the
// replies themselves. Only the icon's own thread uses them.
#include <dbus/dbus.h>

#include <string>
#include <string_view>
#include <vector>

namespace rovak::gui {

inline constexpr const char* PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties";
inline constexpr const char* INTROSPECTABLE_INTERFACE = "org.freedesktop.DBus.Introspectable";

// Writing a message. Every append can only fail for want of memory; the
// helpers carry that as false so that a reply which could not be built is not sent.
class Escriptor {
public:
    explicit Escriptor(DBusMessageIter* iter) : m_iter(iter) {}

    bool string(const char* value) {
        return dbus_message_iter_append_basic(m_iter, DBUS_TYPE_STRING, &value);
    }
    bool object_path(const char* value) {
        return dbus_message_iter_append_basic(m_iter, DBUS_TYPE_OBJECT_PATH, &value);
    }
    bool int32(dbus_int32_t value) { return dbus_message_iter_append_basic(m_iter, DBUS_TYPE_INT32, &value); }
    bool uint32(dbus_uint32_t value) {
        return dbus_message_iter_append_basic(m_iter, DBUS_TYPE_UINT32, &value);
    }
    bool boolean(bool value) {
        const dbus_bool_t b = value ? TRUE : FALSE;
        return dbus_message_iter_append_basic(m_iter, DBUS_TYPE_BOOLEAN, &b);
    }

    // Opens a container, lets `fill` write into it, closes it.
    template <typename Fill>
    bool container(int type, const char* signature, Fill&& fill) {
        DBusMessageIter sub;
        if (!dbus_message_iter_open_container(m_iter, type, signature, &sub)) return false;
        Escriptor inner(&sub);
        const bool filled = fill(inner);
        if (!filled) {
            dbus_message_iter_abandon_container(m_iter, &sub);
            return false;
        }
        return dbus_message_iter_close_container(m_iter, &sub);
    }

    // One "{sv}" entry of a dictionary being written.
    template <typename Fill>
    bool entry(const char* key, const char* signature, Fill&& fill) {
        return container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Escriptor& e) {
            return e.string(key) && e.container(DBUS_TYPE_VARIANT, signature, fill);
        });
    }

private:
    DBusMessageIter* m_iter;
};

// Reads an array of strings ("as") at `iter`; false when the argument is not one.
inline bool read_strings(DBusMessageIter* iter, std::vector<std::string>& out) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(iter) != DBUS_TYPE_STRING) {
        return false;
    }
    DBusMessageIter items;
    dbus_message_iter_recurse(iter, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRING) {
        const char* value = nullptr;
        dbus_message_iter_get_basic(&items, &value);
        out.emplace_back(value);
        dbus_message_iter_next(&items);
    }
    return true;
}

inline bool read_int32s(DBusMessageIter* iter, std::vector<dbus_int32_t>& out) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(iter) != DBUS_TYPE_INT32) {
        return false;
    }
    DBusMessageIter items;
    dbus_message_iter_recurse(iter, &items);
    while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_INT32) {
        dbus_int32_t value = 0;
        dbus_message_iter_get_basic(&items, &value);
        out.push_back(value);
        dbus_message_iter_next(&items);
    }
    return true;
}

// Replies to the calls that arrive on one connection.
struct Resposta {
    DBusConnection* conn;

    void send(DBusMessage* message) const {
        if (message == nullptr) return;
        dbus_connection_send(conn, message, nullptr);
        dbus_message_unref(message);
    }

    void reply_error(DBusMessage* call, const char* name, const char* text) const {
        send(dbus_message_new_error(call, name, text));
    }

    // Builds the reply with `fill`; a reply that cannot be built becomes an error.
    template <typename Fill>
    void reply(DBusMessage* call, Fill&& fill) const {
        DBusMessage* answer = dbus_message_new_method_return(call);
        if (answer == nullptr) return;
        DBusMessageIter iter;
        dbus_message_iter_init_append(answer, &iter);
        Escriptor w(&iter);
        if (!fill(w)) {
            dbus_message_unref(answer);
            reply_error(call, DBUS_ERROR_NO_MEMORY, "No s'ha pogut construir la resposta.");
            return;
        }
        send(answer);
    }

    void reply_empty(DBusMessage* call) const {
        reply(call, [](Escriptor&) { return true; });
    }

    // Properties.Get and GetAll for one interface, given its writer and names.
    template <typename WriteProperty, typename Names>
    void properties(DBusMessage* call, const char* interface, WriteProperty&& write,
                    const Names& names) const {
        const char* asked_interface = nullptr;
        const char* property = nullptr;
        if (dbus_message_is_method_call(call, PROPERTIES_INTERFACE, "Get")) {
            if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &asked_interface, DBUS_TYPE_STRING,
                                       &property, DBUS_TYPE_INVALID) ||
                std::string_view(asked_interface) != interface) {
                reply_error(call, DBUS_ERROR_INVALID_ARGS, "Interfície desconeguda.");
                return;
            }
            DBusMessage* answer = dbus_message_new_method_return(call);
            if (answer == nullptr) return;
            DBusMessageIter iter;
            dbus_message_iter_init_append(answer, &iter);
            Escriptor w(&iter);
            if (!write(w, property)) {
                dbus_message_unref(answer);
                reply_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, "Propietat desconeguda.");
                return;
            }
            send(answer);
            return;
        }
        if (dbus_message_is_method_call(call, PROPERTIES_INTERFACE, "GetAll")) {
            if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &asked_interface,
                                       DBUS_TYPE_INVALID)) {
                reply_error(call, DBUS_ERROR_INVALID_ARGS, "Falta la interfície.");
                return;
            }
            const bool ours = std::string_view(asked_interface) == interface;
            reply(call, [&](Escriptor& w) {
                return w.container(DBUS_TYPE_ARRAY, "{sv}", [&](Escriptor& dict) {
                    if (!ours) return true;
                    for (const char* name : names) {
                        const bool ok = dict.container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Escriptor& e) {
                            return e.string(name) && write(e, name);
                        });
                        if (!ok) return false;
                    }
                    return true;
                });
            });
            return;
        }
        // Set: every property is read-only.
        reply_error(call, DBUS_ERROR_PROPERTY_READ_ONLY, "Les propietats només es poden llegir.");
    }
};

}  // namespace rovak::gui
