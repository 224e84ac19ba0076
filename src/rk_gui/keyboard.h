#pragma once

#include <string_view>

#include "rk_gui/style.h"

namespace rovak::gui {

// The window by keyboard. The toolkit moves the focus with the arrows and
// presses with Space; on top of that, Tab and Shift+Tab go through every
// control in drawing order (the toolkit's own Tab only visits text fields),
// Return presses the focused control, and an open popup keeps the focus
// inside itself. Called once per frame before anything is drawn.
void keyboard_frame_start();

// Called by `ui_record` for every widget the helpers draw, right after it.
void keyboard_note_item(UiItemKind kind, bool enabled);

// Whether the focus is on the widget just drawn and shown as such (moved
// there by the keyboard, not by a click).
bool ui_item_keyboard_focused();

// Explains the widget just drawn in a small box while the pointer is over it
// or, while the keyboard is in use, the focus is on it; disabled or not. Recorded as a Tooltip item
// while shown.
void ui_tooltip(std::string_view text);

// Escape went down this frame: a popup that asks something takes it as "no".
bool ui_escape_pressed();

}  // namespace rovak::gui
