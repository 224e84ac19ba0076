#include "rk_gui/frame_driver.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <imgui.h>

#include "rk_gui/close_handling.h"
#include "rk_gui/keyboard.h"
#include "rk_gui/platform/folder_picker.h"
#include "rk_gui/progress.h"
#include "rk_gui/screens/screens.h"
#include "rk_gui/style.h"

namespace rovak::gui {

namespace {

// How often the rows' counts of what waits are checked when no run ends: a change on
// the server or in a folder shows within this.
constexpr auto PENDENTS_CADA = std::chrono::minutes(3);
constexpr std::string_view TANCANT = "Esperant que acabi la sincronització per tancar…";
constexpr std::string_view SEGON_PLA = "Acabar en segon pla";
constexpr std::string_view NO_TANCAR = "No tancar";

void handle_close(RkGUI& app, FrameContext& frame) {
    if (frame.close_requested && handle_close_request(app) == CloseDecision::Hide) {
        if (frame.hide_window) frame.hide_window();
    }
}

// A closing window goes away once the synchronisation and the writes it waits
// for are done; until then it says so over whatever screen it shows.
void finish_close(RkGUI& app, FrameContext& frame) {
    if (!app.tancant) return;
    if (ready_to_close(app)) {
        frame.close_now = true;
        return;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(
        ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
        ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##rk_tancant", nullptr, flags)) {
        // On one line: the window sizes itself to its content, which a wrapped text would not give it.
        ImGui::AlignTextToFramePadding();
        ui_spinner();
        ImGui::SameLine();
        ui_label(TANCANT);
        ui_space(SPACE_ROW);
        // The work goes on in the program, hidden, which ends once it is done.
        if (ui_button(ButtonStyle::Neutral, SEGON_PLA) && frame.hide_window) frame.hide_window();
        ImGui::SameLine();
        // Or the window stays: nothing is cancelled half done, the work just finishes as usual.
        if (ui_button(ButtonStyle::Danger, NO_TANCAR)) {
            app.tancant = false;
            if (frame.cancel_close) frame.cancel_close();
        }
    }
    ImGui::End();
}

void start_threads(RkGUI& app, FrameContext& frame) {
    if (!app.instancia_unica_iniciada) {
        print_line("Instancia principal: iniciant thread d'instancia única.");
        app.instancia_unica_iniciada = true;
        if (frame.start_listener) {
            if (auto started = frame.start_listener(); !started) frame.fatal = started.take_error();
        }
    }
    if (!app.sync_thread_iniciat && app.config_sincronitzar_cada_x_minuts != 0) {
        app.start_sync_thread();
        app.config_sync_thread();
    }
}

void draw_current_screen(RkGUI& app, Storage* storage) {
    switch (app.pantalla) {
        case Pantalla::Dashboard:
            // With no game the list is reloaded every frame, so a folder that appears is picked up.
            // A reload already on its way does the empty list's reload for this frame.
            // A configuration file that does not load is not read again every frame: only once
            // it changes or the user asks (vigilar_configuracio).
            if (app.pantalla_anterior != Pantalla::Dashboard ||
                (app.videojocs_habilitats.empty() && !app.error_configuracio &&
                 app.commands().pending(CommandKind::JocsHabilitats) == 0)) {
                app.setup_dashboard_prehook();
                app.pantalla_anterior = Pantalla::Dashboard;
            }
            app.setup_dashboard(storage);
            break;
        case Pantalla::EditarJoc:
            if (app.pantalla_anterior != Pantalla::EditarJoc) {
                app.setup_editar_joc_prehook();
                app.pantalla_anterior = Pantalla::EditarJoc;
            }
            app.setup_editar_joc(storage);
            break;
        case Pantalla::Configuracio:
            app.pantalla_anterior = Pantalla::Configuracio;
            app.setup_configuracio(storage);
            break;
        case Pantalla::Historial:
            // Its list was loaded by the action that opened it.
            app.pantalla_anterior = Pantalla::Historial;
            app.setup_historial(storage);
            break;
    }
}

void draw_central_area(RkGUI& app, Storage* storage) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The menu bar takes one frame height at the top; the central area is the rest.
    const float top = ImGui::GetFrameHeight();
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x, viewport->Pos.y + top));
    ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, std::max(0.0f, viewport->Size.y - top)));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings |
                                       ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin("##rk_central", nullptr, flags)) {
        const float available = ImGui::GetContentRegionAvail().x;
        const float width = std::min(CONTENT_WIDTH, available);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (available - width) * 0.5f));
        if (ImGui::BeginChild("##rk_columna", ImVec2(width, 0.0f), false)) draw_current_screen(app, storage);
        ImGui::EndChild();
    }
    ImGui::End();
}

}  // namespace

bool drain_worker_messages(RkGUI& app) {
    if (!app.sync_receiver) return false;
    bool any = false;
    while (auto message = app.sync_receiver->try_recv()) {
        app.mostrar_informe(std::move(*message));
        any = true;
    }
    // A synchronisation in the background may have opened or carried away a conflict.
    if (any) app.carregar_conflictes();
    return any;
}

bool wants_frames(const RkGUI& app) {
    // GTK's folder chooser is moved along by the frames.
    return app.treballant() || app.tancant || folder_picker_open() == SelectorCarpeta::Gtk;
}

void ui(RkGUI& app, FrameContext& frame) {
    keyboard_frame_start();
    handle_close(app, frame);
    start_threads(app, frame);
    drain_worker_messages(app);
    apply_command_results(app);
    app.vigilar_configuracio();
    apply_rk_style(system_prefers_dark());
    const std::function<void()> request_close =
        frame.request_close ? frame.request_close : std::function<void()>([] {});
    draw_menu_bar(app.pantalla, app.forcar_tancament, request_close);
    // The rows' counts of what waits follow every run that ends, and the clock.
    if (app.pantalla == Pantalla::Dashboard && app.jocs_carregats && !app.videojocs_habilitats.empty())
        app.seguir_pendents(PENDENTS_CADA);
    draw_central_area(app, frame.storage);
    // The form takes the chooser's answer itself; on any other screen the chooser
    // is still moved along, and the answer of a form the user left is dropped.
    if (app.pantalla != Pantalla::EditarJoc) poll_folder_picker();
    finish_close(app, frame);
}

}  // namespace rovak::gui
