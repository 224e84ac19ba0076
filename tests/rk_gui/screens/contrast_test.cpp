// The window reads in both themes: every colour pair the screens draw, taken
// from the style the window applies, reaches the contrast a reader needs.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "rk_gui/style.h"

namespace rovak::test {
namespace {

using gui::ButtonStyle;
using gui::Rgb;

// What a colour with alpha looks like once drawn over an opaque `ground`,
// blended as the renderer blends, channel by channel.
Rgb over(ImVec4 color, Rgb ground) {
    const auto mix = [&](float c, std::uint8_t g) {
        const float v = c * color.w * 255.0f + static_cast<float>(g) * (1.0f - color.w);
        return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    };
    return Rgb{mix(color.x, ground.r), mix(color.y, ground.g), mix(color.z, ground.b)};
}

Rgb over(Rgb color, float alpha, Rgb ground) {
    return over(color.vec4(alpha), ground);
}

std::string describe(Rgb c) {
    std::ostringstream out;
    out << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ")";
    return out.str();
}

constexpr ButtonStyle BUTTONS[] = {ButtonStyle::Neutral, ButtonStyle::Primary, ButtonStyle::Danger};

// The outline icon buttons as the screens ask for them.
struct Icon {
    const char* name;
    Rgb color;
};
constexpr Icon ICONS[] = {
    {"🗑", gui::COLOR_LIGHT_RED}, {"🛠 / 🕘", gui::COLOR_DARK_GREY}, {"🔄", gui::COLOR_BLUE}};

// Everything the screens draw with, for one theme.
struct Palette {
    bool dark = false;
    ImGuiStyle style;
    gui::ButtonLook buttons[3];
    // The colours the icons of ICONS are drawn in.
    Rgb icons[3];
    Rgb notice;
    Rgb status_ok;
    Rgb status_bad;
    Rgb bar;

    ImVec4 col(ImGuiCol c) const { return style.Colors[c]; }
    // The window's ground: the window colour over the clear colour, which is
    // the window colour itself.
    Rgb window() const {
        ImVec4 c = col(ImGuiCol_WindowBg);
        c.w = 1.0f;
        return over(c, gui::COLOR_BLACK);
    }
    Rgb field() const { return over(col(ImGuiCol_FrameBg), window()); }
    Rgb text_on(Rgb ground, float alpha = 1.0f) const {
        ImVec4 c = col(ImGuiCol_Text);
        c.w *= alpha;
        return over(c, ground);
    }
    // A frame's outline over the window, or nothing when frames have none.
    bool frames_outlined() const { return style.FrameBorderSize > 0.0f; }
    Rgb border(float alpha = 1.0f) const {
        ImVec4 c = col(ImGuiCol_Border);
        c.w *= alpha;
        return over(c, window());
    }
};

Palette palette_of(bool dark) {
    ImGuiContext* context = ImGui::CreateContext();
    gui::apply_rk_style(dark);
    Palette p;
    p.dark = dark;
    p.style = ImGui::GetStyle();
    ImGui::DestroyContext(context);
    for (int i = 0; i < 3; ++i) {
        p.buttons[i] = gui::button_look(BUTTONS[i]);
        p.icons[i] = gui::icon_color(ICONS[i].color, dark);
    }
    p.notice = gui::notice_color(dark);
    p.status_ok = gui::status_color("✔ Conectat", dark);
    p.status_bad = gui::status_color("❌ Desconectat", dark);
    p.bar = gui::COLOR_BLUE;
    return p;
}

struct Pair {
    std::string name;
    Rgb fg;
    Rgb bg;
    float minimum;
};

const char* name_of(ButtonStyle style) {
    switch (style) {
        case ButtonStyle::Neutral:
            return "neutral";
        case ButtonStyle::Primary:
            return "primary";
        case ButtonStyle::Danger:
            return "danger";
    }
    return "?";
}

// A button's edge against the window: its fill (`shown`, the one of its
// state), or its outline when frames are outlined, whichever stands out more.
// An outline in the fill's colour keeps the fill at rest.
Rgb button_edge(const Palette& p, const gui::ButtonLook& look, Rgb shown, float alpha = 1.0f) {
    const Rgb fill = over(shown, alpha, p.window());
    if (!p.frames_outlined()) return fill;
    const Rgb outline = look.border_is_fill ? over(look.fill, alpha, p.window()) : p.border(alpha);
    return gui::contrast_ratio(outline, p.window()) > gui::contrast_ratio(fill, p.window()) ? outline : fill;
}

std::vector<Pair> pairs_of(const Palette& p) {
    const Rgb window = p.window();
    std::vector<Pair> pairs = {
        // Texts, 4.5:1 against what they are drawn on.
        {"text on the window", p.text_on(window), window, 4.5f},
        {"text in a field", p.text_on(p.field()), p.field(), 4.5f},
        {"text in a popup", p.text_on(over(p.col(ImGuiCol_PopupBg), window)),
         over(p.col(ImGuiCol_PopupBg), window), 4.5f},
        {"text on the menu bar", p.text_on(over(p.col(ImGuiCol_MenuBarBg), window)),
         over(p.col(ImGuiCol_MenuBarBg), window), 4.5f},
        {"bytes bar text on its filled part", p.text_on(p.bar), p.bar, 4.5f},
        {"warning text", p.notice, window, 4.5f},
        {"status connected", p.status_ok, window, 4.5f},
        {"status disconnected", p.status_bad, window, 4.5f},
        // Control edges and graphics, 3:1.
        {"card border", over(p.col(ImGuiCol_Separator), window), window, 3.0f},
        {"field edge", p.frames_outlined() ? p.border() : p.field(), window, 3.0f},
        {"tick in a checkbox", over(p.col(ImGuiCol_CheckMark), p.field()), p.field(), 3.0f},
        {"keyboard focus highlight", over(p.col(ImGuiCol_NavHighlight), window), window, 3.0f},
    };
    for (int i = 0; i < 3; ++i) {
        const gui::ButtonLook& look = p.buttons[i];
        const std::string name = std::string(name_of(BUTTONS[i])) + " button";
        pairs.push_back({name + " text", look.text, look.fill, 4.5f});
        pairs.push_back({name + " text, pointed at", look.text, look.hovered, 4.5f});
        pairs.push_back({name + " text, pressed", look.text, look.pressed, 4.5f});
        pairs.push_back({name + " edge", button_edge(p, look, look.fill), window, 3.0f});
        pairs.push_back({name + " edge, pointed at", button_edge(p, look, look.hovered), window, 3.0f});
        // Pointing and pressing change the fill visibly.
        pairs.push_back({name + " pointed at vs at rest", look.hovered, look.fill, 1.5f});
        pairs.push_back({name + " pressed vs at rest", look.pressed, look.fill, 1.5f});
    }
    for (int i = 0; i < 3; ++i)
        pairs.push_back({std::string("icon ") + ICONS[i].name, p.icons[i], window, 3.0f});
    return pairs;
}

// A disabled control: how it compares with itself enabled.
struct Faded {
    std::string name;
    float disabled;
    float enabled;
};

std::vector<Faded> faded_of(const Palette& p) {
    const Rgb window = p.window();
    const float a = p.style.DisabledAlpha;
    std::vector<Faded> faded;
    for (int i = 0; i < 3; ++i) {
        const gui::ButtonLook& look = p.buttons[i];
        const std::string name = std::string(name_of(BUTTONS[i])) + " button";
        const Rgb fill = over(look.fill, a, window);
        faded.push_back({name + " text", gui::contrast_ratio(over(look.text, a, fill), fill),
                         gui::contrast_ratio(look.text, look.fill)});
        faded.push_back({name + " edge", gui::contrast_ratio(button_edge(p, look, look.fill, a), window),
                         gui::contrast_ratio(button_edge(p, look, look.fill), window)});
    }
    for (int i = 0; i < 3; ++i) {
        faded.push_back({std::string("icon ") + ICONS[i].name,
                         gui::contrast_ratio(over(p.icons[i], a, window), window),
                         gui::contrast_ratio(p.icons[i], window)});
    }
    return faded;
}

std::string ratio(float r) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << r << ":1";
    return out.str();
}

TEST(ContrastTest, RatiosFollowTheDefinition) {
    // Reference values: the extremes, and the grey that just reaches 4.5:1 on white.
    EXPECT_NEAR(gui::contrast_ratio(gui::COLOR_BLACK, gui::COLOR_WHITE), 21.0f, 0.01f);
    EXPECT_NEAR(gui::contrast_ratio(Rgb{118, 118, 118}, gui::COLOR_WHITE), 4.54f, 0.01f);
    EXPECT_NEAR(gui::contrast_ratio(gui::COLOR_WHITE, Rgb{118, 118, 118}), 4.54f, 0.01f);
    EXPECT_NEAR(gui::contrast_ratio(Rgb{255, 0, 0}, gui::COLOR_WHITE), 4.0f, 0.01f);
    // Half transparent black on white is drawn as mid grey.
    EXPECT_EQ(over(ImVec4(0, 0, 0, 0.5f), gui::COLOR_WHITE), (Rgb{128, 128, 128}));
}

TEST(ContrastTest, EveryPairReadsInBothThemes) {
    for (const bool dark : {false, true}) {
        const Palette palette = palette_of(dark);
        for (const Pair& pair : pairs_of(palette)) {
            const float r = gui::contrast_ratio(pair.fg, pair.bg);
            EXPECT_GE(r, pair.minimum)
                << (dark ? "dark" : "light") << " theme, " << pair.name << ": " << describe(pair.fg) << " on "
                << describe(pair.bg) << " is " << ratio(r) << ", needs " << ratio(pair.minimum);
        }
    }
}

TEST(ContrastTest, DisabledControlsAreFainterButStillThere) {
    for (const bool dark : {false, true}) {
        const Palette palette = palette_of(dark);
        const std::vector<Faded> faded = faded_of(palette);
        for (const Faded& f : faded) {
            const std::string where = std::string(dark ? "dark" : "light") + " theme, " + f.name +
                                      ": disabled " + ratio(f.disabled) + ", enabled " + ratio(f.enabled);
            EXPECT_LE(f.disabled, f.enabled * 0.8f) << where;
            EXPECT_GE(f.disabled, 1.3f) << where;
        }
        // No disabled icon stands out more than an enabled one beside it.
        float faintest_enabled = 21.0f;
        float strongest_disabled = 1.0f;
        for (const Faded& f : faded) {
            if (f.name.rfind("icon ", 0) != 0) continue;
            faintest_enabled = std::min(faintest_enabled, f.enabled);
            strongest_disabled = std::max(strongest_disabled, f.disabled);
        }
        EXPECT_LT(strongest_disabled, faintest_enabled) << (dark ? "dark" : "light") << " theme";
    }
}

}  // namespace
}  // namespace rovak::test
