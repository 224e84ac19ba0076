#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace rovak::gui {

// Applies the dark or light look with the button padding every screen uses.
void apply_rk_style(bool dark);

// The system's light/dark preference, asked once (freedesktop appearance
// setting over D-Bus, short time-out); false (light) when nothing answers.
bool system_prefers_dark();

// An opaque colour. Screens name these constants instead of spelling numbers.
struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    ImVec4 vec4(float alpha = 1.0f) const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, alpha); }
    ImU32 u32(float alpha = 1.0f) const { return ImGui::ColorConvertFloat4ToU32(vec4(alpha)); }
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb COLOR_BLACK{0, 0, 0};
inline constexpr Rgb COLOR_WHITE{255, 255, 255};
inline constexpr Rgb COLOR_LIGHT_GREY{220, 220, 220};
inline constexpr Rgb COLOR_BLUE{0, 120, 215};
inline constexpr Rgb COLOR_LIGHT_RED{230, 90, 90};
inline constexpr Rgb COLOR_DARK_GREY{96, 96, 96};
inline constexpr Rgb COLOR_DARK_GREEN{0, 100, 0};
inline constexpr Rgb COLOR_DARK_RED{139, 0, 0};

// The padding between a button's text and its edge, in both themes.
inline const ImVec2 BUTTON_PADDING{12.0f, 4.0f};
inline constexpr float BUTTON_TEXT_SIZE = 14.0f;
inline constexpr float BUTTON_ROUNDING = 6.0f;
inline constexpr float CARD_ROUNDING = 8.0f;
inline constexpr float CARD_MARGIN = 12.0f;
inline constexpr float CONTENT_WIDTH = 700.0f;
// Vertical spacing shared by the screens.
inline constexpr float SPACE_CARD = 10.0f;
inline constexpr float SPACE_ROW = 4.0f;

// The status line's colour: dark red when it reports "Desconectat", else dark green.
Rgb status_color(std::string_view estat);

// The three filled button looks; the outline icon button has its own call.
enum class ButtonStyle { Neutral, Primary, Danger };

struct ButtonLook {
    Rgb text;
    Rgb fill;
};
ButtonLook button_look(ButtonStyle style);

// Filled button in one of the fixed looks; true when clicked this frame.
bool ui_button(ButtonStyle style, std::string_view label);
// A symbol with a 1-point outline in `color` and no fill; true when clicked.
bool ui_icon_button(std::string_view symbol, Rgb color);
// Widths the two buttons will take, for laying out right-aligned groups.
float ui_button_width(std::string_view label);
float ui_icon_button_width(std::string_view symbol);

// Moves the cursor onto the current row so that items `total_width` wide end
// at the right edge of the available region (a right-to-left group).
void ui_align_right(float total_width);
// The width of `count` items of the given widths laid side by side.
float ui_row_width(std::initializer_list<float> widths);

// A framed card: transparent fill, separator-coloured outline, radius 8, 12
// points of margin, optional heading title followed by 10 points of space.
void ui_card(const std::optional<std::string>& title, const std::function<void()>& add_contents);

void ui_space(float points);
void ui_label(std::string_view text);
// A label vertically centred against the framed widgets of its row.
void ui_row_label(std::string_view text);
void ui_strong_label(std::string_view text);
void ui_colored_label(Rgb color, std::string_view text);
// A warning in the light red of the danger icons, wrapped at the region's edge.
void ui_notice(std::string_view text);
void ui_separator();

// Single-line text field bound to `value`, taking the rest of the row except
// `trailing_width` for the items that follow it. `id` ("##name") only names
// the widget; the field shows no label of its own.
enum class FieldFont { Proportional, Monospace };
bool ui_text_field(const char* id, std::string& value, FieldFont font, bool password = false,
                   float trailing_width = 0.0f);

// The fonts the screens ask for; they fall back to the current font when the
// window did not load a dedicated one.
ImFont* strong_font();
ImFont* button_font();
ImFont* heading_font();
ImFont* mono_font();

// What the window actually draws for a text (symbols beyond the basic plane
// may be remapped to the glyphs the fonts carry).
std::string shown_text(std::string_view text);

// A record of the widgets drawn through the helpers above during the last
// frame, in drawing order, so that tests can find and click them by label.
enum class UiItemKind { Button, IconButton, Label, TextField, Radio, Checkbox, Drag, MenuItem, Card, Popup };

struct UiItem {
    UiItemKind kind;
    std::string label;
    ImVec2 min;
    ImVec2 max;
    // Colour of the text or outline, when the helper chose one.
    std::optional<Rgb> color;
    // Text shown inside a field (masked for passwords), or the current state of
    // a toggle ("1" or "0").
    std::string value;
};

void ui_record(UiItemKind kind, std::string_view label, std::optional<Rgb> color = std::nullopt,
               std::string value = {});
const std::vector<UiItem>& ui_items();

}  // namespace rovak::gui
