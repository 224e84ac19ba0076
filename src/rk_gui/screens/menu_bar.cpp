/*
 * Draws the main menu bar and turns its clicks into changes of the caller's screen and close flag;
 * each helper records the entry it has just drawn, so a closed menu's entries are not in the log.
 */
#include "rk_gui/screens/screens.h"
#include "rk_gui/style.h"

namespace rovak::gui {

namespace {

bool menu_entry(const char* label) {
    const bool clicked = ImGui::MenuItem(label);
    ui_record(UiItemKind::MenuItem, label);
    return clicked;
}

bool begin_menu(const char* label) {
    const bool open = ImGui::BeginMenu(label);
    ui_record(UiItemKind::MenuItem, label);
    return open;
}

}  // namespace

void draw_menu_bar(Pantalla& pantalla, bool& forcar_tancament, const std::function<void()>& request_close) {
    if (!ImGui::BeginMainMenuBar()) return;
    if (begin_menu("Fitxer")) {
        if (menu_entry("Afegir joc")) pantalla = Pantalla::EditarJoc;
        if (menu_entry("Tancar i sortir")) {
            // Set before the callback runs, so a close handled at once already sees it.
            forcar_tancament = true;
            if (request_close) request_close();
        }
        ImGui::EndMenu();
    }
    if (begin_menu("Edita")) {
        if (menu_entry("Preferències")) pantalla = Pantalla::Configuracio;
        ImGui::EndMenu();
    }
    ImGui::EndMainMenuBar();
}

}  // namespace rovak::gui
