#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "rk_gui/rk_gui.h"
#include "rk_gui/style.h"

namespace rovak::test {

// A toolkit context with no window: the program's fonts built in memory, a
// fixed display size, and a pointer and keyboard driven frame by frame.
class UiHarness {
public:
    UiHarness();
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    using Draw = std::function<void()>;

    // One whole frame: new frame, `draw`, render.
    void frame(const Draw& draw);

    // The `nth` widget (0 = first) drawn with `label` in the last frame.
    const gui::UiItem* find(std::string_view label, int nth = 0) const;
    const gui::UiItem& get(std::string_view label, int nth = 0) const;
    bool shows(std::string_view label) const { return find(label) != nullptr; }
    int count(std::string_view label) const;

    // Hovers the widget, presses and releases over three frames; a button
    // reports the click in the last of them.
    void click(std::string_view label, const Draw& draw, int nth = 0);
    void click_at(ImVec2 pos, const Draw& draw);
    // Presses on the widget, moves the pointer by `dx` while held, releases.
    void drag(std::string_view label, float dx, const Draw& draw);
    // Types into the widget that has the keyboard.
    void type(std::string_view utf8, const Draw& draw);
    void press_key(ImGuiKey key, const Draw& draw);
    // Puts the pointer over the widget for one frame, without pressing.
    void hover(std::string_view label, const Draw& draw, int nth = 0);
    void hover(ImVec2 pos, const Draw& draw);
    // The label of the widget the keyboard focus is shown on; empty when none.
    std::string focused() const;

    ImDrawData* draw_data() const { return ImGui::GetDrawData(); }
    // Whether any quad of the last frame samples the atlas glyph of `c`, in any face.
    bool draws_glyph(ImWchar c) const;

private:
    ImGuiContext* m_context = nullptr;
};

// One frame of the window's own driver: menu bar, then the current screen
// in its column, preparation steps included; no listener is started.
void draw_app(gui::RkGUI& app, gui::Storage* storage, const std::function<void()>& request_close = {});

}  // namespace rovak::test
