#include <algorithm>
#include <string_view>

#include "base/utf8.h"
#include "rk_gui/keyboard.h"
#include "rk_gui/platform/folder_picker.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/screens/screens.h"
#include "rk_gui/style.h"
#include "rovak/rovak.h"
#include "rovak/versions.h"
#include "videojoc/mod.h"
#include "videojoc/sync_progress.h"

namespace rovak::gui {

namespace {

constexpr std::string_view SELECCIONAR_CARPETA = "Seleccionar carpeta";
// Picks another folder; not the dashboard's 🛠, which edits a game.
constexpr std::string_view ICON_CARPETA = "📂";
constexpr std::string_view AFEGIR = "Afegir";
constexpr std::string_view DESAR = "Desar";
constexpr std::string_view CANCELLAR = "Cancel·lar";
constexpr std::string_view ICON_ELIMINAR = "🗑";
constexpr std::string_view FER_SERVIR_AQUI = "Fer servir aquí";
constexpr std::string_view ELIMINAR = "Eliminar";
constexpr const char* POPUP_CONFIRMAR = "confirmar_eliminar";
constexpr const char* INCLOU_SUBCARPETES = "Inclou les subcarpetes:";
constexpr const char* INCLOU_SUBCARPETES_EXPLICACIO =
    "Sincronitza també els fitxers de les subcarpetes (per exemple, una per perfil); cada partida es diu "
    "pel seu camí dins la carpeta";
constexpr std::string_view TRIAR = "Triar";

// What the chooser answered, once it closed; the window kept drawing meanwhile.
void triar_carpeta(RkGUI& app, const RespostaCarpeta& carpeta) {
    if (!carpeta) return;
    // The folder becomes text in the configuration file and a game name on
    // the server: a path that is not UTF-8 could be neither.
    if (!utf8_valid(*carpeta)) {
        app.activitat = "No es pot afegir la carpeta " + utf8_escaped(*carpeta) +
                        ": la seva ruta no és text UTF-8 vàlid. Canvieu-li el nom o trieu-ne una altra.";
        return;
    }
    auto joc = Videojoc::new_(*carpeta);
    // A folder without a last component (the root) names no game: keep the form.
    if (!joc) return;
    app.nou_videojoc_path = std::move(joc->path);
    // A game being edited keeps its name when its folder moves, and so does a game of the
    // server's made this machine's; the user may still change it.
    const bool del_nuvol = !app.nom_del_nuvol.empty() && app.nou_videojoc_nom == app.nom_del_nuvol;
    if (!app.joc_editat && !del_nuvol) app.nou_videojoc_nom = std::move(joc->nom);
}

// The notice for a name that another configured folder already uses; the
// disk is looked at only when the form's name or folder changed.
const std::string& avis_nom(RkGUI& app) {
    // An edit refuses a name in use instead (avis_edicio).
    if (app.joc_editat) {
        app.avis_nom.clear();
        return app.avis_nom;
    }
    auto clau = std::make_pair(app.nou_videojoc_nom, app.nou_videojoc_path);
    if (clau != app.avis_nom_calculat_per) {
        app.avis_nom.clear();
        if (auto altra = altra_carpeta_amb_el_nom(app.jocs_configurats, clau.first, clau.second))
            app.avis_nom =
                avis_nom_compartit(clau.first, *altra) + " Per triar-ne un altre, canvieu-lo al camp Nom.";
        app.avis_nom_calculat_per = std::move(clau);
    }
    return app.avis_nom;
}

void formulari(RkGUI& app) {
    ImGui::BeginGroup();
    ui_space(SPACE_ROW);
    ui_row_label("Directori de partides guardades:");
    ImGui::SameLine();
    if (app.nou_videojoc_path.empty()) {
        // A second click while a chooser is open opens no other.
        if (ui_button(ButtonStyle::Neutral, SELECCIONAR_CARPETA)) open_folder_picker();
    } else {
        ui_text_field("##nou_videojoc_path", app.nou_videojoc_path, FieldFont::Proportional, false,
                      ui_button_width(ICON_CARPETA));
        ImGui::SameLine();
        const bool triar = ui_button(ButtonStyle::Neutral, ICON_CARPETA);
        ui_tooltip("Triar una altra carpeta");
        if (triar) open_folder_picker();
    }
    if (auto resposta = poll_folder_picker()) triar_carpeta(app, *resposta);
    ui_space(SPACE_ROW);
    ui_row_label("Nom:");
    ImGui::SameLine();
    ui_text_field("##nou_videojoc_nom", app.nou_videojoc_nom, FieldFont::Proportional);
    ui_space(SPACE_ROW);
    ui_row_label(INCLOU_SUBCARPETES);
    ImGui::SameLine();
    ui_checkbox("##nou_videojoc_recursiu", app.nou_videojoc_recursiu);
    ui_tooltip(INCLOU_SUBCARPETES_EXPLICACIO);
    if (const std::string& avis = avis_nom(app); !avis.empty()) {
        ui_space(SPACE_ROW);
        ui_notice(avis);
    }

    if (!app.avis_edicio.empty()) {
        ui_space(SPACE_ROW);
        ui_notice(app.avis_edicio);
    }
    ui_space(SPACE_CARD);

    const std::string_view confirmar = app.joc_editat ? DESAR : AFEGIR;
    ui_align_right(ui_row_width({ui_button_width(CANCELLAR), ui_button_width(confirmar)}));
    if (ui_button(ButtonStyle::Danger, CANCELLAR)) {
        app.nou_videojoc_path.clear();
        app.nou_videojoc_nom.clear();
        app.nou_videojoc_recursiu = false;
        app.joc_editat.reset();
        app.avis_edicio.clear();
        app.pantalla = Pantalla::Dashboard;
    }
    ImGui::SameLine();
    if (app.joc_editat) {
        // The form stays until the edit is done: a refusal is shown here, to be corrected.
        if (ui_button(ButtonStyle::Primary, DESAR, app.commands().pending(CommandKind::Canvi) == 0)) {
            app.avis_edicio.clear();
            app.editar_joc(app.nou_videojoc_path, app.nou_videojoc_nom, app.nou_videojoc_recursiu);
        }
    } else if (ui_button(ButtonStyle::Primary, AFEGIR)) {
        app.afegir_joc(app.nou_videojoc_path, app.nou_videojoc_nom, app.nou_videojoc_recursiu);
        app.nou_videojoc_path.clear();
        app.nou_videojoc_nom.clear();
        app.nou_videojoc_recursiu = false;
        app.nom_del_nuvol.clear();
        app.pantalla = Pantalla::Dashboard;
    }
    ImGui::EndGroup();
    ui_space(SPACE_CARD);
}

void confirmacio(RkGUI& app, const std::string& nom, ImVec2 anchor) {
    ImGui::SetNextWindowPos(anchor, ImGuiCond_Appearing);
    if (!ImGui::BeginPopup(POPUP_CONFIRMAR)) return;
    ui_record(UiItemKind::Popup, nom);
    ui_strong_label("«" + nom + "»");
    ui_label("Eliminar tota la informacio del joc guardada al nuvol?");
    ui_label("(Atenció, aquesta opció no es pot desfer!)");
    ui_space(SPACE_CARD);
    // "Cancel·lar" comes first, so that the keyboard starts on the harmless answer.
    if (ui_button(ButtonStyle::Neutral, CANCELLAR) || ui_escape_pressed()) {
        ImGui::CloseCurrentPopup();
    } else {
        ImGui::SameLine();
        if (ui_button(ButtonStyle::Danger, ELIMINAR,
                      app.commands().pending(CommandKind::EliminarRemot) == 0)) {
            app.eliminar_joc_remot(nom);
            app.setup_editar_joc_prehook();
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::EndPopup();
}

// A game the server keeps, made this machine's: the add form takes its name, and the player
// chooses the folder where the game keeps its saves here; the first run then brings them down.
void fer_servir_aqui(RkGUI& app, const std::string& nom) {
    app.joc_editat.reset();
    app.avis_edicio.clear();
    app.nou_videojoc_path.clear();
    app.nou_videojoc_nom = nom;
    app.nom_del_nuvol = nom;
    app.activitat = "Tria la carpeta on " + nom +
                    " desa les partides en aquest ordinador i prem \"Afegir\": la primera sincronització "
                    "hi portarà les del servidor.";
}

// The folders the discovery found that no enabled game uses yet. Choosing one fills the form,
// name included; the player still reads it over and presses "Afegir". A folder whose path is not
// UTF-8 could be neither a configured folder nor a server's name, and is not offered.
void descobertes(RkGUI& app) {
    if (app.commands().pending(CommandKind::Descobriment) > 0) ui_busy_line("Buscant carpetes de partides…");
    // Choosing one changes nothing of the list; the copy keeps the loop safe from a result applied meanwhile.
    const std::vector<CarpetaDescoberta> snapshot = app.carpetes_descobertes;
    std::size_t oferides = 0;
    const float boto = ui_button_width(TRIAR);
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const CarpetaDescoberta& carpeta = snapshot[i];
        if (carpeta.habilitat_com || !utf8_valid(carpeta.carpeta) || !utf8_valid(carpeta.joc)) continue;
        ++oferides;
        ImGui::PushID(static_cast<int>(i));
        ui_strong_label(carpeta.joc);
        ImGui::SameLine();
        ui_label(std::string("· ") + std::string(text_font(carpeta.font)));
        ImGui::SameLine();
        ui_align_right(boto);
        if (ui_button(ButtonStyle::Neutral, TRIAR)) {
            app.joc_editat.reset();
            app.avis_edicio.clear();
            app.nom_del_nuvol.clear();
            app.nou_videojoc_path = carpeta.carpeta;
            app.nou_videojoc_nom = carpeta.joc;
            // Saves kept in a folder per profile or per world would go unsynced otherwise; the
            // player sees the box ticked and can still untick it.
            app.nou_videojoc_recursiu = carpeta.fitxers_en_subcarpetes > 0;
        }
        ui_wrapped_label(carpeta.carpeta);
        ui_label(std::to_string(carpeta.fitxers) + (carpeta.fitxers == 1 ? " fitxer · " : " fitxers · ") +
                 text_mida(carpeta.bytes) + " · darrer canvi " + data_i_hora(carpeta.darrer_canvi_s));
        ui_separator();
        ImGui::PopID();
    }
    if (oferides == 0 && app.commands().pending(CommandKind::Descobriment) == 0)
        ui_wrapped_label(
            "Aquí apareixen les carpetes de partides que es troben en aquest ordinador (Steam i Proton, "
            "Lutris, "
            "Heroic, emuladors i jocs natius) i que encara no estan habilitades.");
}

void nuvol(RkGUI& app) {
    if (app.commands().pending(CommandKind::EliminarRemot) > 0) {
        ui_busy_line("Eliminant del núvol…");
    } else if (app.commands().pending(CommandKind::JocsRemots) > 0) {
        ui_busy_line("Carregant els jocs del núvol…");
    }
    // "Eliminar" reloads the list; this frame keeps drawing the one it started with.
    const std::vector<std::string> snapshot = app.videojocs_remots;
    if (snapshot.empty() && app.commands().pending(CommandKind::JocsRemots) == 0)
        ui_wrapped_label("Aquí apareixen els jocs que el servidor guarda, també els d'altres ordinadors.");
    const float icon_width = ui_icon_button_width(ICON_ELIMINAR);
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        ui_strong_label(snapshot[i]);
        ImGui::SameLine();
        const bool aqui = std::any_of(app.jocs_configurats.begin(), app.jocs_configurats.end(),
                                      [&](const VideojocConfig& joc) { return joc.nom == snapshot[i]; });
        if (aqui) {
            ui_align_right(icon_width);
        } else {
            ui_align_right(ui_row_width({ui_button_width(FER_SERVIR_AQUI), icon_width}));
            if (ui_button(ButtonStyle::Neutral, FER_SERVIR_AQUI)) fer_servir_aqui(app, snapshot[i]);
            ImGui::SameLine();
        }
        // While the popup is open the window under it takes no clicks, so a
        // second click on the button only closes it: the button toggles.
        if (ui_icon_button(ICON_ELIMINAR, "Eliminar el joc del núvol", COLOR_LIGHT_RED) &&
            !ImGui::IsPopupOpen(POPUP_CONFIRMAR)) {
            ImGui::OpenPopup(POPUP_CONFIRMAR);
        }
        const ImVec2 anchor(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
        confirmacio(app, snapshot[i], anchor);
        ui_separator();
        ImGui::PopID();
    }
}

}  // namespace

void RkGUI::setup_editar_joc(Storage* /*storage*/) {
    setup_error_configuracio(*this);
    ui_space(SPACE_CARD);
    ui_card(joc_editat ? "🎮 Editar Joc" : "🎮 Afegir Joc", [this] { formulari(*this); });
    if (!joc_editat) {
        ui_space(SPACE_CARD);
        ui_card("📂 Trobades en aquest ordinador", [this] { descobertes(*this); });
    }
    ui_space(SPACE_CARD);
    ui_card("☁ Disponibles al núvol", [this] { nuvol(*this); });
}

}  // namespace rovak::gui
