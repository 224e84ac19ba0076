#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "rk_gui/rk_gui.h"
#include "rk_gui/style.h"
#include "videojoc/sync_progress.h"

namespace rovak::gui {

namespace {

constexpr std::string_view TORNAR = "← Tornar";
constexpr std::string_view RESTAURAR = "Restaurar";

void capcalera(RkGUI& app) {
    if (ui_button(ButtonStyle::Neutral, TORNAR)) app.pantalla = Pantalla::Dashboard;
    ui_space(SPACE_CARD);
    if (app.command_worker && app.command_worker->pending(CommandKind::Historial) > 0) {
        ui_busy_line("Carregant l'historial…");
    } else if (app.historial_versions.empty()) {
        ui_label("No hi ha cap versió anterior desada.");
    }
}

// One row per version: what it is on the left, its "Restaurar" at the right edge.
void versions_partida(RkGUI& app, const std::vector<VersioPartida>& versions) {
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const VersioPartida& versio = versions[i];
        // The rows are rebuilt every frame, so a row's id comes from what it
        // shows, never from where it lies in memory: a click spans frames.
        ImGui::PushID((std::to_string(i) + "/" + versio.hash + "/" + std::to_string(versio.id_servidor) +
                       "/" + std::to_string(versio.temps_s) + "/" + text_on(versio.on))
                          .c_str());
        ui_row_label(versio.id() + "  " + data_i_hora(versio.temps_s) + "  " + text_mida(versio.mida) + "  " +
                     text_on(versio.on));
        ImGui::SameLine();
        ui_align_right(ui_button_width(RESTAURAR));
        if (ui_button(ButtonStyle::Primary, RESTAURAR)) app.restaurar_versio(versio);
        ui_separator();
        ImGui::PopID();
    }
}

}  // namespace

void RkGUI::setup_historial(Storage* /*storage*/) {
    ui_space(SPACE_CARD);
    ui_card("🕘 Historial: " + historial_joc, [this] { capcalera(*this); });

    // A restore reloads the list; this frame keeps drawing the one it started with.
    std::map<std::string, std::vector<VersioPartida>> per_partida;
    for (const VersioPartida& versio : historial_versions) per_partida[versio.nom].push_back(versio);
    for (const auto& [nom, de_la_partida] : per_partida) {
        ui_space(SPACE_CARD);
        ImGui::PushID(nom.c_str());
        // A named reference, not the binding: clang before 16 cannot capture a binding.
        const std::vector<VersioPartida>& versions = de_la_partida;
        ui_card(nom, [this, &versions] { versions_partida(*this, versions); });
        ImGui::PopID();
    }
}

}  // namespace rovak::gui
