#include "rk_gui/platform/folder_picker.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dbus/dbus.h>

#include <GLFW/glfw3.h>
#include <gtk/gtk.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/dbus_handles.h"
#include "rk_gui/channel.h"
#include "rk_gui/platform/bus_reply.h"
#include "rk_gui/style.h"
// Last: the X11 headers define short macro names that clash with the above.
#include <gdk/gdkx.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace rovak::gui {

namespace {

// Frames after the chooser closes during which the pointer is ignored: the
// first takes the clicks queued while it closed, the next their releases, one
// more for safety.
constexpr std::intptr_t GUARD_FRAMES = 3;

constexpr const char* TITLE = "Seleccionar carpeta";
// The chooser's size where the screen has room for it.
constexpr int DIALOG_WIDTH = 860;
constexpr int DIALOG_HEIGHT = 620;
// A frame hands GTK at most this many events, so that a busy chooser cannot hold it up.
constexpr int GTK_EVENTS_PER_FRAME = 64;

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* FILE_CHOOSER = "org.freedesktop.portal.FileChooser";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";
// How long the portal may take to take the request (not to answer it: the
// user takes as long as they like).
constexpr int PORTAL_CALL_TIMEOUT_MS = 5000;
// How often the portal's thread looks whether the window went away.
constexpr int PORTAL_TICK_MS = 50;

// Runs right after the toolkit has read the input of a new frame, before any
// widget looks at it; the frames left travel in the hook's user data.
void mouse_guard_hook(ImGuiContext* context, ImGuiContextHook* hook) {
    ImGuiIO& io = context->IO;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (int i = 0; i < IM_ARRAYSIZE(io.MouseDown); ++i) {
        io.MouseDown[i] = false;
        io.MouseClicked[i] = false;
        io.MouseDoubleClicked[i] = false;
        io.MouseReleased[i] = false;
    }
    io.MouseWheel = 0.0f;
    io.MouseWheelH = 0.0f;
    const std::intptr_t left = reinterpret_cast<std::intptr_t>(hook->UserData) - 1;
    if (left <= 0) {
        ImGui::RemoveContextHook(context, hook->HookId);
    } else {
        hook->UserData = reinterpret_cast<void*>(left);
    }
}

void guard_mouse() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) return;
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_NewFramePost;
    hook.Callback = mouse_guard_hook;
    hook.UserData = reinterpret_cast<void*>(GUARD_FRAMES);
    ImGui::AddContextHook(context, &hook);
}

bool gtk_ready() {
    static const bool ready = [] {
        // Number formatting (ours and the toolkit's) must not follow the user's locale.
        gtk_disable_setlocale();
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ready;
}

// The X11 window of the program's own window (current GL context), or 0
// when there is none or it is not an X11 window.
unsigned long own_x11_window() {
    const char* backend =
        ImGui::GetCurrentContext() != nullptr ? ImGui::GetIO().BackendPlatformName : nullptr;
    if (backend == nullptr || std::strstr(backend, "glfw") == nullptr) return 0;
    GLFWwindow* window = glfwGetCurrentContext();
    return window != nullptr ? glfwGetX11Window(window) : 0;
}

// ---- The desktop portal, on a thread of its own ----

enum class FiPortal {
    Triada,        // the user chose a folder
    Cancellada,    // the user closed the chooser without one
    Indisponible,  // no bus, no portal, or it refused the request: GTK's chooser instead
};

struct RespostaPortal {
    FiPortal fi = FiPortal::Indisponible;
    std::string carpeta;
};

// The path where the portal puts the request of `token` from this connection, known
// before the call so that its answer cannot come before we listen for it.
std::string request_path(DBusConnection* conn, const std::string& token) {
    std::string sender = dbus_bus_get_unique_name(conn);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

void listen_to(DBusConnection* conn, const std::string& path) {
    const std::string rule = "type='signal',sender='" + std::string(PORTAL_NAME) + "',interface='" + REQUEST +
                             "',member='Response',path='" + path + "'";
    dbus_bus_add_match(conn, rule.c_str(), nullptr);
}

// The first folder of a Response's results ("a{sv}" holding "uris" as "as").
std::optional<std::string> first_uri(DBusMessageIter* results) {
    if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) return std::nullopt;
    DBusMessageIter entries;
    dbus_message_iter_recurse(results, &entries);
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        const char* key = nullptr;
        if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            if (std::strcmp(key, "uris") == 0 &&
                dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
                DBusMessageIter value;
                dbus_message_iter_recurse(&entry, &value);
                std::vector<std::string> uris;
                if (read_strings(&value, uris) && !uris.empty()) return uris.front();
                return std::nullopt;
            }
        }
        dbus_message_iter_next(&entries);
    }
    return std::nullopt;
}

RespostaPortal read_response(DBusMessage* signal) {
    DBusMessageIter iter;
    dbus_uint32_t code = 2;
    if (!dbus_message_iter_init(signal, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_UINT32)
        return {FiPortal::Cancellada, {}};
    dbus_message_iter_get_basic(&iter, &code);
    dbus_message_iter_next(&iter);
    // 0: chosen; 1: cancelled by the user; 2: ended some other way.
    if (code != 0) return {FiPortal::Cancellada, {}};
    const auto uri = first_uri(&iter);
    const auto path = uri ? path_from_file_uri(*uri) : std::nullopt;
    if (!path) return {FiPortal::Cancellada, {}};
    return {FiPortal::Triada, *path};
}

// Asks the portal for a folder and waits for the user's answer, or for `stop`.
RespostaPortal ask_portal(const std::string& address, const std::string& parent,
                          const std::atomic<bool>& stop) {
    DBusError error;
    dbus_error_init(&error);
    BusConnection connection{dbus_connection_open_private(address.c_str(), &error)};
    if (connection.conn == nullptr) {
        dbus_error_free(&error);
        return {};
    }
    DBusConnection* conn = connection.conn;
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    if (!dbus_bus_register(conn, &error)) {
        dbus_error_free(&error);
        return {};
    }
    static std::atomic<unsigned> requests{0};
    const std::string token = "rovak" + std::to_string(++requests);
    std::string handle = request_path(conn, token);
    listen_to(conn, handle);

    BusMessage call{dbus_message_new_method_call(PORTAL_NAME, PORTAL_PATH, FILE_CHOOSER, "OpenFile")};
    if (call.msg == nullptr) return {};
    DBusMessageIter args;
    dbus_message_iter_init_append(call.msg, &args);
    Escriptor w(&args);
    const bool built = w.string(parent.c_str()) && w.string(TITLE) &&
                       w.container(DBUS_TYPE_ARRAY, "{sv}", [&](Escriptor& options) {
                           return options.entry("handle_token", "s", [&](Escriptor& v) {
                               return v.string(token.c_str());
                           }) && options.entry("directory", "b", [](Escriptor& v) {
                               return v.boolean(true);
                           }) && options.entry("modal", "b", [](Escriptor& v) { return v.boolean(true); });
                       });
    if (!built) return {};
    BusMessage reply{
        dbus_connection_send_with_reply_and_block(conn, call.msg, PORTAL_CALL_TIMEOUT_MS, &error)};
    if (reply.msg == nullptr) {
        dbus_error_free(&error);
        return {};
    }
    const char* returned = nullptr;
    if (!dbus_message_get_args(reply.msg, nullptr, DBUS_TYPE_OBJECT_PATH, &returned, DBUS_TYPE_INVALID))
        return {};
    // An older portal picks the path itself.
    if (handle != returned) {
        handle = returned;
        listen_to(conn, handle);
    }

    while (!stop) {
        if (!dbus_connection_read_write(conn, PORTAL_TICK_MS)) return {FiPortal::Cancellada, {}};
        while (DBusMessage* message = dbus_connection_pop_message(conn)) {
            BusMessage owned{message};
            if (dbus_message_is_signal(message, REQUEST, "Response") &&
                dbus_message_get_path(message) != nullptr && handle == dbus_message_get_path(message)) {
                return read_response(message);
            }
        }
    }
    // The window goes away: take the chooser down with it.
    BusMessage close{dbus_message_new_method_call(PORTAL_NAME, handle.c_str(), REQUEST, "Close")};
    if (close.msg != nullptr) {
        dbus_message_set_no_reply(close.msg, TRUE);
        dbus_connection_send(conn, close.msg, nullptr);
        dbus_connection_flush(conn);
    }
    return {FiPortal::Cancellada, {}};
}

// ---- GTK's chooser, moved along by the frames ----

struct Owner {
    unsigned long xid = 0;
    GdkWindow* foreign = nullptr;
};

// Keeps the chooser above our window and tied to it, as a dialog of its own
// would be: the window manager learns it through the dialog's transient-for
// property once the dialog has its X11 window.
void make_transient(GtkWidget* dialog, gpointer data) {
    auto* owner = static_cast<Owner*>(data);
    if (owner->foreign != nullptr)
        gdk_window_set_transient_for(gtk_widget_get_window(dialog), owner->foreign);
}

// The work area of the monitor our window is on (the first one without it):
// without a window manager nothing else keeps the chooser on the screen.
std::optional<GdkRectangle> work_area(GdkDisplay* display, GdkWindow* near) {
    GdkMonitor* monitor = near != nullptr ? gdk_display_get_monitor_at_window(display, near) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return area;
}

// Called once the chooser shows: it sets its own default size as it maps (from
// its font and the size it last had), which may be larger than the screen.
void fit_to_screen(GtkWindow* window, const Owner& owner) {
    const auto area = work_area(gtk_widget_get_display(GTK_WIDGET(window)), owner.foreign);
    if (!area) return;
    const int width = std::min(DIALOG_WIDTH, area->width);
    const int height = std::min(DIALOG_HEIGHT, area->height);
    gtk_window_resize(window, width, height);
    GdkGeometry hints{};
    hints.max_width = area->width;
    hints.max_height = area->height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MAX_SIZE);
    gtk_window_move(window, area->x + (area->width - width) / 2, area->y + (area->height - height) / 2);
}

// ---- The one chooser the window may have open ----

struct Selector {
    SelectorCarpeta obert = SelectorCarpeta::Cap;
    std::function<std::optional<std::string>()> substitut;
    std::function<void()> wake;
    // The answer of a chooser that closed, waiting for a poll.
    std::optional<RespostaCarpeta> resposta;

    // The portal's thread and its answer.
    std::atomic<bool> stop_portal{false};
    std::thread portal;
    std::optional<Receiver<RespostaPortal>> respostes_portal;

    GtkWidget* dialog = nullptr;
    GtkWidget* stand_in = nullptr;
    Owner owner;

    ~Selector() { close(); }

    void close() {
        end_portal();
        end_gtk(true);
        obert = SelectorCarpeta::Cap;
        resposta.reset();
    }

    void end_portal() {
        stop_portal = true;
        if (portal.joinable()) portal.join();
        respostes_portal.reset();
        stop_portal = false;
    }

    // `drain`: let GTK take its window down now; not from inside one of its handlers.
    void end_gtk(bool drain) {
        if (dialog != nullptr) gtk_widget_destroy(dialog);
        if (stand_in != nullptr) gtk_widget_destroy(stand_in);
        if (owner.foreign != nullptr) g_object_unref(owner.foreign);
        const bool had_one = dialog != nullptr;
        dialog = nullptr;
        stand_in = nullptr;
        owner = {};
        for (int i = 0; drain && had_one && i < GTK_EVENTS_PER_FRAME && gtk_events_pending(); ++i)
            gtk_main_iteration_do(FALSE);
    }

    void answer(RespostaCarpeta carpeta) {
        obert = SelectorCarpeta::Cap;
        resposta = std::move(carpeta);
    }

    bool start_portal() {
        // Without an address libdbus would try to launch a bus of its own.
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (address == nullptr || *address == '\0') return false;
        std::string parent;
        if (const unsigned long xid = own_x11_window(); xid != 0) {
            char text[32];
            std::snprintf(text, sizeof text, "x11:%lx", xid);
            parent = text;
        }
        auto [sender, receiver] = make_channel<RespostaPortal>();
        respostes_portal.emplace(std::move(receiver));
        try {
            // Moved in by an init-capture: Debian's clang cannot capture a structured binding by name.
            portal = std::thread(
                [this, address = std::string(address), parent, sender = std::move(sender)]() mutable {
                    sender.send(ask_portal(address, parent, stop_portal));
                    if (wake) wake();
                });
        } catch (const std::system_error&) {
            respostes_portal.reset();
            return false;
        }
        obert = SelectorCarpeta::Portal;
        return true;
    }

    static void on_response(GtkDialog* dialog, gint response, gpointer data) {
        auto& selector = *static_cast<Selector*>(data);
        RespostaCarpeta chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = filename;
                g_free(filename);
            }
        }
        selector.end_gtk(false);
        selector.answer(std::move(chosen));
    }

    bool start_gtk() {
        if (!gtk_ready()) return false;
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     system_prefers_dark() ? TRUE : FALSE, nullptr);
        owner.xid = own_x11_window();
        GdkDisplay* display = gdk_display_get_default();
        if (owner.xid != 0 && display != nullptr && GDK_IS_X11_DISPLAY(display))
            owner.foreign = gdk_x11_window_foreign_new_for_display(display, owner.xid);
        // GTK wants a GTK parent for a dialog; an unrealised stand-in satisfies it
        // without setting anything on the screen, and the realize handler then
        // points the dialog at our real window.
        stand_in = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        dialog = gtk_file_chooser_dialog_new(
            TITLE, GTK_WINDOW(stand_in), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel·lar",
            GTK_RESPONSE_CANCEL, "_Seleccionar", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        g_signal_connect_after(dialog, "realize", G_CALLBACK(make_transient), &owner);
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), this);
        gtk_widget_show(dialog);
        fit_to_screen(GTK_WINDOW(dialog), owner);
        obert = SelectorCarpeta::Gtk;
        return true;
    }

    void pump() {
        if (obert == SelectorCarpeta::Portal && respostes_portal) {
            if (auto got = respostes_portal->try_recv()) {
                if (portal.joinable()) portal.join();
                respostes_portal.reset();
                if (got->fi == FiPortal::Indisponible) {
                    if (!start_gtk()) answer(std::nullopt);
                } else {
                    answer(got->fi == FiPortal::Triada ? RespostaCarpeta(std::move(got->carpeta))
                                                       : std::nullopt);
                }
            }
        }
        // The frame that sees the chooser close also lets GTK take its window down.
        if (dialog != nullptr) {
            for (int i = 0; i < GTK_EVENTS_PER_FRAME && gtk_events_pending(); ++i)
                gtk_main_iteration_do(FALSE);
        }
    }
};

Selector& selector() {
    static Selector instance;
    return instance;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> path_from_file_uri(std::string_view uri) {
    constexpr std::string_view SCHEME = "file://";
    if (uri.substr(0, SCHEME.size()) != SCHEME) return std::nullopt;
    uri.remove_prefix(SCHEME.size());
    // Only this machine's files: an empty host or "localhost".
    if (uri.substr(0, 9) == "localhost") uri.remove_prefix(9);
    if (uri.empty() || uri.front() != '/') return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] != '%') {
            path += uri[i];
            continue;
        }
        if (i + 2 >= uri.size()) return std::nullopt;
        const int high = hex_value(uri[i + 1]);
        const int low = hex_value(uri[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // A folder's path, as GTK's chooser gives it: no trailing slash but for the root.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool open_folder_picker() {
    Selector& s = selector();
    if (s.obert != SelectorCarpeta::Cap) return false;
    s.resposta.reset();
    if (s.substitut) {
        s.obert = SelectorCarpeta::Substitut;
        s.answer(s.substitut());
        return true;
    }
    if (!s.start_portal() && !s.start_gtk()) s.answer(std::nullopt);
    return true;
}

std::optional<RespostaCarpeta> poll_folder_picker() {
    Selector& s = selector();
    s.pump();
    if (!s.resposta) return std::nullopt;
    std::optional<RespostaCarpeta> answer = std::move(s.resposta);
    s.resposta.reset();
    guard_mouse();
    return answer;
}

void pump_folder_picker() {
    selector().pump();
}

SelectorCarpeta folder_picker_open() {
    return selector().obert;
}

void close_folder_picker() {
    selector().close();
}

void set_folder_picker_wake(std::function<void()> wake) {
    Selector& s = selector();
    // The portal's thread reads it: never changed under it.
    s.end_portal();
    if (s.obert == SelectorCarpeta::Portal) s.obert = SelectorCarpeta::Cap;
    s.wake = std::move(wake);
}

void set_folder_picker(std::function<std::optional<std::string>()> picker) {
    Selector& s = selector();
    s.close();
    s.substitut = std::move(picker);
}

}  // namespace rovak::gui
