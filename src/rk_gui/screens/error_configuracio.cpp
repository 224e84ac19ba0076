// The card of a configuration file that does not load. The file is read again
// when it changes (the frame driver looks at it once a second) or when the user
// asks; until then nothing that needs it is tried again.
#include <string_view>

#include "rk_gui/rk_gui.h"
#include "rk_gui/screens/screens.h"
#include "rk_gui/style.h"

namespace rovak::gui {

namespace {

constexpr std::string_view TITOL = "⚠ La configuració no es pot llegir";
constexpr std::string_view CONSELL =
    "Corregiu el fitxer: es tornarà a llegir tot sol quan canviï, o ara amb \"Tornar a llegir\".";
constexpr std::string_view TORNAR_A_LLEGIR = "Tornar a llegir";

}  // namespace

void setup_error_configuracio(RkGUI& app) {
    if (!app.error_configuracio) return;
    ui_space(SPACE_CARD);
    ui_card(std::string(TITOL), [&app] {
        ui_notice(app.error_configuracio->missatge);
        ui_space(SPACE_ROW);
        ui_wrapped_label(CONSELL);
        ui_space(SPACE_ROW);
        if (ui_button(ButtonStyle::Primary, TORNAR_A_LLEGIR)) app.tornar_a_llegir_configuracio();
    });
}

}  // namespace rovak::gui
