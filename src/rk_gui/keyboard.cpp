#include "rk_gui/keyboard.h"

#include <algorithm>
#include <vector>

#include <imgui_internal.h>

namespace rovak::gui {

namespace {

struct Focusable {
    ImGuiID id = 0;
    // The window whose focus rules apply: the whole window, or a popup.
    ImGuiWindow* root = nullptr;
    bool text = false;
};

// What the keyboard needs of the frames: the controls of the last frame in
// drawing order, the ones of the frame being drawn, and the control that
// Tab asked for in this frame.
struct KeyboardState {
    ImGuiContext* context = nullptr;
    std::vector<Focusable> last_frame;
    std::vector<Focusable> this_frame;
    ImGuiID pending = 0;
};

KeyboardState& state() {
    static KeyboardState s;
    return s;
}

bool is_control(UiItemKind kind) {
    switch (kind) {
        case UiItemKind::Button:
        case UiItemKind::IconButton:
        case UiItemKind::TextField:
        case UiItemKind::Radio:
        case UiItemKind::Checkbox:
        case UiItemKind::Drag:
        case UiItemKind::MenuItem:
            return true;
        default:
            return false;
    }
}

bool key_pressed(ImGuiKey key) {
    const int index = ImGui::GetKeyIndex(key);
    return index >= 0 && ImGui::IsKeyPressed(index, true);
}

// The control after (or before) the focused one among those of the open
// popup, or of the whole window when none is open; wraps around at the ends.
ImGuiID next_control(const std::vector<Focusable>& controls, ImGuiID focused, int direction) {
    const ImGuiContext& g = *GImGui;
    ImGuiWindow* scope = g.OpenPopupStack.Size > 0 ? g.OpenPopupStack.back().Window : nullptr;
    std::vector<ImGuiID> ids;
    for (const Focusable& control : controls) {
        if (scope == nullptr || control.root == scope) ids.push_back(control.id);
    }
    if (ids.empty()) return 0;
    const auto at = std::find(ids.begin(), ids.end(), focused);
    const auto n = static_cast<long>(ids.size());
    if (at == ids.end()) return direction > 0 ? ids.front() : ids.back();
    const long index = ((at - ids.begin()) + direction + n) % n;
    return ids[static_cast<std::size_t>(index)];
}

void take_focus(bool text) {
    ImGuiContext& g = *GImGui;
    const ImGuiID id = g.LastItemData.ID;
    ImGuiWindow* window = g.CurrentWindow;
    // A field being typed in lets go, as it would on a click elsewhere.
    if (g.ActiveId != 0 && g.ActiveId != id) ImGui::ClearActiveID();
    ImGui::FocusWindow(window);
    ImGui::SetFocusID(id, window);
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    ImGui::ScrollToBringRectIntoView(window, g.LastItemData.NavRect);
    // A field reached by Tab takes the typing at once.
    if (text) ImGui::SetKeyboardFocusHere(-1);
}

}  // namespace

void keyboard_frame_start() {
    ImGuiIO& io = ImGui::GetIO();
    // A toolkit context given no keys (no window behind it) gets no keyboard
    // navigation: the toolkit refuses it without the keys it needs.
    if (io.KeyMap[ImGuiKey_Space] >= 0) io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    ImGuiContext& g = *GImGui;
    KeyboardState& s = state();
    if (s.context != &g) {
        s = KeyboardState{};
        s.context = &g;
    }
    s.last_frame = std::move(s.this_frame);
    s.this_frame.clear();
    s.pending = 0;

    if (key_pressed(ImGuiKey_Tab) && !io.KeyCtrl && !io.KeyAlt) {
        // The toolkit's own request would land on the next text field, skipping the buttons.
        if (g.NavMoveSubmitted) ImGui::NavMoveRequestCancel();
        s.pending = next_control(s.last_frame, g.NavId, io.KeyShift ? -1 : +1);
    }

    // Return presses the focused control as Space does; a field being typed
    // in keeps Return for itself.
    const bool shown = g.NavId != 0 && !g.NavDisableHighlight;
    if (shown && g.ActiveId == 0 && (key_pressed(ImGuiKey_Enter) || key_pressed(ImGuiKey_KeyPadEnter))) {
        g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavId;
        g.NavActivateFlags = ImGuiActivateFlags_None;
    }
}

void keyboard_note_item(UiItemKind kind, bool enabled) {
    ImGuiContext& g = *GImGui;
    KeyboardState& s = state();
    const ImGuiID id = g.LastItemData.ID;
    if (s.context != &g || !is_control(kind) || !enabled || id == 0) return;
    const bool text = kind == UiItemKind::TextField;
    s.this_frame.push_back({id, g.CurrentWindow->RootWindow, text});
    if (id == s.pending) {
        s.pending = 0;
        take_focus(text);
    }
}

bool ui_item_keyboard_focused() {
    const ImGuiContext& g = *GImGui;
    return ImGui::IsItemFocused() && !g.NavDisableHighlight;
}

void ui_tooltip(std::string_view text) {
    // While the keyboard is in use the toolkit counts the focused widget as the
    // hovered one; once the pointer moves, only the widget under it.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ui_record(UiItemKind::Tooltip, text);
    ImGui::EndTooltip();
}

bool ui_escape_pressed() {
    return key_pressed(ImGuiKey_Escape);
}

}  // namespace rovak::gui
