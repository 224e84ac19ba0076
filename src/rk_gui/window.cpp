// The window shell: the single-instance lock, the GLFW window with its OpenGL
// renderer, the event loop that draws only when something happened, and the
// store that keeps the window's options, geometry and interface memory.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "rk_gui/app_state.h"
#include "rk_gui/close_handling.h"
#include "rk_gui/fonts.h"
#include "rk_gui/frame_driver.h"
#include "rk_gui/platform/folder_picker.h"
#include "rk_gui/platform/single_instance.h"
#include "rk_gui/progress.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/status_icon_link.h"
#include "rk_gui/storage.h"
#include "rk_gui/sync_activity.h"

namespace rovak::gui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* WINDOW_TITLE = "Rovak: Sincronitzacio de partides guardades";
constexpr int DEFAULT_WIDTH = 800;
constexpr int DEFAULT_HEIGHT = 600;
constexpr auto SAVE_PERIOD = std::chrono::seconds(30);
// An idle visible window still wakes now and then to show a report that the
// worker sent; it draws only when one arrived.
constexpr auto VISIBLE_IDLE_WAKE = std::chrono::seconds(1);
// The toolkit settles hover states and layout over a few frames after each event.
constexpr int FRAMES_AFTER_EVENT = 3;
// While work runs the window draws at this pace, so that its spinner turns and
// its progress moves without any input.
constexpr auto BUSY_FRAME = std::chrono::milliseconds(33);

// Set from GLFW callbacks (main thread) and from the activation listener.
std::atomic<bool> g_input_seen{false};
std::atomic<bool> g_activation_requested{false};

void note_input() {
    g_input_seen = true;
}

// The toolkit looks at the keys once per frame, so a key pressed and let go
// between two frames (a quick tap while the loop slept, or keys sent by a
// tool) would never be seen down; such a key is held down for one frame, with
// the modifiers that were down when it was pressed (Shift+Tab stays Shift+Tab
// even when Shift went up before the frame). Both lists belong to the main
// thread, where GLFW calls back.
struct KeyPress {
    int key = 0;
    int mods = 0;
};
std::vector<KeyPress> g_keys_pressed;
std::vector<int> g_keys_held;

void hold_short_key_presses(GLFWwindow* window) {
    ImGuiIO& io = ImGui::GetIO();
    constexpr int KEYS = IM_ARRAYSIZE(io.KeysDown);
    const auto valid = [](int key) { return key >= 0 && key < KEYS; };
    for (int key : g_keys_held) {
        if (valid(key) && glfwGetKey(window, key) == GLFW_RELEASE) io.KeysDown[key] = false;
    }
    g_keys_held.clear();
    int mods = 0;
    for (const KeyPress& press : g_keys_pressed) {
        if (!valid(press.key) || io.KeysDown[press.key]) continue;
        io.KeysDown[press.key] = true;
        g_keys_held.push_back(press.key);
        mods |= press.mods;
    }
    g_keys_pressed.clear();
    io.KeyShift =
        io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT] || (mods & GLFW_MOD_SHIFT);
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL] ||
                 (mods & GLFW_MOD_CONTROL);
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT] || (mods & GLFW_MOD_ALT);
    io.KeySuper =
        io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER] || (mods & GLFW_MOD_SUPER);
}

struct Geometry {
    int x = 0;
    int y = 0;
    int width = DEFAULT_WIDTH;
    int height = DEFAULT_HEIGHT;
};

std::optional<Geometry> read_geometry(const Storage* storage) {
    if (storage == nullptr) return std::nullopt;
    const auto text = storage->get_string(STORAGE_KEY_WINDOW);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    Geometry geometry;
    if (!(in >> geometry.x >> geometry.y >> geometry.width >> geometry.height)) return std::nullopt;
    if (geometry.width < 100 || geometry.height < 100 || geometry.width > 16384 || geometry.height > 16384) {
        return std::nullopt;
    }
    return geometry;
}

std::string write_geometry(const Geometry& geometry) {
    return std::to_string(geometry.x) + " " + std::to_string(geometry.y) + " " +
           std::to_string(geometry.width) + " " + std::to_string(geometry.height);
}

Geometry current_geometry(GLFWwindow* window) {
    Geometry geometry;
    glfwGetWindowPos(window, &geometry.x, &geometry.y);
    glfwGetWindowSize(window, &geometry.width, &geometry.height);
    return geometry;
}

bool is_visible(GLFWwindow* window) {
    return glfwGetWindowAttrib(window, GLFW_VISIBLE) == GLFW_TRUE &&
           glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_FALSE;
}

void install_input_callbacks(GLFWwindow* window) {
    // The toolkit's backend chains to callbacks installed before it, so these
    // only note that something happened and the loop should draw.
    glfwSetCursorPosCallback(window, [](GLFWwindow*, double, double) { note_input(); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow*, int, int, int) { note_input(); });
    glfwSetScrollCallback(window, [](GLFWwindow*, double, double) { note_input(); });
    glfwSetKeyCallback(window, [](GLFWwindow*, int key, int, int action, int mods) {
        if (action == GLFW_PRESS) g_keys_pressed.push_back({key, mods});
        note_input();
    });
    glfwSetCharCallback(window, [](GLFWwindow*, unsigned int) { note_input(); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow*, int) { note_input(); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow*, int) { note_input(); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow*, int, int) { note_input(); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow*, int, int) { note_input(); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow*) { note_input(); });
    glfwSetWindowCloseCallback(window, [](GLFWwindow*) { note_input(); });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow*, int) { note_input(); });
}

class Shell {
public:
    Shell(GLFWwindow* window, std::optional<Storage> storage)
        : m_window(window), m_storage(std::move(storage)) {
        if (auto geometry = read_geometry(storage_ptr())) m_geometry = *geometry;
    }

    Storage* storage_ptr() { return m_storage ? &*m_storage : nullptr; }

    void show_first_time() {
        glfwSetWindowSize(m_window, m_geometry.width, m_geometry.height);
        glfwShowWindow(m_window);
        // A window manager may place a newly shown window itself; the stored place wins.
        if (read_geometry(storage_ptr())) glfwSetWindowPos(m_window, m_geometry.x, m_geometry.y);
    }

    void hide() {
        if (is_visible(m_window)) m_geometry = current_geometry(m_window);
        glfwSetWindowShouldClose(m_window, GLFW_FALSE);
        glfwHideWindow(m_window);
    }

    void activate() {
        const bool was_hidden = glfwGetWindowAttrib(m_window, GLFW_VISIBLE) == GLFW_FALSE;
        glfwShowWindow(m_window);
        if (glfwGetWindowAttrib(m_window, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(m_window);
        if (was_hidden) glfwSetWindowPos(m_window, m_geometry.x, m_geometry.y);
        glfwFocusWindow(m_window);
    }

    // The toolkit's save: the record, then the geometry and interface memory, then the file.
    // The periodic save leaves the file to the command worker, so that a slow disk never
    // holds up a frame; the last one, as the window goes, writes it here.
    void persist(RkGUI& app, bool periodic = false) {
        app.save(storage_ptr());
        if (!m_storage) return;
        if (is_visible(m_window)) m_geometry = current_geometry(m_window);
        m_storage->set_string(STORAGE_KEY_WINDOW, write_geometry(m_geometry));
        m_storage->set_string(STORAGE_KEY_INTERFACE, ImGui::SaveIniSettingsToMemory());
        if (periodic) {
            app.flush_storage(*m_storage, false);
        } else if (auto flushed = m_storage->flush(); !flushed) {
            print_error_line(flushed.error().message);
        }
    }

private:
    GLFWwindow* m_window;
    std::optional<Storage> m_storage;
    Geometry m_geometry;
};

void render(GLFWwindow* window) {
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(clear.x, clear.y, clear.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

Result<void> event_loop(GLFWwindow* window, Shell& shell, RkGUI& app, EnllacIcona& icona) {
    FrameContext frame;
    frame.storage = shell.storage_ptr();
    frame.hide_window = [&] { shell.hide(); };
    frame.request_close = [window] {
        glfwSetWindowShouldClose(window, GLFW_TRUE);
        note_input();
    };
    frame.cancel_close = [window] { glfwSetWindowShouldClose(window, GLFW_FALSE); };
    frame.start_listener = [] {
        return start_single_instance_thread(
            [] {
                // The window system is only touched from the main thread; this wakes it.
                g_activation_requested = true;
                glfwPostEmptyEvent();
            },
            instance_names().socket);
    };

    const ControlsFinestra controls{[&] {
                                        shell.activate();
                                        note_input();
                                    },
                                    frame.request_close};

    auto next_save = Clock::now() + SAVE_PERIOD;
    int frames_due = FRAMES_AFTER_EVENT;
    std::uint64_t runs_seen = activitat_sync().acabades;
    while (true) {
        const auto now = Clock::now();
        const bool busy = is_visible(window) && wants_frames(app);
        if (frames_due > 0) {
            glfwPollEvents();
        } else if (busy) {
            glfwWaitEventsTimeout(std::chrono::duration<double>(BUSY_FRAME).count());
            frames_due = 1;
        } else {
            const auto until_save = std::max(Clock::duration::zero(), next_save - now);
            const auto wait =
                is_visible(window) ? std::min<Clock::duration>(VISIBLE_IDLE_WAKE, until_save) : until_save;
            glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
        }
        if (g_activation_requested.exchange(false)) {
            shell.activate();
            note_input();
        }
        if (icona.apply_actions(app, controls)) note_input();
        if (g_input_seen.exchange(false)) frames_due = FRAMES_AFTER_EVENT;
        const bool close_requested = glfwWindowShouldClose(window) == GLFW_TRUE;
        if (!is_visible(window) && !close_requested) {
            // Nothing is drawn while hidden; frames owed to earlier events are dropped,
            // or the loop would poll instead of waiting.
            frames_due = 0;
            // A window hidden while it waited to close ("Acabar en segon pla") still takes the
            // work's results, and the program ends once nothing that writes is left.
            if (app.tancant) {
                drain_worker_messages(app);
                apply_command_results(app);
                if (ready_to_close(app)) return {};
            } else if (icona.present()) {
                // The icon shows what the hidden window would: the runs' outcomes and the
                // conflicts they left. A background run's report may come after the wake its
                // end sent, so the conflicts are read again on the end itself.
                drain_worker_messages(app);
                apply_command_results(app);
                if (const std::uint64_t runs = activitat_sync().acabades; runs != runs_seen) {
                    runs_seen = runs;
                    app.carregar_conflictes();
                }
            }
        } else if (frames_due == 0 &&
                   (drain_worker_messages(app) || apply_command_results(app) || close_requested)) {
            frames_due = 1;
        }

        if (frames_due > 0) {
            --frames_due;
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            hold_short_key_presses(window);
            ImGui::NewFrame();
            frame.close_requested = glfwWindowShouldClose(window) == GLFW_TRUE;
            ui(app, frame);
            render(window);
            if (frame.fatal) return *frame.fatal;
            if (frame.close_now) return {};
        }
        if (Clock::now() >= next_save) {
            shell.persist(app, true);
            next_save = Clock::now() + SAVE_PERIOD;
        }
        icona.follow(app, is_visible(window));
    }
}

Result<void> run_window(const std::optional<std::string>& persistence_path) {
    std::optional<Storage> storage;
    if (auto path = persistence_path ? persistence_path : default_storage_path()) {
        storage = Storage::load(*path);
    }

    glfwSetErrorCallback([](int code, const char* description) {
        print_error_line("GLFW " + std::to_string(code) + ": " + description);
    });
    if (!glfwInit()) return make_error("No es pot iniciar el sistema de finestres.");
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(DEFAULT_WIDTH, DEFAULT_HEIGHT, WINDOW_TITLE, nullptr, nullptr);
    if (window == nullptr) {
        glfwTerminate();
        return make_error("No es pot obrir la finestra.");
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    install_input_callbacks(window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // The interface memory lives in the store, not in an imgui.ini of its own.
    io.IniFilename = nullptr;
    Shell shell(window, std::move(storage));
    if (Storage* store = shell.storage_ptr()) {
        if (auto ini = store->get_string(STORAGE_KEY_INTERFACE))
            ImGui::LoadIniSettingsFromMemory(ini->c_str(), ini->size());
    }
    if (auto fonts = load_fonts(*io.Fonts); !fonts) print_error_line(fonts.error().message);
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 130");

    RkGUI app = create_rk_gui(shell.storage_ptr());
    // A finished command wakes the loop, which may be waiting for events. When
    // the window goes away only requests to the server can still be running
    // (closing waits for the rest); they are not waited for.
    app.commands().set_wake([] { glfwPostEmptyEvent(); });
    app.commands().set_detach_on_destroy(true);
    // The icon in the panel, for a window that runs hidden; a start or end of a run,
    // on whichever thread, wakes the loop so that the icon follows it.
    auto [icon_actions, icon_receiver] = make_channel<AccioIcona>();
    std::optional<EnllacIcona> icona;
    icona.emplace(StatusIcon::start(std::move(icon_actions), [] { glfwPostEmptyEvent(); }),
                  std::move(icon_receiver));
    set_activitat_sync_wake([] { glfwPostEmptyEvent(); });
    // The portal's chooser answers on a thread of its own; the frame that takes it must come.
    set_folder_picker_wake([] {
        note_input();
        glfwPostEmptyEvent();
    });
    shell.show_first_time();
    auto result = event_loop(window, shell, app, *icona);
    shell.persist(app);
    // Nothing may wake the window system once it is gone.
    set_activitat_sync_wake({});
    // A chooser still open goes with the window.
    close_folder_picker();
    set_folder_picker_wake({});
    icona.reset();

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return result;
}

}  // namespace

Result<void> start_rk_gui(std::optional<std::string> persistence_path) {
    const InstanceNames names = instance_names();
    auto lock = InstanceLock::take(names.lock);
    if (!lock) {
        print_error_line(lock.error().message);
        return lock.take_error();
    }
    if (!lock->has_value()) {
        print_line("Instancia secundaria: intentant activar instancia principal.");
        send_activation(names.socket);
        return {};
    }
    print_line("Instancia principal: iniciant UI.");
    auto result = run_window(persistence_path);
    (*lock)->release();
    if (!result) print_error_line(result.error().message);
    return result;
}

}  // namespace rovak::gui
