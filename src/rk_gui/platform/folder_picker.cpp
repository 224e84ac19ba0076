#include "rk_gui/platform/folder_picker.h"

#include <cfloat>
#include <cstdint>
#include <cstring>

#include <GLFW/glfw3.h>
#include <gtk/gtk.h>
#include <imgui.h>
#include <imgui_internal.h>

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

std::optional<std::string> run_native_dialog() {
    if (!gtk_ready()) return std::nullopt;
    // The native variant goes through the desktop portal when one runs and
    // falls back to GTK's own dialog otherwise.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = filename;
            g_free(filename);
        }
    }
    g_object_unref(dialog);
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
