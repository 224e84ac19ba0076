/*
 * Runs ImGui screens without a window by writing pointer and key state into ImGuiIO and stepping
 * whole frames. The input methods all end in frame(), which calls the caller's draw callback
 * between NewFrame and Render. Lookups read the list from gui::ui_items(), so a screen must have
 * been drawn once before a widget can be clicked, hovered or dragged by label.
 */
#include "ui_harness.h"

#include <cfloat>
#include <stdexcept>

#include <gtest/gtest.h>

#include "rk_gui/fonts.h"
#include "rk_gui/frame_driver.h"

namespace rovak::test {

namespace {

ImVec2 centre(const gui::UiItem& item) {
    return ImVec2((item.min.x + item.max.x) * 0.5f, (item.min.y + item.max.y) * 0.5f);
}

}  // namespace

UiHarness::UiHarness() {
    m_context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // With null file names ImGui neither loads nor saves window settings, so no layout carries
    // over from one run to the next.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(1000.0f, 900.0f);
    io.DeltaTime = 1.0f / 60.0f;
    // Maps each key to itself, which lets press_key index KeysDown with an ImGuiKey.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    const auto loaded = gui::load_fonts(*io.Fonts);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Called for its side effect: it builds the atlas, which NewFrame requires; the pixels go
    // unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    gui::apply_rk_style(false);
}

UiHarness::~UiHarness() {
    ImGui::DestroyContext(m_context);
}

void UiHarness::frame(const Draw& draw) {
    ImGui::NewFrame();
    draw();
    ImGui::Render();
}

const gui::UiItem* UiHarness::find(std::string_view label, int nth) const {
    for (const gui::UiItem& item : gui::ui_items()) {
        // The && lowers nth only on a matching label: with nth = 1 the first match makes it 0 and
        // the second is returned.
        if (item.label == label && nth-- == 0) return &item;
    }
    return nullptr;
}

const gui::UiItem& UiHarness::get(std::string_view label, int nth) const {
    const gui::UiItem* item = find(label, nth);
    if (item == nullptr) {
        throw std::runtime_error("no widget \"" + std::string(label) + "\" in the last frame");
    }
    return *item;
}

int UiHarness::count(std::string_view label) const {
    int n = 0;
    for (const gui::UiItem& item : gui::ui_items()) n += item.label == label ? 1 : 0;
    return n;
}

void UiHarness::click(std::string_view label, const Draw& draw, int nth) {
    // The position is fixed here, from the last frame, and stays put even if the layout shifts
    // during the click.
    click_at(centre(get(label, nth)), draw);
}

void UiHarness::hover(std::string_view label, const Draw& draw, int nth) {
    hover(centre(get(label, nth)), draw);
}

std::string UiHarness::focused() const {
    for (const gui::UiItem& item : gui::ui_items()) {
        if (item.focused) return item.label;
    }
    return {};
}

void UiHarness::hover(ImVec2 pos, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pos;
    io.MouseDown[0] = false;
    // A second has passed since the last click: two clicks of a test never
    // make a double click.
    io.DeltaTime = 1.0f;
    frame(draw);
    io.DeltaTime = 1.0f / 60.0f;
}

void UiHarness::click_at(ImVec2 pos, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    // The pointer rests on the widget for a frame first, with the button up, so the press lands on
    // something already hovered.
    hover(pos, draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
}

void UiHarness::drag(std::string_view label, float dx, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 start = centre(get(label));
    hover(start, draw);
    io.MouseDown[0] = true;
    frame(draw);
    // Several steps, as a hand would move, past the drag threshold.
    constexpr int STEPS = 8;
    for (int i = 1; i <= STEPS; ++i) {
        // With dx = 40 the pointer advances 5 pixels a frame and ends exactly at start.x + 40.
        io.MousePos = ImVec2(start.x + dx * static_cast<float>(i) / STEPS, start.y);
        frame(draw);
    }
    io.MouseDown[0] = false;
    frame(draw);
}

void UiHarness::type(std::string_view utf8, const Draw& draw) {
    // The copy supplies the terminating null that a string_view may lack.
    ImGui::GetIO().AddInputCharactersUTF8(std::string(utf8).c_str());
    frame(draw);
}

void UiHarness::press_key(ImGuiKey key, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[key] = true;
    frame(draw);
    // The release frame lets a second call with the same key count as a new press.
    io.KeysDown[key] = false;
    frame(draw);
}

bool UiHarness::draws_glyph(ImWchar c) const {
    const ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr) return false;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        // A fallback glyph would make a character missing from the font look drawn.
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
        if (glyph == nullptr) continue;
        for (int l = 0; l < data->CmdListsCount; ++l) {
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
                // Exact comparison works because ImGui copies U0 and V0 unchanged into the
                // top-left vertex of an unclipped glyph.
                if (v.uv.x == glyph->U0 && v.uv.y == glyph->V0) return true;
            }
        }
    }
    return false;
}

void draw_app(gui::RkGUI& app, gui::Storage* storage, const std::function<void()>& request_close) {
    gui::FrameContext frame;
    frame.storage = storage;
    frame.request_close = request_close;
    gui::ui(app, frame);
}

}  // namespace rovak::test
