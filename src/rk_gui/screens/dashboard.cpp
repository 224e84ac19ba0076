#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rk_gui/rk_gui.h"
#include "rk_gui/screens/screens.h"
#include "rk_gui/style.h"

namespace rovak::gui {

namespace {

constexpr std::string_view AFEGIR_JOC = "+ Afegir joc";
constexpr std::string_view SINCRONITZAR_TOTS = "🔄 Sincronitzar tots";
constexpr std::string_view ICON_ELIMINAR = "🗑";
constexpr std::string_view ICON_EDITAR = "🛠";
constexpr std::string_view ICON_SINCRONITZAR = "🔄";
constexpr std::string_view ICON_HISTORIAL = "🕘";
constexpr std::string_view EDITAR_CONFIGURACIO = "⚙ Editar";

constexpr std::string_view SENSE_JOCS =
    "Encara no hi ha cap joc. Afegeix-ne un amb \"+ Afegir joc\": tria la carpeta on el joc desa les "
    "partides.";
// Transfers from this size up get a bar of their own.
constexpr std::uint64_t LARGE_TRANSFER = 1024 * 1024;

// The line and bar of a synchronisation under way, under the header row, in a space kept for
// them at all times: the rows below never move when a run starts, a large transfer begins or
// the run ends, so a click lands on the row it was aimed at. Between runs the space says when
// the last report came.
void feina_en_curs(RkGUI& app, bool en_curs) {
    const float inici = ImGui::GetCursorPosY();
    const float alcada = ImGui::GetFrameHeightWithSpacing() * 2.0f;
    if (en_curs) {
        std::string linia = "Sincronitzant…";
        std::uint64_t fets = 0;
        std::uint64_t total = 0;
        for (const EstatFeina& estat : app.command_worker->estat()) {
            if (estat.kind != CommandKind::Sincronitzacio) continue;
            linia = estat.linia;
            fets = estat.bytes_fets;
            total = estat.bytes_total;
        }
        ui_busy_line(linia);
        if (total >= LARGE_TRANSFER) {
            const auto ara = RitmeTransferencia::Clock::now();
            app.ritme_transferencia.mostra(fets, total, ara);
            ui_bytes_bar(fets, total, app.ritme_transferencia.text(ara));
        }
    } else if (!app.informe_hora.empty()) {
        ImGui::AlignTextToFramePadding();
        ui_label("Darrera sincronització: " + app.informe_hora);
    }
    const float usada = ImGui::GetCursorPosY() - inici;
    if (usada < alcada) ImGui::Dummy(ImVec2(0.0f, alcada - usada));
    ui_space(SPACE_ROW);
}

void setup_dashboard_videojocs_habilitats(RkGUI& app) {
    // A second synchronisation, or a removal under one, waits until it is done.
    const bool lliure = !app.sincronitzant();
    if (ui_button(ButtonStyle::Neutral, AFEGIR_JOC)) {
        // A form left in the middle of an edit becomes an empty add form.
        if (app.joc_editat) {
            app.joc_editat.reset();
            app.avis_edicio.clear();
            app.nou_videojoc_path.clear();
            app.nou_videojoc_nom.clear();
        }
        app.pantalla = Pantalla::EditarJoc;
    }
    ImGui::SameLine();
    ui_align_right(ui_button_width(SINCRONITZAR_TOTS));
    if (ui_button(ButtonStyle::Primary, SINCRONITZAR_TOTS, lliure)) app.sincronitzar_tots();
    ui_space(SPACE_CARD);
    feina_en_curs(app, !lliure);

    // Actions below may reload the list; this frame keeps drawing the list it started with.
    std::vector<Videojoc> snapshot;
    snapshot.reserve(app.videojocs_habilitats.size());
    for (const Videojoc& joc : app.videojocs_habilitats) snapshot.push_back(Videojoc::from(joc));
    if (snapshot.empty() && app.jocs_carregats) ui_wrapped_label(SENSE_JOCS);

    const float icons_width =
        ui_row_width({ui_icon_button_width(ICON_HISTORIAL), ui_icon_button_width(ICON_SINCRONITZAR),
                      ui_icon_button_width(ICON_EDITAR), ui_icon_button_width(ICON_ELIMINAR)});
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        Videojoc& joc = snapshot[i];
        ImGui::PushID(static_cast<int>(i));
        ui_strong_label(joc.nom);
        ImGui::SameLine();
        ui_align_right(icons_width);
        // Laid out left to right, so the right edge holds the last one drawn.
        if (ui_icon_button(ICON_HISTORIAL, COLOR_DARK_GREY)) app.obrir_historial(joc);
        ImGui::SameLine();
        if (ui_icon_button(ICON_SINCRONITZAR, COLOR_BLUE, lliure)) {
            app.sincronitzar_joc(joc);
            app.setup_dashboard_prehook();
        }
        ImGui::SameLine();
        if (ui_icon_button(ICON_EDITAR, COLOR_DARK_GREY)) {
            app.nou_videojoc_path = joc.path;
            app.nou_videojoc_nom = joc.nom;
            app.joc_editat = JocEditat{joc.nom, joc.path};
            app.avis_edicio.clear();
            app.pantalla = Pantalla::EditarJoc;
        }
        ImGui::SameLine();
        if (ui_icon_button(ICON_ELIMINAR, COLOR_LIGHT_RED, lliure)) {
            app.eliminar_joc(joc);
            app.setup_dashboard_prehook();
        }
        ui_separator();
        ImGui::PopID();
    }
}

void setup_dashboard_servidor_status(RkGUI& app) {
    // The test runs once per emptied status; a save of the settings under
    // way goes first, so that the test reads the new ones.
    if (app.estat_servidor.empty() && !app.error_configuracio &&
        app.commands().pending(CommandKind::ProvaConnexio) == 0 &&
        app.commands().pending(CommandKind::Canvi) == 0) {
        app.probar_servidor();
    }
    ui_row_label("Estat servidor:");
    ImGui::SameLine();
    if (app.error_configuracio && app.estat_servidor.empty()) {
        ui_colored_label(status_color("❌ Desconectat", rk_style_is_dark()), "Sense configuració");
    } else if (app.estat_servidor.empty()) {
        ui_spinner();
        ImGui::SameLine();
        ui_row_label("Comprovant la connexió…");
    } else {
        ui_colored_label(status_color(app.estat_servidor, rk_style_is_dark()), app.estat_servidor);
    }
    ImGui::SameLine();
    ui_align_right(ui_button_width(EDITAR_CONFIGURACIO));
    if (ui_button(ButtonStyle::Neutral, EDITAR_CONFIGURACIO)) app.pantalla = Pantalla::Configuracio;
}

void activitat_lines(const RkGUI& app) {
    std::string_view rest = app.activitat;
    while (true) {
        const std::size_t end = rest.find('\n');
        ui_wrapped_label(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

// The activity card takes what is left of the window under the other cards
// (at least a few lines), and scrolls its report inside that, so a long report
// never pushes the games out of view.
void setup_dashboard_activitat(RkGUI& app) {
    if (app.activitat.empty()) {
        ui_wrapped_label("Aquí apareixerà el resultat de cada sincronització i de cada acció.");
        return;
    }
    if (!app.informe_hora.empty() && app.activitat == app.informe_datat)
        ui_label("Sincronització del " + app.informe_hora + ":");
    const float line = ImGui::GetTextLineHeightWithSpacing();
    const float left = ImGui::GetContentRegionAvail().y - CARD_MARGIN * 2.0f - SPACE_CARD;
    const float minimum = line * 4.0f;
    // The report's own height, wrapped to the card's width, decides when a
    // smaller area is enough.
    const float width = ImGui::GetContentRegionAvail().x;
    float needed = 0.0f;
    std::string_view rest = app.activitat;
    while (true) {
        const std::size_t end = rest.find('\n');
        const std::string shown = shown_text(rest.substr(0, end));
        needed += std::max(ImGui::CalcTextSize(shown.c_str(), nullptr, false, width).y,
                           ImGui::GetTextLineHeight()) +
                  ImGui::GetStyle().ItemSpacing.y;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    const float height = std::min(needed, std::max(left, minimum));
    ImGui::BeginChild("##activitat", ImVec2(0.0f, std::max(height, line)), false);
    // A new report is read from its start, not from where the previous one was left scrolled.
    const std::size_t dibuixada = std::hash<std::string>{}(app.activitat);
    if (dibuixada != app.activitat_dibuixada) {
        app.activitat_dibuixada = dibuixada;
        ImGui::SetScrollY(0.0f);
    }
    activitat_lines(app);
    ImGui::EndChild();
}

}  // namespace

void RkGUI::setup_dashboard(Storage* /*storage*/) {
    setup_error_configuracio(*this);
    ui_space(SPACE_CARD);
    ui_card("🎮 Videojocs a sincronitzar", [this] { setup_dashboard_videojocs_habilitats(*this); });
    setup_dashboard_conflictes(*this);
    ui_space(SPACE_CARD);
    ui_card(std::nullopt, [this] { setup_dashboard_servidor_status(*this); });
    ui_space(SPACE_CARD);
    ui_card(std::nullopt, [this] { setup_dashboard_activitat(*this); });
}

}  // namespace rovak::gui
