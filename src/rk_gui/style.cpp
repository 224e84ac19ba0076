#include "rk_gui/style.h"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "videojoc/sync_progress.h"

namespace rovak::gui {

namespace {

// The log of the frame being drawn; a new frame (or a new context in tests)
// starts it afresh, so between frames it holds the last frame's widgets.
struct ItemLog {
    ImGuiContext* context = nullptr;
    int frame = -1;
    std::vector<UiItem> items;
};

ItemLog& item_log() {
    static ItemLog log;
    return log;
}

Rgb shade(Rgb color, float factor) {
    auto scale = [factor](std::uint8_t c) {
        return static_cast<std::uint8_t>(std::clamp(std::lround(c * factor), 0L, 255L));
    };
    return Rgb{scale(color.r), scale(color.g), scale(color.b)};
}

// Darkening the sRGB values by these factors moves a fill at least 1.5:1 away
// from itself, so that pointing at a button and pressing it both show.
constexpr float HOVERED_SHADE = 0.75f;
constexpr float PRESSED_SHADE = 0.6f;

ButtonLook look_of(Rgb text, Rgb fill, bool border_is_fill) {
    return {text, fill, shade(fill, HOVERED_SHADE), shade(fill, PRESSED_SHADE), border_is_fill};
}

// Counts code points, so that a masked field shows one mark per character typed.
std::size_t utf8_length(std::string_view text) {
    const auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_char));
}

bool g_dark = false;

// sRGB channel to linear light, for relative luminance.
float linear(std::uint8_t channel) {
    const float c = static_cast<float>(channel) / 255.0f;
    return c <= 0.03928f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float luminance(Rgb color) {
    return 0.2126f * linear(color.r) + 0.7152f * linear(color.g) + 0.0722f * linear(color.b);
}

// A waste bin drawn with lines in the box of the glyph it stands for: lid
// with its handle, then a tapering body with three ribs.
void draw_waste_bin(ImDrawList* draw, ImVec2 min, ImVec2 max, ImU32 color) {
    const float h = max.y - min.y;
    const float w = std::min(max.x - min.x, h * 0.8f);
    const float cx = (min.x + max.x) * 0.5f;
    const float stroke = std::max(1.5f, h * 0.1f);
    const float top = min.y + h * 0.12f;
    const float lid = min.y + h * 0.28f;
    const float bottom = max.y - h * 0.06f;
    const float half = w * 0.5f;
    draw->AddRectFilled(ImVec2(cx - half * 0.3f, top), ImVec2(cx + half * 0.3f, lid), color, 1.0f);
    draw->AddLine(ImVec2(cx - half, lid), ImVec2(cx + half, lid), color, stroke);
    const ImVec2 body[4] = {ImVec2(cx - half * 0.8f, lid + stroke), ImVec2(cx + half * 0.8f, lid + stroke),
                            ImVec2(cx + half * 0.62f, bottom), ImVec2(cx - half * 0.62f, bottom)};
    draw->AddPolyline(body, 4, color, ImDrawFlags_Closed, stroke);
    for (const float f : {-0.3f, 0.0f, 0.3f}) {
        draw->AddLine(ImVec2(cx + half * f, lid + stroke * 2.5f),
                      ImVec2(cx + half * f * 0.85f, bottom - stroke * 1.5f), color,
                      std::max(1.0f, stroke * 0.7f));
    }
}

constexpr std::string_view WASTE_BIN = "🗑";

}  // namespace

bool rk_style_is_dark() {
    return g_dark;
}

float contrast_ratio(Rgb a, Rgb b) {
    const float la = luminance(a);
    const float lb = luminance(b);
    return (std::max(la, lb) + 0.05f) / (std::min(la, lb) + 0.05f);
}

void apply_rk_style(bool dark) {
    g_dark = dark;
    ImGuiStyle& style = ImGui::GetStyle();
    if (dark) {
        ImGui::StyleColorsDark(&style);
    } else {
        ImGui::StyleColorsLight(&style);
    }
    style.FramePadding = BUTTON_PADDING;
    // Fields, drags and the neutral buttons barely stand apart from the window
    // by their fill: they show an edge, opaque so that it reads in both themes.
    style.FrameBorderSize = 1.0f;
    const Rgb edge = dark ? COLOR_EDGE_DARK : COLOR_EDGE_LIGHT;
    style.Colors[ImGuiCol_Border] = edge.vec4();
    style.Colors[ImGuiCol_Separator] = edge.vec4();
    if (dark) {
        // Faded at the usual rate, white on a fill sinks into the near-black
        // ground together and reads almost as before: fade it further.
        style.DisabledAlpha = 0.45f;
    } else {
        // The light theme's keyboard highlight is a pale, half transparent
        // blue that fades into the light ground.
        style.Colors[ImGuiCol_NavHighlight] = COLOR_BLUE.vec4();
    }
}

Rgb status_color(std::string_view estat, bool dark) {
    const bool desconectat = estat.find("Desconectat") != std::string_view::npos;
    if (dark) return desconectat ? COLOR_STATUS_RED_ON_DARK : COLOR_STATUS_GREEN_ON_DARK;
    return desconectat ? COLOR_DARK_RED : COLOR_DARK_GREEN;
}

ButtonLook button_look(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::Neutral:
            return look_of(COLOR_BLACK, COLOR_LIGHT_GREY, false);
        case ButtonStyle::Primary:
            return look_of(COLOR_WHITE, COLOR_BLUE, true);
        case ButtonStyle::Danger:
            return look_of(COLOR_WHITE, COLOR_RED, true);
    }
    return look_of(COLOR_BLACK, COLOR_LIGHT_GREY, false);
}

Rgb icon_color(Rgb color, bool dark) {
    return dark && color == COLOR_DARK_GREY ? COLOR_GREY_ON_DARK : color;
}

Rgb notice_color(bool dark) {
    return dark ? COLOR_LIGHT_RED : COLOR_RED;
}

bool ui_button(ButtonStyle style, std::string_view label, bool enabled) {
    const ButtonLook look = button_look(style);
    ImGui::BeginDisabled(!enabled);
    const std::string text = shown_text(label);
    ImGui::PushFont(button_font());
    ImGui::PushStyleColor(ImGuiCol_Text, look.text.vec4());
    ImGui::PushStyleColor(ImGuiCol_Button, look.fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, look.hovered.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, look.pressed.vec4());
    const ImVec4 border = look.border_is_fill ? look.fill.vec4() : ImGui::GetStyle().Colors[ImGuiCol_Border];
    ImGui::PushStyleColor(ImGuiCol_Border, border);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, BUTTON_ROUNDING);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, BUTTON_PADDING);
    const bool clicked = ImGui::Button(text.c_str());
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    ImGui::PopFont();
    ui_record(UiItemKind::Button, label, look.fill);
    ImGui::EndDisabled();
    return clicked && enabled;
}

bool ui_icon_button(std::string_view symbol, Rgb requested, bool enabled) {
    const Rgb color = icon_color(requested, g_dark);
    const std::string text = shown_text(symbol);
    ImGui::BeginDisabled(!enabled);
    ImGui::PushFont(strong_font());
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    // No fill of its own; a faint tint still tells the pointer is over it.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, color.vec4(0.12f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, color.vec4(0.25f));
    ImGui::PushStyleColor(ImGuiCol_Border, color.vec4());
    ImGui::PushStyleColor(ImGuiCol_BorderShadow, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, BUTTON_ROUNDING);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, BUTTON_PADDING);
    bool clicked = false;
    if (symbol == WASTE_BIN) {
        // Same size as the glyph's button, so layouts do not move; the figure
        // goes where the glyph would have been.
        const ImVec2 glyph = ImGui::CalcTextSize(text.c_str());
        const ImVec2 padding = ImGui::GetStyle().FramePadding;
        clicked = ImGui::Button(("##" + text).c_str(),
                                ImVec2(glyph.x + padding.x * 2.0f, glyph.y + padding.y * 2.0f));
        const ImVec2 min(ImGui::GetItemRectMin().x + padding.x, ImGui::GetItemRectMin().y + padding.y);
        const ImVec2 max(ImGui::GetItemRectMax().x - padding.x, ImGui::GetItemRectMax().y - padding.y);
        draw_waste_bin(ImGui::GetWindowDrawList(), min, max, ImGui::GetColorU32(color.vec4()));
    } else {
        clicked = ImGui::Button(text.c_str());
    }
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        // The faint tint alone hardly shows; a second line inside the outline does.
        const ImVec2 min(ImGui::GetItemRectMin().x + 1.0f, ImGui::GetItemRectMin().y + 1.0f);
        const ImVec2 max(ImGui::GetItemRectMax().x - 1.0f, ImGui::GetItemRectMax().y - 1.0f);
        ImGui::GetWindowDrawList()->AddRect(min, max, ImGui::GetColorU32(color.vec4()),
                                            BUTTON_ROUNDING - 1.0f, 0, 1.0f);
    }
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(6);
    ImGui::PopFont();
    ui_record(UiItemKind::IconButton, symbol, color);
    ImGui::EndDisabled();
    return clicked && enabled;
}

namespace {

float framed_width(ImFont* font, std::string_view label) {
    const std::string text = shown_text(label);
    ImGui::PushFont(font);
    // Only the part before "##" is drawn.
    const float width = ImGui::CalcTextSize(text.c_str(), nullptr, true).x + BUTTON_PADDING.x * 2.0f;
    ImGui::PopFont();
    return width;
}

}  // namespace

float ui_button_width(std::string_view label) {
    return framed_width(button_font(), label);
}

float ui_icon_button_width(std::string_view symbol) {
    return framed_width(strong_font(), symbol);
}

float ui_row_width(std::initializer_list<float> widths) {
    float total = 0.0f;
    for (float w : widths) total += w;
    if (widths.size() > 1) total += ImGui::GetStyle().ItemSpacing.x * static_cast<float>(widths.size() - 1);
    return total;
}

void ui_align_right(float total_width) {
    const float x = ImGui::GetContentRegionMax().x - total_width;
    if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
}

void ui_card(const std::optional<std::string>& title, const std::function<void()>& add_contents) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float outer_width = std::max(ImGui::GetContentRegionAvail().x, CARD_MARGIN * 2.0f);
    const float inner_right = start.x + outer_width - CARD_MARGIN;

    // Narrow the region that "the rest of the row" and right alignment refer
    // to, so that the card's content stays inside its frame.
    const ImRect saved_work = window->WorkRect;
    const ImRect saved_content = window->ContentRegionRect;
    window->WorkRect.Max.x = inner_right;
    window->ContentRegionRect.Max.x = inner_right;

    ImGui::PushID(title ? title->c_str() : "##card");
    ImGui::SetCursorScreenPos(ImVec2(start.x + CARD_MARGIN, start.y + CARD_MARGIN));
    ImGui::BeginGroup();
    if (title) {
        ImGui::PushFont(heading_font());
        ImGui::TextUnformatted(shown_text(*title).c_str());
        ImGui::PopFont();
        ui_record(UiItemKind::Card, *title);
        ui_space(SPACE_CARD);
    } else {
        ui_record(UiItemKind::Card, "");
    }
    add_contents();
    ImGui::EndGroup();
    ImGui::PopID();

    window->WorkRect = saved_work;
    window->ContentRegionRect = saved_content;

    const float bottom = ImGui::GetItemRectMax().y + CARD_MARGIN;
    const ImVec2 end(start.x + outer_width, bottom);
    window->DrawList->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Separator), CARD_ROUNDING, 0, 1.0f);
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(outer_width, bottom - start.y));

    // The card's own entry in the log spans its frame, not its title.
    auto& items = item_log().items;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->kind == UiItemKind::Card && it->label == title.value_or("")) {
            it->min = start;
            it->max = end;
            break;
        }
    }
}

void ui_space(float points) {
    // Items are already separated by the style's item spacing; the space asked
    // for comes on top of it.
    const float extra = points - ImGui::GetStyle().ItemSpacing.y;
    ImGui::Dummy(ImVec2(0.0f, std::max(0.0f, extra)));
}

void ui_label(std::string_view text) {
    const std::string shown = shown_text(text);
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    ui_record(UiItemKind::Label, text);
}

void ui_wrapped_label(std::string_view text) {
    const std::string shown = shown_text(text);
    // 0 wraps at the right edge of the region, which a card narrows to its inside.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    ImGui::PopTextWrapPos();
    ui_record(UiItemKind::Label, text);
}

void ui_spinner() {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const ImVec2 centre(pos.x + size * 0.5f, pos.y + size * 0.5f);
    const float radius = size * 0.4f;
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, radius, start, start + IM_PI * 1.4f, 24);
    draw->PathStroke(COLOR_BLUE.u32(), 0, std::max(2.0f, size * 0.14f));
    ui_record(UiItemKind::Spinner, "");
}

void ui_busy_line(std::string_view text) {
    ImGui::AlignTextToFramePadding();
    ui_spinner();
    ImGui::SameLine();
    ui_wrapped_label(text);
}

void ui_bytes_bar(std::uint64_t fets, std::uint64_t total, std::string_view detall) {
    std::string overlay = text_bytes_fets(fets, total);
    if (!detall.empty()) (overlay += " · ") += detall;
    const float fraction =
        total == 0 ? 0.0f : static_cast<float>(static_cast<double>(fets) / static_cast<double>(total));
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, COLOR_BLUE.vec4());
    ImGui::ProgressBar(std::clamp(fraction, 0.0f, 1.0f), ImVec2(-FLT_MIN, 0.0f), overlay.c_str());
    ImGui::PopStyleColor();
    ui_record(UiItemKind::ProgressBar, overlay);
}

namespace {

// A frame in the theme's border colour around the toolkit's toggles.
void push_toggle_frame() {
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, ImGui::GetStyle().Colors[ImGuiCol_Text]);
    ImGui::PushStyleColor(ImGuiCol_BorderShadow, ImVec4(0, 0, 0, 0));
}

void pop_toggle_frame() {
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();
}

}  // namespace

bool ui_radio(std::string_view label, bool selected) {
    push_toggle_frame();
    const bool clicked = ImGui::RadioButton(shown_text(label).c_str(), selected);
    pop_toggle_frame();
    ui_record(UiItemKind::Radio, label, std::nullopt, selected ? "1" : "0");
    return clicked;
}

bool ui_checkbox(const char* id, bool& value) {
    push_toggle_frame();
    const bool changed = ImGui::Checkbox(id, &value);
    pop_toggle_frame();
    ui_record(UiItemKind::Checkbox, id, std::nullopt, value ? "1" : "0");
    return changed;
}

void ui_row_label(std::string_view text) {
    ImGui::AlignTextToFramePadding();
    ui_label(text);
}

void ui_strong_label(std::string_view text) {
    ImGui::PushFont(strong_font());
    ImGui::AlignTextToFramePadding();
    const std::string shown = shown_text(text);
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    ImGui::PopFont();
    ui_record(UiItemKind::Label, text);
}

void ui_notice(std::string_view text) {
    const std::string shown = shown_text(text);
    ImGui::PushTextWrapPos(0.0f);
    const Rgb color = notice_color(g_dark);
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ui_record(UiItemKind::Label, text, color);
}

void ui_colored_label(Rgb color, std::string_view text) {
    const std::string shown = shown_text(text);
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    ImGui::PopStyleColor();
    ui_record(UiItemKind::Label, text, color);
}

void ui_separator() {
    // The toolkit's own separator spans the whole window; this one stays
    // inside the region the card gives.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float x1 = window->DC.CursorPos.x;
    const float x2 = window->ContentRegionRect.Max.x;
    const float y = window->DC.CursorPos.y;
    window->DrawList->AddLine(ImVec2(x1, y), ImVec2(x2, y), ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(x2 - x1, 1.0f));
}

bool ui_text_field(const char* id, std::string& value, FieldFont font, bool password, float trailing_width) {
    if (font == FieldFont::Monospace) ImGui::PushFont(mono_font());
    ImGui::SetNextItemWidth(trailing_width > 0.0f ? -(trailing_width + ImGui::GetStyle().ItemSpacing.x)
                                                  : -FLT_MIN);
    const ImGuiInputTextFlags flags = password ? ImGuiInputTextFlags_Password : ImGuiInputTextFlags_None;
    const bool changed = ImGui::InputText(id, &value, flags);
    if (font == FieldFont::Monospace) ImGui::PopFont();
    std::string shown = password ? std::string(utf8_length(value), '*') : value;
    ui_record(UiItemKind::TextField, id, std::nullopt, std::move(shown));
    return changed;
}

void ui_record(UiItemKind kind, std::string_view label, std::optional<Rgb> color, std::string value) {
    ItemLog& log = item_log();
    ImGuiContext* context = ImGui::GetCurrentContext();
    const int frame = ImGui::GetFrameCount();
    if (log.context != context || log.frame != frame) {
        log.context = context;
        log.frame = frame;
        log.items.clear();
    }
    UiItem item{kind,  std::string(label), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                color, std::move(value)};
    item.enabled = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
    log.items.push_back(std::move(item));
}

const std::vector<UiItem>& ui_items() {
    return item_log().items;
}

}  // namespace rovak::gui
