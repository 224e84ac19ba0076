#include <string_view>

#include "base/url_text.h"
#include "rk_gui/client.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/style.h"
#include "rovak/rovak.h"

namespace rovak::gui {

namespace {

constexpr std::string_view AFEGIR_JOC = "+ Afegir joc";
constexpr std::string_view SINCRONITZAR_TOTS = "🔄 Sincronitzar tots";
constexpr std::string_view ICON_ELIMINAR = "🗑";
constexpr std::string_view ICON_EDITAR = "🛠";
constexpr std::string_view ICON_SINCRONITZAR = "🔄";
constexpr std::string_view EDITAR_CONFIGURACIO = "⚙ Editar";

void setup_dashboard_videojocs_habilitats(RkGUI& app) {
    if (ui_button(ButtonStyle::Neutral, AFEGIR_JOC)) app.pantalla = Pantalla::EditarJoc;
    ImGui::SameLine();
    ui_align_right(ui_button_width(SINCRONITZAR_TOTS));
    if (ui_button(ButtonStyle::Primary, SINCRONITZAR_TOTS)) app.sincronitzar_tots();
    ui_space(SPACE_CARD);

    // Actions below may reload the list; this frame keeps drawing the list it started with.
    std::vector<Videojoc> snapshot;
    snapshot.reserve(app.videojocs_habilitats.size());
    for (const Videojoc& joc : app.videojocs_habilitats) snapshot.push_back(Videojoc::from(joc));

    const float icons_width =
        ui_row_width({ui_icon_button_width(ICON_SINCRONITZAR), ui_icon_button_width(ICON_EDITAR),
                      ui_icon_button_width(ICON_ELIMINAR)});
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        Videojoc& joc = snapshot[i];
        ImGui::PushID(static_cast<int>(i));
        ui_strong_label(joc.nom);
        ImGui::SameLine();
        ui_align_right(icons_width);
        // Laid out left to right, so the right edge holds the last one drawn.
        if (ui_icon_button(ICON_SINCRONITZAR, COLOR_BLUE)) {
            app.sincronitzar_joc(joc);
            app.setup_dashboard_prehook();
        }
        ImGui::SameLine();
        if (ui_icon_button(ICON_EDITAR, COLOR_DARK_GREY)) {
            app.nou_videojoc_path = joc.path;
            app.nou_videojoc_nom = joc.nom;
            app.pantalla = Pantalla::EditarJoc;
        }
        ImGui::SameLine();
        if (ui_icon_button(ICON_ELIMINAR, COLOR_LIGHT_RED)) {
            app.eliminar_joc(joc);
            app.setup_dashboard_prehook();
        }
        ui_separator();
        ImGui::PopID();
    }
}

void probar_servidor(RkGUI& app) {
    // Without a client the status stays empty, so the next frame tries again once the file is fixed.
    auto rovak = client_or_report(app.config_path, app.activitat);
    if (!rovak) return;
    const bool connectat = rovak->api->probar_connexio();
    app.estat_servidor = std::string(connectat ? "✔ Conectat" : "❌ Desconectat") + " (" +
                         url_sense_credencials(rovak->config.server.url) + ")";
    app.config_url = std::move(rovak->config.server.url);
    app.config_usuari = std::move(rovak->config.server.usuari);
    app.config_contrasenya = std::move(rovak->config.server.contrasenya);
}

void setup_dashboard_servidor_status(RkGUI& app) {
    if (app.estat_servidor.empty()) probar_servidor(app);
    ui_row_label("Estat servidor:");
    ImGui::SameLine();
    ui_colored_label(status_color(app.estat_servidor), app.estat_servidor);
    ImGui::SameLine();
    ui_align_right(ui_button_width(EDITAR_CONFIGURACIO));
    if (ui_button(ButtonStyle::Neutral, EDITAR_CONFIGURACIO)) app.pantalla = Pantalla::Configuracio;
}

void setup_dashboard_activitat(const RkGUI& app) {
    std::string_view rest = app.activitat;
    while (true) {
        const std::size_t end = rest.find('\n');
        ui_label(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

}  // namespace

void RkGUI::setup_dashboard_prehook() {
    videojocs_habilitats.clear();
    auto rovak = client_or_report(config_path, activitat);
    if (!rovak) return;
    rovak->load_local_jocs();
    for (const Videojoc& joc : rovak->jocs) videojocs_habilitats.push_back(Videojoc::from(joc));
}

void RkGUI::setup_dashboard(Storage* /*storage*/) {
    ui_space(SPACE_CARD);
    ui_card("🎮 Videojocs a sincronitzar", [this] { setup_dashboard_videojocs_habilitats(*this); });
    ui_space(SPACE_CARD);
    ui_card(std::nullopt, [this] { setup_dashboard_servidor_status(*this); });
    ui_space(SPACE_CARD);
    ui_card(std::nullopt, [this] { setup_dashboard_activitat(*this); });
}

}  // namespace rovak::gui
