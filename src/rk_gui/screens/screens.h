#pragma once

#include <functional>

#include "rk_gui/rk_gui.h"

namespace rovak::gui {

// The menu bar at the top of every screen. "Tancar i sortir" sets
// `forcar_tancament` and calls `request_close`, which asks the window to close.
void draw_menu_bar(Pantalla& pantalla, bool& forcar_tancament, const std::function<void()>& request_close);

// The card that says the configuration file does not load, with the reader's message (the
// file's path and line) and "Tornar a llegir"; drawn only while `error_configuracio` is set.
void setup_error_configuracio(RkGUI& app);

// The "⚠ Conflictes" card, drawn only while a conflict is open.
void setup_dashboard_conflictes(RkGUI& app);

}  // namespace rovak::gui
