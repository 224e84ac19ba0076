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
// Whether the look applied last is the dark one.
bool rk_style_is_dark();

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
// A shade darker than the usual accent blue, so that white text on it reads at 4.5:1.
inline constexpr Rgb COLOR_BLUE{0, 118, 212};
inline constexpr Rgb COLOR_LIGHT_RED{230, 90, 90};
inline constexpr Rgb COLOR_DARK_GREY{96, 96, 96};
inline constexpr Rgb COLOR_DARK_GREEN{0, 100, 0};
inline constexpr Rgb COLOR_DARK_RED{139, 0, 0};
// The status colours on the dark theme's near-black ground, where the two
// above are too dark to read (both reach a contrast of 4.5:1 there).
inline constexpr Rgb COLOR_STATUS_GREEN_ON_DARK{96, 200, 110};
inline constexpr Rgb COLOR_STATUS_RED_ON_DARK{255, 120, 120};
// The danger buttons' fill and the light theme's warnings: the light red is
// too pale for white text on it or for a text on the light ground.
inline constexpr Rgb COLOR_RED{200, 50, 50};
// The grey icons on the dark theme, where the dark grey barely shows.
inline constexpr Rgb COLOR_GREY_ON_DARK{150, 150, 150};
// Frame borders and card outlines, opaque so that they reach 3:1 against the
// theme's window ground.
inline constexpr Rgb COLOR_EDGE_LIGHT{128, 128, 128};
inline constexpr Rgb COLOR_EDGE_DARK{110, 110, 128};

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

// The status line's colour: dark red when it reports "Desconectat", else dark
// green; on the dark theme their lighter variants.
Rgb status_color(std::string_view estat, bool dark = false);

// The contrast ratio of two colours (1 to 21), as accessibility guidelines define it.
float contrast_ratio(Rgb a, Rgb b);

// The three filled button looks; the outline icon button has its own call.
enum class ButtonStyle { Neutral, Primary, Danger };

// Pointed at and pressed, a button darkens: the white texts keep their
// contrast and the neutral grey still stands apart from the light ground.
struct ButtonLook {
    Rgb text;
    Rgb fill;
    Rgb hovered;
    Rgb pressed;
    // Whether the frame is outlined in the fill itself; otherwise in the
    // theme's border colour, which the pale neutral fill needs on the light ground.
    bool border_is_fill = true;
};
ButtonLook button_look(ButtonStyle style);

// The colour an outline icon given `color` is drawn in on the theme.
Rgb icon_color(Rgb color, bool dark);
// The colour of a warning (ui_notice) on the theme.
Rgb notice_color(bool dark);

// Filled button in one of the fixed looks; true when clicked this frame. A
// disabled button is drawn faded and never reports a click.
bool ui_button(ButtonStyle style, std::string_view label, bool enabled = true);
// A symbol with a 1-point outline in `color` (its variant for the dark theme,
// see icon_color) and no fill, outlined twice as thick while pointed at or
// pressed; true when clicked.
// The waste bin is drawn as a figure, since the fonts' glyph is a blur at this size.
bool ui_icon_button(std::string_view symbol, Rgb color, bool enabled = true);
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
// A label that wraps at the right edge of the region it is drawn in.
void ui_wrapped_label(std::string_view text);
// A turning arc the height of a text line, for work under way.
void ui_spinner();
// A line of work under way: the spinner, then the text.
void ui_busy_line(std::string_view text);
// A bar that fills with the bytes moved, labelled "12.5 / 100.0 MiB", then `detall` if any
// (the speed and time left).
void ui_bytes_bar(std::uint64_t fets, std::uint64_t total, std::string_view detall = {});
// The toolkit's radio button and checkbox with a frame, so that an unticked
// one is still seen; both record themselves with their state.
bool ui_radio(std::string_view label, bool selected);
bool ui_checkbox(const char* id, bool& value);
// A label vertically centred against the framed widgets of its row.
void ui_row_label(std::string_view text);
void ui_strong_label(std::string_view text);
void ui_colored_label(Rgb color, std::string_view text);
// A warning in red (notice_color), wrapped at the region's edge.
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
enum class UiItemKind {
    Button,
    IconButton,
    Label,
    TextField,
    Radio,
    Checkbox,
    Drag,
    MenuItem,
    Card,
    Popup,
    Spinner,
    ProgressBar
};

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
    // False when drawn disabled.
    bool enabled = true;
};

void ui_record(UiItemKind kind, std::string_view label, std::optional<Rgb> color = std::nullopt,
               std::string value = {});
const std::vector<UiItem>& ui_items();

}  // namespace rovak::gui
