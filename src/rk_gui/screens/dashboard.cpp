#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rk_gui/keyboard.h"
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
constexpr std::string_view TREURE = "Treure";
constexpr std::string_view CANCELLAR = "Cancel·lar";
// The popup's title, then its identity after "###".
constexpr const char* POPUP_TREURE = "Treure el joc###treure_joc";
constexpr float POPUP_WIDTH = 460.0f;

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

// The question before a game leaves the list, open while `joc_a_treure` is set.
// Escape, "Cancel·lar" and a game that went meanwhile all leave the list as it is.
void confirmacio_treure(RkGUI& app, bool lliure) {
    if (!app.joc_a_treure) return;
    const std::string nom = *app.joc_a_treure;
    const auto joc = std::find_if(app.videojocs_habilitats.begin(), app.videojocs_habilitats.end(),
                                  [&](const Videojoc& v) { return v.nom == nom; });
    if (joc == app.videojocs_habilitats.end()) {
        app.joc_a_treure.reset();
        return;
    }
    if (!ImGui::IsPopupOpen(POPUP_TREURE)) ImGui::OpenPopup(POPUP_TREURE);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(std::min(POPUP_WIDTH, viewport->Size.x), 0.0f));
    if (!ImGui::BeginPopupModal(POPUP_TREURE, nullptr,
                                ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
        app.joc_a_treure.reset();
        return;
    }
    ui_record(UiItemKind::Popup, nom);
    ui_wrapped_label("Es traurà «" + nom +
                     "» de la llista de jocs sincronitzats. No s'esborra cap fitxer: les partides "
                     "continuen a la carpeta i al servidor.");
    ui_space(SPACE_CARD);
    ui_align_right(ui_row_width({ui_button_width(CANCELLAR), ui_button_width(TREURE)}));
    // "Cancel·lar" comes first, so that the keyboard starts on the harmless answer.
    bool tancar = ui_button(ButtonStyle::Neutral, CANCELLAR) || ui_escape_pressed();
    ImGui::SameLine();
    // A removal waits for a synchronisation under way, as the row's button does.
    if (ui_button(ButtonStyle::Danger, TREURE, lliure) && !tancar) {
        app.eliminar_joc(*joc);
        app.setup_dashboard_prehook();
        tancar = true;
    }
    if (tancar) {
        app.joc_a_treure.reset();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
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
    const auto ara = static_cast<std::int64_t>(std::time(nullptr));
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        Videojoc& joc = snapshot[i];
        ImGui::PushID(static_cast<int>(i));
        ui_strong_label(joc.nom);
        ImGui::SameLine();
        ui_align_right(icons_width);
        // Laid out left to right, so the right edge holds the last one drawn.
        if (ui_icon_button(ICON_HISTORIAL, "Historial de partides", COLOR_DARK_GREY))
            app.obrir_historial(joc);
        ImGui::SameLine();
        if (ui_icon_button(ICON_SINCRONITZAR, "Sincronitzar aquest joc", COLOR_BLUE, lliure)) {
            app.sincronitzar_joc(joc);
            app.setup_dashboard_prehook();
        }
        ImGui::SameLine();
        if (ui_icon_button(ICON_EDITAR, "Editar el joc", COLOR_DARK_GREY)) {
            app.nou_videojoc_path = joc.path;
            app.nou_videojoc_nom = joc.nom;
            app.nou_videojoc_recursiu = joc.recursiu;
            app.joc_editat = JocEditat{joc.nom, joc.path};
            app.avis_edicio.clear();
            app.pantalla = Pantalla::EditarJoc;
        }
        ImGui::SameLine();
        // Asks first: a click that lands on the wrong row should cost nothing.
        if (ui_icon_button(ICON_ELIMINAR, "Treure el joc de la llista", COLOR_LIGHT_RED, lliure)) {
            app.joc_a_treure = joc.nom;
        }
        // When it last synchronised and what waits for it, under its name.
        const auto darrera = app.darreres_sincronitzacions.find(joc.nom);
        std::optional<Pendents> pendents;
        if (const auto trobats = app.pendents.find(joc.nom); trobats != app.pendents.end()) {
            pendents = trobats->second;
            // A conflict a run already met waits on the card, not in the run's decisions.
            pendents->conflictes +=
                static_cast<int>(std::count_if(app.conflictes.begin(), app.conflictes.end(),
                                               [&](const Conflicte& c) { return c.joc == joc.nom; }));
        }
        const std::string estat = text_estat_joc(
            darrera != app.darreres_sincronitzacions.end() ? std::optional(darrera->second) : std::nullopt,
            pendents, ara);
        // Its line is there before anything is known, so that the rows below never move
        // when the counts arrive (a click lands on the row it was aimed at).
        if (estat.empty()) {
            ImGui::Dummy(ImVec2(0.0f, ImGui::GetFrameHeight()));
        } else {
            ui_row_label(estat);
        }
        ui_separator();
        ImGui::PopID();
    }
    confirmacio_treure(app, lliure);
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
