#include "rk_gui/style.h"

#include <algorithm>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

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

ImVec4 shade(Rgb color, float factor) {
    auto scale = [factor](std::uint8_t c) { return std::clamp(c / 255.0f * factor, 0.0f, 1.0f); };
    return ImVec4(scale(color.r), scale(color.g), scale(color.b), 1.0f);
}

// Counts code points, so that a masked field shows one mark per character typed.
std::size_t utf8_length(std::string_view text) {
    const auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_char));
}

}  // namespace

void apply_rk_style(bool dark) {
    ImGuiStyle& style = ImGui::GetStyle();
    if (dark) {
        ImGui::StyleColorsDark(&style);
    } else {
        ImGui::StyleColorsLight(&style);
    }
    style.FramePadding = BUTTON_PADDING;
}

Rgb status_color(std::string_view estat) {
    return estat.find("Desconectat") != std::string_view::npos ? COLOR_DARK_RED : COLOR_DARK_GREEN;
}

ButtonLook button_look(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::Neutral:
            return {COLOR_BLACK, COLOR_LIGHT_GREY};
        case ButtonStyle::Primary:
            return {COLOR_WHITE, COLOR_BLUE};
        case ButtonStyle::Danger:
            return {COLOR_WHITE, COLOR_LIGHT_RED};
    }
    return {COLOR_BLACK, COLOR_LIGHT_GREY};
}

bool ui_button(ButtonStyle style, std::string_view label) {
    const ButtonLook look = button_look(style);
    const std::string text = shown_text(label);
    ImGui::PushFont(button_font());
    ImGui::PushStyleColor(ImGuiCol_Text, look.text.vec4());
    ImGui::PushStyleColor(ImGuiCol_Button, look.fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, shade(look.fill, 1.1f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, shade(look.fill, 0.85f));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, BUTTON_ROUNDING);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, BUTTON_PADDING);
    const bool clicked = ImGui::Button(text.c_str());
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    ui_record(UiItemKind::Button, label, look.fill);
    return clicked;
}

bool ui_icon_button(std::string_view symbol, Rgb color) {
    const std::string text = shown_text(symbol);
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
    const bool clicked = ImGui::Button(text.c_str());
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(6);
    ImGui::PopFont();
    ui_record(UiItemKind::IconButton, symbol, color);
    return clicked;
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
    ImGui::PushStyleColor(ImGuiCol_Text, COLOR_LIGHT_RED.vec4());
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ui_record(UiItemKind::Label, text, COLOR_LIGHT_RED);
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
    log.items.push_back(std::move(item));
}

const std::vector<UiItem>& ui_items() {
    return item_log().items;
}

}  // namespace rovak::gui
