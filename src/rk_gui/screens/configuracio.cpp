#include <cstdint>
#include <string_view>

#include "rk_gui/app_state.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/screens/screens.h"
#include "rk_gui/style.h"

namespace rovak::gui {

namespace {

constexpr std::string_view DESAR = "Desar";
constexpr std::string_view CANCELLAR = "Cancel·lar";
constexpr std::uint64_t PERIODE_MINIM = 0;
constexpr std::uint64_t PERIODE_MAXIM = 40320;  // 28 days, in minutes
constexpr std::uint64_t LIMIT_MINIM = 1;

void guardar(RkGUI& app, Storage* storage) {
    app.guardar_configuracio(app.config_url, app.config_usuari, app.config_contrasenya, storage);
    app.estat_servidor.clear();
    app.pantalla = Pantalla::Dashboard;
}

void cancellar(RkGUI& app, const Storage* storage) {
    // Only the options come back from the last persisted record; the server
    // fields come back from the configuration file at the dashboard's next probe.
    if (const std::optional<SavedRecord> record = stored_record(storage)) {
        app.config_tancar_aplicacio = record->config_tancar_aplicacio;
        app.config_sincronitzar_al_tancar = record->config_sincronitzar_al_tancar;
        app.config_sincronitzar_cada_x_minuts = record->config_sincronitzar_cada_x_minuts;
    }
    app.estat_servidor.clear();
    app.pantalla = Pantalla::Dashboard;
}

// Whether the form holds what the configuration file holds: until then a save
// could only write fields the user never saw (an empty password, the history's
// default limits) over the file's.
bool formulari_llegit(RkGUI& app) {
    return app.config_llegida && app.commands().pending(CommandKind::Formulari) == 0;
}

void botons(RkGUI& app, Storage* storage) {
    ui_align_right(ui_row_width({ui_button_width(CANCELLAR), ui_button_width(DESAR)}));
    if (ui_button(ButtonStyle::Danger, CANCELLAR)) cancellar(app, storage);
    ImGui::SameLine();
    if (ui_button(ButtonStyle::Primary, DESAR, formulari_llegit(app))) guardar(app, storage);
}

bool radio(const char* label, ConfigTancarAplicacio value, ConfigTancarAplicacio& field) {
    const bool clicked = ui_radio(label, field == value);
    if (clicked) field = value;
    return clicked;
}

// A whole number between `minim` and `maxim`. A click without dragging types the number in,
// as the toolkit's drag fields do when asked to; the setting is the toolkit's, so it is only
// lent to this field.
void nombre(const char* id, std::uint64_t& valor, const std::uint64_t& minim, const std::uint64_t& maxim,
            const char* format) {
    ImGuiIO& io = ImGui::GetIO();
    const bool click_to_input = io.ConfigDragClickToInputText;
    io.ConfigDragClickToInputText = true;
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::DragScalar(id, ImGuiDataType_U64, &valor, 1.0f, &minim, &maxim, format,
                      ImGuiSliderFlags_AlwaysClamp);
    io.ConfigDragClickToInputText = click_to_input;
    ui_record(UiItemKind::Drag, id, std::nullopt, std::to_string(valor));
}

void opcions(RkGUI& app, Storage* storage) {
    ImGui::BeginGroup();
    ui_space(SPACE_ROW);
    ui_row_label("En tancar la finestra:");
    ImGui::SameLine();
    radio("Executar en segon pla", ConfigTancarAplicacio::BackgroundApp, app.config_tancar_aplicacio);
    ImGui::SameLine();
    radio("Tancar la aplicació", ConfigTancarAplicacio::CloseApp, app.config_tancar_aplicacio);

    ui_space(SPACE_ROW);
    ui_row_label("Sincronitzar al tancar la aplicació:");
    ImGui::SameLine();
    ui_checkbox("##sincronitzar_al_tancar", app.config_sincronitzar_al_tancar);

    ui_space(SPACE_ROW);
    ui_row_label("Sincronitzar periòdicament cada X minuts:");
    ImGui::SameLine();
    nombre("##sincronitzar_cada_x_minuts", app.config_sincronitzar_cada_x_minuts, PERIODE_MINIM,
           PERIODE_MAXIM, "%llu    (clica per editar)");
    ui_label("(deixar a 0 per desactivar la sincornització periòdica)");

    ui_space(SPACE_ROW);
    ui_row_label("Versions de cada partida a l'historial:");
    ImGui::SameLine();
    nombre("##historial_versions", app.config_historial_versions, LIMIT_MINIM,
           HistorialConfig::VERSIONS_MAXIMES, "%llu");
    ui_space(SPACE_ROW);
    ui_row_label("Mida màxima de l'historial per joc (MiB):");
    ImGui::SameLine();
    nombre("##historial_mib", app.config_historial_mib, LIMIT_MINIM, HistorialConfig::MIB_MAXIMS, "%llu");

    ui_space(SPACE_CARD);
    botons(app, storage);
    ImGui::EndGroup();
    ui_space(SPACE_CARD);
}

void camp(const char* etiqueta, const char* id, std::string& valor, bool contrasenya) {
    ui_space(SPACE_ROW);
    ui_row_label(etiqueta);
    ImGui::SameLine();
    ui_text_field(id, valor, FieldFont::Monospace, contrasenya);
}

void servidor(RkGUI& app, Storage* storage) {
    ImGui::BeginGroup();
    // Nothing typed before the file's values arrive would survive them.
    const bool llegit = formulari_llegit(app);
    if (!llegit) ImGui::BeginDisabled();
    camp("URL:", "##config_url", app.config_url, false);
    camp("Usuari:", "##config_usuari", app.config_usuari, false);
    camp("Contrasenya:", "##config_contrasenya", app.config_contrasenya, true);
    if (!llegit) ImGui::EndDisabled();
    ui_space(SPACE_CARD);
    botons(app, storage);
    ImGui::EndGroup();
    ui_space(SPACE_CARD);
}

}  // namespace

void RkGUI::setup_configuracio(Storage* storage) {
    // The form is filled from the file; a window that never read it yet (reached from the
    // menu before the dashboard's first frame) reads it now.
    if (!config_llegida && !error_configuracio && commands().pending(CommandKind::Formulari) == 0)
        carregar_formulari();
    setup_error_configuracio(*this);
    ui_space(SPACE_CARD);
    ui_card("⚙ Configuració", [this, storage] { opcions(*this, storage); });
    ui_space(SPACE_CARD);
    ui_card("⚙ Servidor", [this, storage] { servidor(*this, storage); });
}

}  // namespace rovak::gui
