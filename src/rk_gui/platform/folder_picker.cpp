#include "rk_gui/platform/folder_picker.h"

#include <cfloat>
#include <cstdint>
#include <cstring>

#include <GLFW/glfw3.h>
#include <gtk/gtk.h>
#include <imgui.h>
#include <imgui_internal.h>
// Last: the X11 headers define short macro names that clash with the above.
#include <gdk/gdkx.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace rovak::gui {

namespace {

// Frames after the dialog closes during which the pointer is ignored: the
// first takes the clicks queued while the dialog was up, the next their
// releases, one more for safety.
constexpr std::intptr_t GUARD_FRAMES = 3;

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

std::function<std::optional<std::string>()>& picker_override() {
    static std::function<std::optional<std::string>()> picker;
    return picker;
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

// Keeps the dialog above our window and tied to it, as a dialog of its own
// would be: the window manager learns it through the dialog's transient-for
// property once the dialog has its X11 window.
struct Owner {
    unsigned long xid = 0;
    GdkWindow* foreign = nullptr;
};

void make_transient(GtkWidget* dialog, gpointer data) {
    auto* owner = static_cast<Owner*>(data);
    GdkDisplay* display = gtk_widget_get_display(dialog);
    if (owner->xid == 0 || !GDK_IS_X11_DISPLAY(display)) return;
    owner->foreign = gdk_x11_window_foreign_new_for_display(display, owner->xid);
    if (owner->foreign != nullptr)
        gdk_window_set_transient_for(gtk_widget_get_window(dialog), owner->foreign);
}

std::optional<std::string> run_native_dialog() {
    if (!gtk_ready()) return std::nullopt;
    Owner owner{own_x11_window(), nullptr};
    // GTK's own dialog, so that it can be tied to our (non-GTK) window. GTK
    // wants a GTK parent for a dialog; an unrealised stand-in satisfies it
    // without setting anything on the screen, and the realize handler then
    // points the dialog at our real window.
    GtkWidget* stand_in = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        nullptr, GTK_WINDOW(stand_in), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel·lar",
        GTK_RESPONSE_CANCEL, "_Seleccionar", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect_after(dialog, "realize", G_CALLBACK(make_transient), &owner);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = filename;
            g_free(filename);
        }
    }
    gtk_widget_destroy(dialog);
    gtk_widget_destroy(stand_in);
    if (owner.foreign != nullptr) g_object_unref(owner.foreign);
    // Let GTK take its window down before our frame goes on.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return chosen;
}

void drain_window_events() {
    // Clicks made on our window while the dialog was modal are still queued;
    // take them now so that they land in the guarded frames.
    const char* backend = ImGui::GetIO().BackendPlatformName;
    if (backend != nullptr && std::strstr(backend, "glfw") != nullptr) glfwPollEvents();
}

}  // namespace

std::optional<std::string> pick_folder() {
    std::optional<std::string> chosen = picker_override() ? picker_override()() : run_native_dialog();
    drain_window_events();
    guard_mouse();
    return chosen;
}

void set_folder_picker(std::function<std::optional<std::string>()> picker) {
    picker_override() = std::move(picker);
}

}  // namespace rovak::gui
