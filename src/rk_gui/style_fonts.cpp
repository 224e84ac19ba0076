#include "rk_gui/fonts.h"
#include "rk_gui/style.h"

namespace rovak::gui {

namespace {

// Without the program's fonts (a failed load) everything draws in the current font.
ImFont* font_or_current(FontRole role) {
    ImFont* font = rk_font(role);
    return font != nullptr ? font : ImGui::GetFont();
}

}  // namespace

ImFont* strong_font() {
    return font_or_current(FontRole::Strong);
}
ImFont* button_font() {
    return font_or_current(FontRole::Button);
}
ImFont* heading_font() {
    return font_or_current(FontRole::Heading);
}
ImFont* mono_font() {
    return font_or_current(FontRole::Monospace);
}

std::string shown_text(std::string_view text) {
    return atlas_text(text);
}

}  // namespace rovak::gui
