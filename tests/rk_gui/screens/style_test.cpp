/*
 * Checks how the widgets look: the theme's padding and colours, the margins of a card, the
 * outlines of toggles and icons, and the glyphs of the texts on the screens. Most tests draw a
 * small window through UiHarness and read back the items recorded for that frame; where the
 * recorded colour is not proof enough, vertices_in() looks at the vertices that were drawn.
 * apply_rk_style() changes state that later drawing shares, so it has to come before the frame it
 * is meant for. The last test walks the whole application over a real server.
 */
#include <cstdint>
#include <set>

#include <imgui_internal.h>

#include "rk_gui/fonts.h"
#include "screen_fixture.h"

namespace rovak::test {
namespace {

using gui::ButtonStyle;
using gui::Pantalla;
using gui::UiItemKind;

TEST(StyleTest, ButtonPaddingInBothThemes) {
    // Not used by name, but the style belongs to a toolkit context, which the harness provides.
    UiHarness ui;
    for (bool dark : {false, true}) {
        // Cleared in each round, so the second theme cannot pass on the padding that the first one
        // set.
        ImGui::GetStyle().FramePadding = ImVec2(0, 0);
        gui::apply_rk_style(dark);
        EXPECT_EQ(ImGui::GetStyle().FramePadding.x, 12.0f);
        EXPECT_EQ(ImGui::GetStyle().FramePadding.y, 4.0f);
        // Light text on dark ground, or the other way round.
        const ImVec4 text = ImGui::GetStyle().Colors[ImGuiCol_Text];
        EXPECT_EQ(text.x > 0.5f, dark);
    }
}

TEST(StyleTest, ButtonLooksAndStatusColours) {
    EXPECT_EQ(gui::button_look(ButtonStyle::Neutral).fill, (gui::Rgb{220, 220, 220}));
    EXPECT_EQ(gui::button_look(ButtonStyle::Neutral).text, (gui::Rgb{0, 0, 0}));
    EXPECT_EQ(gui::button_look(ButtonStyle::Primary).fill, (gui::Rgb{0, 118, 212}));
    EXPECT_EQ(gui::button_look(ButtonStyle::Primary).text, (gui::Rgb{255, 255, 255}));
    EXPECT_EQ(gui::button_look(ButtonStyle::Danger).fill, (gui::Rgb{200, 50, 50}));
    EXPECT_EQ(gui::button_look(ButtonStyle::Danger).text, (gui::Rgb{255, 255, 255}));

    const gui::Rgb verd{0, 100, 0};
    const gui::Rgb vermell{139, 0, 0};
    EXPECT_EQ(gui::status_color("✔ Conectat (http://x)"), verd);
    EXPECT_EQ(gui::status_color("❌ Desconectat (http://x)"), vermell);
    // The whole line counts, the URL too.
    EXPECT_EQ(gui::status_color("✔ Conectat (http://Desconectat.example)"), vermell);
    EXPECT_EQ(gui::status_color(""), verd);
}

TEST(StyleTest, CardFramesItsContentWithTheMargin) {
    UiHarness ui;
    const auto draw = [] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 500));
        ImGui::Begin("finestra");
        gui::ui_card(std::nullopt, [] { gui::ui_label("sense títol"); });
        gui::ui_card(std::string("Títol"), [] {
            gui::ui_label("contingut");
            ImGui::SameLine();
            // The cursor is moved before the button is drawn, so the button's width has to be
            // worked out beforehand from the same label.
            gui::ui_align_right(gui::ui_button_width("Dreta"));
            gui::ui_button(ButtonStyle::Primary, "Dreta");
        });
        ImGui::End();
    };
    ui.frame(draw);
    const auto& untitled = ui.get("");
    EXPECT_EQ(untitled.kind, UiItemKind::Card);
    const auto& first = ui.get("sense títol");
    EXPECT_EQ(first.min.x, untitled.min.x + gui::CARD_MARGIN);
    EXPECT_EQ(first.min.y, untitled.min.y + gui::CARD_MARGIN);
    EXPECT_EQ(untitled.max.y, first.max.y + gui::CARD_MARGIN);

    const gui::UiItem* titled = nullptr;
    // Matched by kind as well as by label, so that a text item with the same words is not taken
    // for the card.
    for (const auto& item : gui::ui_items())
        if (item.kind == UiItemKind::Card && item.label == "Títol") titled = &item;
    ASSERT_NE(titled, nullptr);
    const auto& content = ui.get("contingut");
    // The title pushes the content down: without one it starts exactly at the margin, as in the
    // first card, and here more than 10 points further below.
    EXPECT_GT(content.min.y, titled->min.y + gui::CARD_MARGIN + 10.0f);
    // The right-hand group ends at the card's inner margin.
    EXPECT_EQ(ui.get("Dreta").max.x, titled->max.x - gui::CARD_MARGIN);
    EXPECT_LT(titled->max.x, 500.0f);
}

TEST(StyleTest, StatusTextsReadOnTheDarkThemeAndKeepThePartsColoursOnTheLight) {
    UiHarness ui;
    gui::apply_rk_style(true);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    // Turns a channel from 0..1 into 0..255 with rounding: 0.5 gives 127.5 + 0.5 = 128, where
    // plain truncation would give 127.
    const auto byte = [](float c) { return static_cast<std::uint8_t>(c * 255.0f + 0.5f); };
    const gui::Rgb ground{byte(bg.x), byte(bg.y), byte(bg.z)};
    for (const char* estat : {"✔ Conectat (http://x)", "❌ Desconectat (http://x)"}) {
        SCOPED_TRACE(estat);
        EXPECT_GE(gui::contrast_ratio(gui::status_color(estat, true), ground), 4.5f);
        // The light theme's colours would not be readable there.
        EXPECT_LT(gui::contrast_ratio(gui::status_color(estat, false), ground), 4.5f);
    }
    EXPECT_EQ(gui::status_color("❌ Desconectat (x)", false), (gui::Rgb{139, 0, 0}));
    EXPECT_EQ(gui::status_color("✔ Conectat (x)", false), (gui::Rgb{0, 100, 0}));
    // The ratio itself: black on white is the largest there is.
    EXPECT_NEAR(gui::contrast_ratio(gui::COLOR_BLACK, gui::COLOR_WHITE), 21.0f, 0.01f);
    gui::apply_rk_style(false);
}

// How many vertices of the last frame, inside `item`'s box (its left `width`
// points when given), have the colour `color`.
int vertices_in(const gui::UiItem& item, ImU32 color, float width = 0.0f) {
    const float right = width > 0.0f ? item.min.x + width : item.max.x;
    int n = 0;
    // The draw data belongs to the last rendered frame and is valid until the next one begins, so
    // the count has to be taken between frames.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            // The colour has to match exactly, alpha included, so the transparent vertices of an
            // antialiased edge do not count. The box's borders do.
            if (v.col == color && v.pos.x >= item.min.x && v.pos.x <= right && v.pos.y >= item.min.y &&
                v.pos.y <= item.max.y)
                ++n;
        }
    }
    return n;
}

TEST(StyleTest, UntickedTogglesHaveAFrame) {
    UiHarness ui;
    bool unticked = false;
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 300));
        ImGui::Begin("finestra");
        gui::ui_radio("Opció", false);
        gui::ui_checkbox("##casella", unticked);
        ImGui::End();
    };
    ui.frame(draw);
    ui.frame(draw);
    // Unticked, the radio button and the checkbox still draw their frame.
    const ImU32 frame = ImGui::GetColorU32(ImGuiCol_Text);
    const float box = ImGui::GetFrameHeight();
    // The frame is looked for in the text's colour, which the label beside it has too. The width
    // of one frame height keeps the count to the mark at the left. A square outline has four
    // corners at least and a circle many more, hence the two thresholds.
    EXPECT_GT(vertices_in(ui.get("Opció"), frame, box), 8);
    EXPECT_GT(vertices_in(ui.get("##casella"), frame, box), 3);
}

// The widgets draw in the colours the theme gives them: on the dark theme the
// grey icon turns light and the warning keeps the light red; an icon button
// pointed at gains a second outline.
TEST(StyleTest, IconsAndWarningsDrawInTheThemesColours) {
    UiHarness ui;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        gui::apply_rk_style(dark);
        const auto draw = [] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(500, 300));
            ImGui::Begin("finestra");
            gui::ui_icon_button("🛠", gui::COLOR_DARK_GREY);
            gui::ui_notice("Aquest nom ja existeix");
            ImGui::End();
        };
        // Off the window, so that the first count is of an icon that is not pointed at.
        ImGui::GetIO().MousePos = ImVec2(-100, -100);
        ui.frame(draw);
        ui.frame(draw);
        const gui::Rgb grey = dark ? gui::COLOR_GREY_ON_DARK : gui::COLOR_DARK_GREY;
        const gui::Rgb red = dark ? gui::COLOR_LIGHT_RED : gui::COLOR_RED;
        EXPECT_EQ(ui.get("🛠").color, grey);
        EXPECT_EQ(ui.get("Aquest nom ja existeix").color, red);
        // The base for the comparison below: the outline gained under the pointer is in the same
        // grey and can only raise this number.
        const int at_rest = vertices_in(ui.get("🛠"), grey.u32());
        EXPECT_GT(at_rest, 0);
        EXPECT_GT(vertices_in(ui.get("Aquest nom ja existeix"), red.u32()), 0);
        // The caller passes the dark grey in both themes; on the dark one it has to be replaced,
        // with none of it left in the drawing.
        if (dark) EXPECT_EQ(vertices_in(ui.get("🛠"), gui::COLOR_DARK_GREY.u32()), 0);

        const gui::UiItem& icon = ui.get("🛠");
        ImGui::GetIO().MousePos = ImVec2((icon.min.x + icon.max.x) * 0.5f, (icon.min.y + icon.max.y) * 0.5f);
        // The toolkit finds what lies under the pointer from the layout it already knows, so the
        // count is taken after a second frame with the pointer in place.
        ui.frame(draw);
        ui.frame(draw);
        EXPECT_GT(vertices_in(ui.get("🛠"), grey.u32()), at_rest);
    }
    gui::apply_rk_style(false);
}

// Every text of every screen, state that shows the optional widgets included,
// is drawn with glyphs the atlas holds: no box stands in for a character.
class GlyphTest : public ScreenTest {};

// Brings the application into one state after another and gathers the labels of each, then looks
// up their characters in the fonts. A text that appears only in a state not visited here is not
// checked.
TEST_F(GlyphTest, EveryTextOfEveryScreenHasItsGlyphs) {
    start_server();
    put_game_on_server("Remot");
    enable_game("Partides", make_game_folder("Partides"));
    app.activitat = "'Partides' afegit correctament\n\"/x\" no existeix.";
    std::set<std::string> texts;
    const auto collect = [&] {
        for (const auto& item : gui::ui_items()) {
            // These kinds are recorded under identifiers such as "##nou_videojoc_nom", which are
            // not drawn as text.
            if (item.kind == UiItemKind::TextField || item.kind == UiItemKind::Drag ||
                item.kind == UiItemKind::Checkbox)
                continue;
            texts.insert(item.label);
        }
    };
    frame();
    collect();
    // Set by hand, so the text of a lost connection is gathered while the server keeps running.
    app.estat_servidor = "❌ Desconectat (x)";
    frame();
    collect();
    click("🛠");
    frame();
    collect();
    // The edit form draws different widgets with and without a folder, so it is gathered both
    // ways.
    app.nou_videojoc_path.clear();
    frame();
    collect();
    click("🗑");
    collect();
    app.pantalla = Pantalla::Configuracio;
    frame();
    collect();
    // No frame() is needed before gathering: the click has already drawn the open menu.
    click("Fitxer");
    collect();
    click("Edita");
    collect();

    // Each text is looked up in the fonts of all these roles, not only in the one it is drawn
    // with.
    for (gui::FontRole role : {gui::FontRole::Regular, gui::FontRole::Strong, gui::FontRole::Button,
                               gui::FontRole::Heading, gui::FontRole::Monospace}) {
        ImFont* font = gui::rk_font(role);
        ASSERT_NE(font, nullptr);
        for (const std::string& text : texts) {
            // What is drawn can differ from the label, so the characters checked are those of the
            // converted text.
            const std::string shown = gui::shown_text(text);
            const char* p = shown.c_str();
            const char* end = p + shown.size();
            while (p < end) {
                unsigned int c = 0;
                // Decodes one character and moves on by the bytes it took, such as two for "à".
                p += ImTextCharFromUtf8(&c, p, end);
                if (c == '\n') continue;
                // The ordinary lookup returns a substitute for a missing character and would hide
                // it; this one returns null.
                EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                    << "U+" << std::hex << c << " in \"" << text << "\"";
            }
        }
    }
    // Guards the gathering itself: had a screen not been drawn, the loop above would pass with
    // fewer texts. Part of a text is enough, as in "✔ Conectat (", which the server's address
    // follows.
    for (const char* expected :
         {"🎮 Videojocs a sincronitzar", "🔄 Sincronitzar tots", "🗑", "🛠", "🔄", "⚙ Editar",
          "☁ Disponibles al núvol", "Cancel·lar", "Preferències", "✔ Conectat (", "❌ Desconectat (x)"}) {
        bool found = false;
        for (const std::string& text : texts) found = found || text.find(expected) != std::string::npos;
        EXPECT_TRUE(found) << expected;
    }
}

}  // namespace
}  // namespace rovak::test
