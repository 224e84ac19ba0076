/*
 * Answers the D-Bus calls a desktop panel makes on the icon's menu, a fixed root with one level of
 * items below it. answer_menu_call builds a short-lived Menu for one message, and its handle
 * method picks the answer by interface and method name. The handlers read their arguments through
 * libdbus iterators, reject bad ones with an error reply, and write results through nested
 * Escriptor callbacks, where false stops the writing. A click leaves by the post callback as an
 * AccioIcona. Nothing is remembered between calls: the replies come from constant tables and the
 * call's own arguments.
 */
#include "rk_gui/platform/status_icon_menu.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "rk_gui/platform/bus_reply.h"

namespace rovak::gui {

namespace {

constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";

// The menu's items; id 0 is the root that holds them.
struct ItemMenu {
    // Must be unique and never 0: find_item returns the first match, and 0 stands for the root
    // throughout the handlers.
    dbus_int32_t id;
    const char* label;
    // Handed to post when the panel reports "clicked" on this item.
    AccioIcona accio;
};
// The layout lists the children in this order. A new row also needs the array size raised, and its
// id becomes valid in the handlers at once, since they check ids through find_item.
constexpr std::array<ItemMenu, 3> ITEMS_MENU{{
    {1, "Obre Rovak", AccioIcona::ObrirFinestra},
    {2, "Sincronitzar ara", AccioIcona::SincronitzarTots},
    {3, "Surt", AccioIcona::Sortir},
}};
// The layout never changes, so its revision does not either.
constexpr dbus_uint32_t MENU_REVISION = 1;

// Sent verbatim as the reply to Introspect. Nothing ties it to the code, so a method added to
// handle, or a property added to write_menu_property, has to be declared here by hand too.
constexpr const char* INTROSPECTION_MENU =
    R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ia{sas})" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
)xml";

// Linear search of the constant table, so the pointer stays valid for the whole program. Null
// means an unknown id but also the root: 2 finds "Sincronitzar ara", while 0 and 9 both give null.
// Callers that accept the root must therefore test for 0 themselves.
const ItemMenu* find_item(dbus_int32_t id) {
    for (const ItemMenu& item : ITEMS_MENU) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

// The names asked for in a property-name list; empty means all.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
    if (names.empty()) return true;
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}

// The item's properties, as a{sv}; the root only says that it holds a submenu.
bool write_item_properties(Escriptor& w, dbus_int32_t id, const std::vector<std::string>& names) {
    return w.container(DBUS_TYPE_ARRAY, "{sv}", [&](Escriptor& dict) {
        if (id == 0) {
            // A property that was not asked for counts as success, so the expression is false only
            // when a write fails. The item properties below use the same pattern.
            return !wanted(names, "children-display") ||
                   dict.entry("children-display", "s", [](Escriptor& v) { return v.string("submenu"); });
        }
        const ItemMenu* item = find_item(id);
        // An unknown id leaves the dictionary empty but well formed. The callers filter such ids
        // out before they get here.
        if (item == nullptr) return true;
        // With names {"label"} and id 1 this writes the single entry "label": "Obre Rovak"; with
        // an empty list it writes the four entries in this order. The first failed write skips the
        // rest.
        return (!wanted(names, "type") ||
                dict.entry("type", "s", [](Escriptor& v) { return v.string("standard"); })) &&
               (!wanted(names, "label") ||
                dict.entry("label", "s", [&](Escriptor& v) { return v.string(item->label); })) &&
               (!wanted(names, "enabled") ||
                dict.entry("enabled", "b", [](Escriptor& v) { return v.boolean(true); })) &&
               (!wanted(names, "visible") ||
                dict.entry("visible", "b", [](Escriptor& v) { return v.boolean(true); }));
    });
}

// One node of the layout, (ia{sv}av), with its children down to `depth` (-1: all).
bool write_layout(Escriptor& w, dbus_int32_t id, int depth, const std::vector<std::string>& names) {
    // The signature is null because libdbus takes none for a struct: its type follows from the
    // fields written into it.
    return w.container(DBUS_TYPE_STRUCT, nullptr, [&](Escriptor& node) {
        // The order of the writes is the wire format: id, properties, then children. A leaf still
        // has to write its empty children array, or the struct would not match (ia{sv}av).
        return node.int32(id) && write_item_properties(node, id, names) &&
               node.container(DBUS_TYPE_ARRAY, "v", [&](Escriptor& children) {
                   // Only the root has children, so the recursion ends after one level even when
                   // the depth is unlimited.
                   if (id != 0 || depth == 0) return true;
                   for (const ItemMenu& item : ITEMS_MENU) {
                       // The children array is declared "av", so each child struct has to be
                       // wrapped in a variant of its own.
                       const bool ok = children.container(DBUS_TYPE_VARIANT, "(ia{sv}av)", [&](Escriptor& v) {
                           // A negative depth is passed on as -1 and never runs out; otherwise it
                           // drops by one per level. Depth 1 from the root gives the items with 0
                           // left, and depth 0 gives the root alone.
                           return write_layout(v, item.id, depth < 0 ? -1 : depth - 1, names);
                       });
                       if (!ok) return false;
                   }
                   return true;
               });
    });
}

// Answers one message. It is an aggregate without a constructor, so a new base or member changes
// the braces in answer_menu_call that fill it.
struct Menu : Resposta {
    // A reference, not a copy: the callback must outlive this object, which holds because both
    // last only for the one call.
    const std::function<void(AccioIcona)>& post;

    // Writes the value as a variant whose signature must match what the inner callback writes. It
    // returns false for an unknown name without having written anything.
    static bool write_menu_property(Escriptor& w, std::string_view name) {
        if (name == "Version") {
            return w.container(DBUS_TYPE_VARIANT, "u", [](Escriptor& v) { return v.uint32(3); });
        }
        if (name == "TextDirection") {
            return w.container(DBUS_TYPE_VARIANT, "s", [](Escriptor& v) { return v.string("ltr"); });
        }
        if (name == "Status") {
            return w.container(DBUS_TYPE_VARIANT, "s", [](Escriptor& v) { return v.string("normal"); });
        }
        if (name == "IconThemePath") {
            // An empty but correctly typed string array: the inner callback adds nothing and
            // reports success.
            return w.container(DBUS_TYPE_VARIANT, "as", [](Escriptor& v) {
                return v.container(DBUS_TYPE_ARRAY, "s", [](Escriptor&) { return true; });
            });
        }
        return false;
    }
    // Passed to properties together with write_menu_property, so every name listed here needs its
    // branch there.
    static constexpr std::array<const char*, 4> MENU_PROPERTIES{"Version", "TextDirection", "Status",
                                                                "IconThemePath"};

    // One event of the menu; false when its item does not exist.
    bool event(dbus_int32_t id, std::string_view event_id) const {
        const ItemMenu* item = find_item(id);
        // The root has no action of its own, so an event on it is accepted and does nothing; any
        // other id that is not found is an error.
        if (item == nullptr) return id == 0;
        // Other kinds of event on a known item are accepted and ignored. post runs here, before
        // the reply to the panel is written.
        if (event_id == "clicked") post(item->accio);
        return true;
    }

    // Reads parent, depth and names in turn. Each step checks the type before fetching, because
    // dbus_message_iter_get_basic does not check it, and once ok is false the later steps are
    // skipped.
    void get_layout(DBusMessage* call) {
        DBusMessageIter args;
        dbus_int32_t parent = 0;
        dbus_int32_t depth = -1;
        std::vector<std::string> names;
        bool ok =
            dbus_message_iter_init(call, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_INT32;
        if (ok) {
            dbus_message_iter_get_basic(&args, &parent);
            ok = dbus_message_iter_next(&args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_INT32;
        }
        if (ok) {
            dbus_message_iter_get_basic(&args, &depth);
            ok = dbus_message_iter_next(&args) && read_strings(&args, names);
        }
        if (!ok) {
            reply_error(call, DBUS_ERROR_INVALID_ARGS, "S'esperava (i, i, as).");
            return;
        }
        // Checked before the reply is started, so that an unknown parent gets a proper error. An
        // item is a valid parent too: 2 returns that one node with no children.
        if (parent != 0 && find_item(parent) == nullptr) {
            reply_error(call, DBUS_ERROR_INVALID_ARGS, "Element de menú desconegut.");
            return;
        }
        reply(call,
              [&](Escriptor& w) { return w.uint32(MENU_REVISION) && write_layout(w, parent, depth, names); });
    }

    void get_group_properties(DBusMessage* call) {
        DBusMessageIter args;
        std::vector<dbus_int32_t> ids;
        std::vector<std::string> names;
        if (!dbus_message_iter_init(call, &args) || !read_int32s(&args, ids) ||
            !dbus_message_iter_next(&args) || !read_strings(&args, names)) {
            reply_error(call, DBUS_ERROR_INVALID_ARGS, "S'esperava (ai, as).");
            return;
        }
        // An empty id list means every item. The root is not added, so a caller that wants its
        // properties has to name 0.
        if (ids.empty()) {
            for (const ItemMenu& item : ITEMS_MENU) ids.push_back(item.id);
        }
        reply(call, [&](Escriptor& w) {
            return w.container(DBUS_TYPE_ARRAY, "(ia{sv})", [&](Escriptor& list) {
                for (dbus_int32_t id : ids) {
                    // Unknown ids are left out instead of failing the whole call: ids 1 and 9 give
                    // one entry, for 1. An id listed twice is answered twice.
                    if (id != 0 && find_item(id) == nullptr) continue;
                    const bool ok = list.container(DBUS_TYPE_STRUCT, nullptr, [&](Escriptor& s) {
                        return s.int32(id) && write_item_properties(s, id, names);
                    });
                    if (!ok) return false;
                }
                return true;
            });
        });
    }

    void get_property(DBusMessage* call) {
        dbus_int32_t id = 0;
        const char* name = nullptr;
        // The string belongs to the message and must not be freed; it stays valid while the
        // message does, which covers the reply below.
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_INT32, &id, DBUS_TYPE_STRING, &name,
                                   DBUS_TYPE_INVALID)) {
            reply_error(call, DBUS_ERROR_INVALID_ARGS, "S'esperava (i, s).");
            return;
        }
        const ItemMenu* item = find_item(id);
        const std::string_view property(name);
        // The root is refused here as well, since find_item gives null for 0.
        if (item == nullptr ||
            (property != "label" && property != "enabled" && property != "visible" && property != "type")) {
            reply_error(call, DBUS_ERROR_INVALID_ARGS, "Propietat de menú desconeguda.");
            return;
        }
        reply(call, [&](Escriptor& w) {
            if (property == "label") {
                return w.container(DBUS_TYPE_VARIANT, "s",
                                   [&](Escriptor& v) { return v.string(item->label); });
            }
            if (property == "type") {
                return w.container(DBUS_TYPE_VARIANT, "s", [](Escriptor& v) { return v.string("standard"); });
            }
            // What remains after the check above is "enabled" or "visible", both true for every
            // item. Another accepted name needs its own branch before this line.
            return w.container(DBUS_TYPE_VARIANT, "b", [](Escriptor& v) { return v.boolean(true); });
        });
    }

    void event_call(DBusMessage* call) {
        DBusMessageIter args;
        dbus_int32_t id = 0;
        const char* event_id = nullptr;
        bool ok =
            dbus_message_iter_init(call, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_INT32;
        if (ok) {
            dbus_message_iter_get_basic(&args, &id);
            ok = dbus_message_iter_next(&args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING;
        }
        // event_id stays null unless both arguments were read. The test of ok comes first in the
        // next condition, so event never builds a string_view from null.
        if (ok) dbus_message_iter_get_basic(&args, &event_id);
        if (!ok || !event(id, event_id)) {
            reply_error(call, DBUS_ERROR_INVALID_ARGS, "Element de menú desconegut.");
            return;
        }
        reply_empty(call);
    }

    // Handles a batch of events in one call. One bad id does not stop the others: clicks on 2 and
    // 9 post SincronitzarTots and return 9 in the error list.
    void event_group(DBusMessage* call) {
        DBusMessageIter args;
        if (!dbus_message_iter_init(call, &args) ||
            dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) {
            reply_error(call, DBUS_ERROR_INVALID_ARGS, "S'esperava a(isvu).");
            return;
        }
        std::vector<dbus_int32_t> errors;
        DBusMessageIter events;
        dbus_message_iter_recurse(&args, &events);
        // At the end of the array the type becomes DBUS_TYPE_INVALID, which ends the loop; an
        // array of anything but structs ends it at once.
        while (dbus_message_iter_get_arg_type(&events) == DBUS_TYPE_STRUCT) {
            DBusMessageIter fields;
            dbus_message_iter_recurse(&events, &fields);
            dbus_int32_t id = 0;
            // The defaults make a struct with no readable id or event name harmless: id 0 with an
            // empty name is taken as an event on the root and does nothing.
            const char* event_id = "";
            if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_INT32) {
                dbus_message_iter_get_basic(&fields, &id);
                if (dbus_message_iter_next(&fields) &&
                    dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_STRING)
                    dbus_message_iter_get_basic(&fields, &event_id);
            }
            if (!event(id, event_id)) errors.push_back(id);
            dbus_message_iter_next(&events);
        }
        reply(call, [&](Escriptor& w) {
            return w.container(DBUS_TYPE_ARRAY, "i", [&](Escriptor& list) {
                for (dbus_int32_t id : errors) {
                    if (!list.int32(id)) return false;
                }
                return true;
            });
        });
    }

    DBusHandlerResult handle(DBusMessage* call) {
        if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
            // Signals and replies are left to libdbus and any other handlers, as they are not
            // calls to be answered.
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        const char* interface = dbus_message_get_interface(call);
        // D-Bus lets a call omit its interface, so null has to be ruled out before the string_view
        // is built. Calls on the properties interface are recognised by interface alone; the
        // method is left to properties.
        if (interface != nullptr && std::string_view(interface) == PROPERTIES_INTERFACE) {
            properties(call, MENU_INTERFACE, write_menu_property, MENU_PROPERTIES);
        } else if (dbus_message_is_method_call(call, INTROSPECTABLE_INTERFACE, "Introspect")) {
            reply(call, [](Escriptor& w) { return w.string(INTROSPECTION_MENU); });
        } else if (dbus_message_is_method_call(call, MENU_INTERFACE, "GetLayout")) {
            get_layout(call);
        } else if (dbus_message_is_method_call(call, MENU_INTERFACE, "GetGroupProperties")) {
            get_group_properties(call);
        } else if (dbus_message_is_method_call(call, MENU_INTERFACE, "GetProperty")) {
            get_property(call);
        } else if (dbus_message_is_method_call(call, MENU_INTERFACE, "Event")) {
            event_call(call);
        } else if (dbus_message_is_method_call(call, MENU_INTERFACE, "EventGroup")) {
            event_group(call);
        } else if (dbus_message_is_method_call(call, MENU_INTERFACE, "AboutToShow")) {
            // The items never change, so the panel never needs to ask again.
            reply(call, [](Escriptor& w) { return w.boolean(false); });
        } else if (dbus_message_is_method_call(call, MENU_INTERFACE, "AboutToShowGroup")) {
            // Two arrays are required, the items needing an update and the unknown ids. Both are
            // sent empty, without looking at the ids in the call.
            reply(call, [](Escriptor& w) {
                return w.container(DBUS_TYPE_ARRAY, "i", [](Escriptor&) { return true; }) &&
                       w.container(DBUS_TYPE_ARRAY, "i", [](Escriptor&) { return true; });
            });
        } else {
            reply_error(call, DBUS_ERROR_UNKNOWN_METHOD, "Mètode desconegut.");
        }
        // Also returned after an error reply: the call has been answered, and leaving it unhandled
        // would let libdbus send a second error of its own.
        return DBUS_HANDLER_RESULT_HANDLED;
    }
};

}  // namespace

// The entry point for one message on the menu. post is called synchronously, before this returns,
// when the message reports a click.
DBusHandlerResult answer_menu_call(DBusConnection* conn, DBusMessage* call,
                                   const std::function<void(AccioIcona)>& post) {
    // The inner braces fill the Resposta base with the connection, and post then binds to the
    // reference member.
    Menu menu{{conn}, post};
    return menu.handle(call);
}

}  // namespace rovak::gui
