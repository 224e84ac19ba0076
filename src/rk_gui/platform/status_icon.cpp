/*
 * Keeps a status icon in the desktop's panel by serving the StatusNotifierItem interface on the
 * session bus from a thread of its own. `start` launches `run`, which connects, claims a bus name,
 * registers the item and menu objects, and then loops: ask the watcher if that is pending,
 * announce a changed state, dispatch messages. libdbus hands incoming messages to small free
 * functions that pass them on to `Servei`, which answers from its own state and posts the user's
 * actions to `m_accions`. `set_estat` does no bus work: it stores the wanted state under
 * `m_mutex`, and the loop picks it up on its next pass.
 */
#include "rk_gui/platform/status_icon.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <dbus/dbus.h>

#include "base/dbus_handles.h"
#include "rk_gui/platform/bus_reply.h"
#include "rk_gui/platform/status_icon_menu.h"
#include "rk_gui/progress.h"

namespace rovak::gui {

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// How long libdbus waits for the watcher. After that it completes the call with an error reply, so
// `registered` runs in either case.
constexpr int REGISTER_TIMEOUT_MS = 2000;

// The standard names every icon theme carries, for a desktop without the package's own.
constexpr const char* FALLBACK_ICON = "view-refresh";
// Sent as AttentionIconName, which a panel shows in place of IconName while Status is
// "NeedsAttention".
constexpr const char* ATTENTION_ICON = "dialog-warning";

// The properties here, in `ITEM_PROPERTIES` and in `write_item_property` have to agree in name and
// type: a property added to one must be added to all three.
constexpr const char* INTROSPECTION_ITEM =
    R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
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

// Looks one level down, in the size folders: with "/usr/share" it finds
// "/usr/share/icons/hicolor/48x48/apps/rovak.png". A hicolor folder that cannot be opened gives an
// empty iteration through `ec`, so it counts as having no icon.
bool is_installed_icon(const std::filesystem::path& data_dir) {
    std::error_code ec;
    const auto hicolor = data_dir / "icons" / "hicolor";
    if (!std::filesystem::is_directory(hicolor, ec)) return false;
    for (const auto& size : std::filesystem::directory_iterator(hicolor, ec)) {
        for (const char* file : {"rovak.svg", "rovak.png"}) {
            if (std::filesystem::exists(size.path() / "apps" / file, ec)) return true;
        }
    }
    return false;
}

// The data folders of the desktop, as the base directory rules lay them out.
std::vector<std::filesystem::path> data_dirs() {
    std::vector<std::filesystem::path> dirs;
    // A relative path is ignored, as if the variable were unset, and the folder under HOME is
    // tried instead. The user's folder goes first, ahead of the system ones.
    if (const char* home_data = std::getenv("XDG_DATA_HOME"); home_data != nullptr && *home_data == '/') {
        dirs.emplace_back(home_data);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        dirs.emplace_back(std::filesystem::path(home) / ".local" / "share");
    }
    const char* system = std::getenv("XDG_DATA_DIRS");
    std::string list = system != nullptr && *system != '\0' ? system : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= list.size()) {
        // The last entry has no colon after it, so `find` gives npos and the minimum cuts it to
        // the list's size. For "/a::/b" the passes take [0,2) as "/a", skip the empty entry at 3
        // and take [4,6) as "/b"; `start` is then 7, past the size of 6, and the loop ends.
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start && list[start] == '/') dirs.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return dirs;
}

}  // namespace

// The views point at string literals, so they stay valid for as long as the caller likes. The
// return after the switch covers a value outside the four enumerators.
std::string_view text_estat(EstatIcona estat) {
    switch (estat) {
        case EstatIcona::Sincronitzat:
            return "Rovak: sincronitzat";
        case EstatIcona::Sincronitzant:
            return "Rovak: sincronitzant…";
        case EstatIcona::Error:
            return "Rovak: error en l'última sincronització";
        case EstatIcona::Conflictes:
            return "Rovak: hi ha conflictes per resoldre";
    }
    return "Rovak";
}

// The order of the tests is the priority: a running synchronisation hides an earlier failure, and
// a failure hides conflicts. With (false, true, true) the result is Error.
EstatIcona estat_icona(bool sincronitzant, bool darrera_fallida, bool hi_ha_conflictes) {
    if (sincronitzant) return EstatIcona::Sincronitzant;
    if (darrera_fallida) return EstatIcona::Error;
    if (hi_ha_conflictes) return EstatIcona::Conflictes;
    return EstatIcona::Sincronitzat;
}

// Gives a theme name, not a file path: the panel looks it up in its own icon theme, which is why
// the fallback has to be a standard name.
std::string icon_name() {
    for (const auto& dir : data_dirs()) {
        if (is_installed_icon(dir)) return "rovak";
    }
    return FALLBACK_ICON;
}

// The thread's side: the connection, what the panel was last told, and the
// answers to its calls. Only the icon's thread touches it.
struct StatusIcon::Servei : Resposta {
    // The icon outlives this object, because `~StatusIcon` joins the thread whose stack holds it.
    StatusIcon& icon;
    // The state last announced to the panel; `show` compares the wanted one with it.
    EstatIcona estat = EstatIcona::Sincronitzat;
    // Looked up once, when the thread sets up its side; an icon installed later is not noticed by
    // this object.
    std::string icona = icon_name();
    // Set when the watcher (re)appears on the bus: the icon asks it again.
    bool registre_pendent = true;

    // Error and Conflictes share one status, so a change between them is visible in the tooltip
    // alone.
    const char* status() const {
        return estat == EstatIcona::Error || estat == EstatIcona::Conflictes ? "NeedsAttention" : "Active";
    }

    // Writes the property's value wrapped in a variant, as the Properties interface requires; the
    // signature given to `container` must match what the writer inside puts there. An unknown name
    // writes nothing and returns false.
    bool write_item_property(Escriptor& w, std::string_view name) const {
        const auto s = [&](const char* value) {
            return w.container(DBUS_TYPE_VARIANT, "s", [&](Escriptor& v) { return v.string(value); });
        };
        if (name == "Category") return s("ApplicationStatus");
        if (name == "Id") return s("rovak");
        if (name == "Title") return s("Rovak");
        if (name == "Status") return s(status());
        if (name == "IconName") return s(icona.c_str());
        if (name == "AttentionIconName") return s(ATTENTION_ICON);
        if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionMovieName")
            return s("");
        if (name == "WindowId") {
            return w.container(DBUS_TYPE_VARIANT, "i", [](Escriptor& v) { return v.int32(0); });
        }
        if (name == "ItemIsMenu") {
            return w.container(DBUS_TYPE_VARIANT, "b", [](Escriptor& v) { return v.boolean(false); });
        }
        if (name == "Menu") {
            return w.container(DBUS_TYPE_VARIANT, "o", [](Escriptor& v) { return v.object_path(MENU_PATH); });
        }
        if (name == "ToolTip") {
            const std::string text(text_estat(estat));
            // The four fields are icon name, pixmaps, title and text. The icon goes by name, so
            // the pixmap array is empty, but its element signature is still needed to open it. A
            // struct takes no signature of its own, hence the nullptr.
            return w.container(DBUS_TYPE_VARIANT, "(sa(iiay)ss)", [&](Escriptor& v) {
                return v.container(DBUS_TYPE_STRUCT, nullptr, [&](Escriptor& t) {
                    return t.string(icona.c_str()) &&
                           t.container(DBUS_TYPE_ARRAY, "(iiay)", [](Escriptor&) { return true; }) &&
                           t.string(text.c_str()) && t.string("");
                });
            });
        }
        return false;
    }

    // The size is written by hand: a 14th name without raising it does not compile, while a size
    // larger than the list would leave null pointers at the end.
    static constexpr std::array<const char*, 13> ITEM_PROPERTIES{"Category",
                                                                 "Id",
                                                                 "Title",
                                                                 "Status",
                                                                 "WindowId",
                                                                 "IconName",
                                                                 "IconThemePath",
                                                                 "OverlayIconName",
                                                                 "AttentionIconName",
                                                                 "AttentionMovieName",
                                                                 "ToolTip",
                                                                 "ItemIsMenu",
                                                                 "Menu"};

    // Runs on the icon's thread, so `m_wake` must be callable from there. It is called after the
    // action is queued, so that the woken side finds it, and not at all when the send fails or no
    // function was given.
    void post(AccioIcona accio) const {
        if (icon.m_accions.send(accio) && icon.m_wake) icon.m_wake();
    }

    DBusHandlerResult handle_item(DBusMessage* call) {
        if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        const char* interface = dbus_message_get_interface(call);
        // D-Bus lets a caller leave the interface out, so the pointer may be null and is tested
        // before a string_view is built from it.
        if (interface != nullptr && std::string_view(interface) == PROPERTIES_INTERFACE) {
            properties(
                call, ITEM_INTERFACE,
                [this](Escriptor& w, std::string_view name) { return write_item_property(w, name); },
                ITEM_PROPERTIES);
        } else if (dbus_message_is_method_call(call, INTROSPECTABLE_INTERFACE, "Introspect")) {
            reply(call, [](Escriptor& w) { return w.string(INTROSPECTION_ITEM); });
        } else if (dbus_message_is_method_call(call, ITEM_INTERFACE, "Activate")) {
            // The reply says that the action was posted, not that the window is open: the panel
            // does not wait for the receiver.
            post(AccioIcona::ObrirFinestra);
            reply_empty(call);
        } else if (dbus_message_is_method_call(call, ITEM_INTERFACE, "SecondaryActivate") ||
                   dbus_message_is_method_call(call, ITEM_INTERFACE, "ContextMenu") ||
                   dbus_message_is_method_call(call, ITEM_INTERFACE, "Scroll")) {
            // A middle click and the wheel mean nothing here, and the panel shows
            // the menu itself from the Menu property.
            reply_empty(call);
        } else {
            reply_error(call, DBUS_ERROR_UNKNOWN_METHOD, "Mètode desconegut.");
        }
        // Every method call has been given an answer by now, so libdbus must not add its own
        // "unknown method" error.
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    // A watcher that starts after the icon (the panel restarted) gets asked again.
    DBusHandlerResult handle_signal(DBusMessage* message) {
        if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        // The bus sends this signal both when the name gains an owner and when it loses one; an
        // empty new owner means the watcher left, and there is nobody to ask. The flag defers the
        // registration to the loop's next pass.
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                                  DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
            std::string_view(name) == WATCHER_NAME && *new_owner != '\0') {
            registre_pendent = true;
        }
        // A filter sees messages ahead of the object handlers; this one just watches, so the
        // message goes on to whoever else wants it.
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    void signal(const char* path, const char* interface, const char* name,
                const char* argument = nullptr) const {
        DBusMessage* message = dbus_message_new_signal(path, interface, name);
        if (message == nullptr) return;
        // libdbus takes the address of the string pointer, not the pointer itself. If the argument
        // cannot be added, the signal is dropped rather than sent without it.
        if (argument != nullptr &&
            !dbus_message_append_args(message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID)) {
            dbus_message_unref(message);
            return;
        }
        send(message);
    }

    void show(EstatIcona nou) {
        if (nou == estat) return;
        // Kept as a string_view so that the comparison below is by text, not by pointer. Going
        // from Sincronitzat to Error sends NewStatus and NewToolTip; from Error to Conflictes,
        // NewToolTip alone. `estat` changes before the signals go out, so a panel that reads the
        // properties back gets the new values.
        const std::string_view status_abans = status();
        estat = nou;
        if (status_abans != status()) signal(ITEM_PATH, ITEM_INTERFACE, "NewStatus", status());
        // The icon's name stays; what shows the state is its tooltip and, for the
        // states that need the player, the panel's attention icon.
        signal(ITEM_PATH, ITEM_INTERFACE, "NewToolTip");
    }

    // Asks the watcher to show the icon. Its answer is awaited in the loop, not
    // here: a watcher may look at the item before it answers, and the item must
    // be able to reply to it meanwhile.
    void register_with_watcher() {
        // Cleared before the attempt, so that a failure is not repeated on every tick; the next
        // attempt comes when the watcher gets a new owner.
        registre_pendent = false;
        BusMessage call{dbus_message_new_method_call(WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                                                     "RegisterStatusNotifierItem")};
        const char* service = icon.m_nom_bus.c_str();
        if (call.msg == nullptr ||
            !dbus_message_append_args(call.msg, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
            return;
        }
        DBusPendingCall* pending = nullptr;
        // libdbus can return true and still leave `pending` null when the connection is already
        // closed, so both are tested.
        if (!dbus_connection_send_with_reply(conn, call.msg, &pending, REGISTER_TIMEOUT_MS) ||
            pending == nullptr)
            return;
        // Only this thread reads the connection, so the answer cannot have come before the notice is set.
        dbus_pending_call_set_notify(pending, registered, this, nullptr);
        // Gives up this function's reference; the connection holds its own until the answer or the
        // timeout arrives.
        dbus_pending_call_unref(pending);
    }

    static void registered(DBusPendingCall* pending, void* data) {
        auto& servei = *static_cast<Servei*>(data);
        BusMessage answer{dbus_pending_call_steal_reply(pending)};
        // No watcher on the bus, a refusal and a timeout all arrive as error messages and are
        // treated alike.
        if (answer.msg != nullptr && dbus_message_get_type(answer.msg) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            servei.icon.m_presencia = PresenciaIcona::Registrada;
            return;
        }
        // `exchange` returns the previous value, so the message is printed on entering this state
        // and not again for further failures in a row.
        if (servei.icon.m_presencia.exchange(PresenciaIcona::SenseWatcher) != PresenciaIcona::SenseWatcher)
            print_line("Icona de la safata: cap panell no mostra icones d'estat; continuem sense icona.");
    }
};

namespace {

// libdbus takes plain function pointers, so these three recover the `Servei` from the data pointer
// that `run` registered with them.
DBusHandlerResult item_message(DBusConnection*, DBusMessage* message, void* data) {
    return static_cast<StatusIcon::Servei*>(data)->handle_item(message);
}
DBusHandlerResult menu_message(DBusConnection* conn, DBusMessage* message, void* data) {
    auto* servei = static_cast<StatusIcon::Servei*>(data);
    return answer_menu_call(conn, message, [servei](AccioIcona accio) { servei->post(accio); });
}
DBusHandlerResult filter_message(DBusConnection*, DBusMessage* message, void* data) {
    return static_cast<StatusIcon::Servei*>(data)->handle_signal(message);
}

}  // namespace

// Process 4242 gets "org.kde.StatusNotifierItem-4242-1". The trailing number is fixed, so a second
// icon in the same process would find the name taken and end up in SenseBus.
StatusIcon::StatusIcon(Sender<AccioIcona> accions, std::function<void()> wake, Settings settings)
    : m_accions(std::move(accions)),
      m_wake(std::move(wake)),
      m_settings(std::move(settings)),
      m_nom_bus("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1") {}

std::unique_ptr<StatusIcon> StatusIcon::start(Sender<AccioIcona> accions, std::function<void()> wake,
                                              Settings settings) {
    std::unique_ptr<StatusIcon> icon(
        new StatusIcon(std::move(accions), std::move(wake), std::move(settings)));
    try {
        // The thread starts once the object is at its final heap address, because `run` keeps
        // using it through the raw pointer.
        icon->m_thread = std::thread([raw = icon.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        print_error_line(std::string("No es pot iniciar el thread de la icona de la safata: ") + e.what());
        return nullptr;
    }
    return icon;
}

// Once in its loop, the thread looks at `m_stop` between dispatches, so an idle one takes up to a
// tick to end. The join keeps the members alive until it has.
StatusIcon::~StatusIcon() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void StatusIcon::set_estat(EstatIcona estat) {
    std::lock_guard lock(m_mutex);
    // Holds just the latest request: states set and replaced between two passes of the loop are
    // never shown.
    m_estat_demanat = estat;
}

void StatusIcon::run() {
    const auto sense_bus = [this] {
        m_presencia = PresenciaIcona::SenseBus;
        print_line("Icona de la safata: no hi ha bus de sessió; continuem sense icona.");
    };
    // Without an address libdbus would try to launch a bus of its own.
    std::string address;
    // An address in the settings wins over the environment even when it is empty, which then means
    // no bus at all.
    if (m_settings.bus_address) {
        address = *m_settings.bus_address;
    } else if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr) {
        address = env;
    }
    if (address.empty()) return sense_bus();

    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared with other users of libdbus in this process, so this
    // thread alone reads and dispatches it.
    BusConnection connection{dbus_connection_open_private(address.c_str(), &error)};
    if (connection.conn == nullptr) {
        dbus_error_free(&error);
        return sense_bus();
    }
    // Losing the bus must end this thread's loop, not the whole process.
    dbus_connection_set_exit_on_disconnect(connection.conn, FALSE);
    // A private connection has to register with the bus before it may ask for a name. Without
    // queueing, a name already taken is reported at once and counts as a failure.
    if (!dbus_bus_register(connection.conn, &error) ||
        dbus_bus_request_name(connection.conn, m_nom_bus.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        dbus_error_free(&error);
        return sense_bus();
    }

    Servei servei{{connection.conn}, *this};
    {
        // Takes the state already asked for before the objects exist, so the panel's first read
        // gets it and no change signal is needed.
        std::lock_guard lock(m_mutex);
        servei.estat = m_estat_demanat;
    }
    const DBusObjectPathVTable item_table{nullptr, item_message, nullptr, nullptr, nullptr, nullptr};
    const DBusObjectPathVTable menu_table{nullptr, menu_message, nullptr, nullptr, nullptr, nullptr};
    // Both objects are in place before the loop first calls the watcher, which may read them as
    // soon as it hears the bus name.
    if (!dbus_connection_register_object_path(connection.conn, ITEM_PATH, &item_table, &servei) ||
        !dbus_connection_register_object_path(connection.conn, MENU_PATH, &menu_table, &servei) ||
        !dbus_connection_add_filter(connection.conn, filter_message, &servei, nullptr)) {
        return sense_bus();
    }
    // With no error argument the call does not wait for the bus to confirm the rule. Without the
    // rule the bus would not deliver this broadcast, and `filter_message` would never learn of a
    // restarted watcher.
    dbus_bus_add_match(connection.conn,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                       nullptr);

    // The longest an idle pass waits for a message, and so also the usual delay before a new state
    // or a stop request is noticed.
    const int tick_ms = static_cast<int>(m_settings.tick.count());
    while (!m_stop) {
        if (servei.registre_pendent) servei.register_with_watcher();
        // Copied out under the lock and shown after it is released, so that `set_estat` does not
        // wait for bus work.
        EstatIcona demanat;
        {
            std::lock_guard lock(m_mutex);
            demanat = m_estat_demanat;
        }
        servei.show(demanat);
        // The message handlers and `registered` run inside this call, on this thread, which is why
        // `Servei` needs no lock. It returns false once the disconnection has been processed.
        if (!dbus_connection_read_write_dispatch(connection.conn, tick_ms)) {
            // The bus went away (the session ends): so did the icon.
            m_presencia = PresenciaIcona::SenseBus;
            break;
        }
    }
    // `servei` lives on this stack, so the handlers holding its address are removed before the
    // function returns.
    dbus_connection_remove_filter(connection.conn, filter_message, &servei);
    dbus_connection_unregister_object_path(connection.conn, ITEM_PATH);
    dbus_connection_unregister_object_path(connection.conn, MENU_PATH);
    // Blocks until the replies and signals still queued have been written out.
    dbus_connection_flush(connection.conn);
}

}  // namespace rovak::gui
