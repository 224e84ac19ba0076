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
    UiHarness ui;
    for (bool dark : {false, true}) {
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
    EXPECT_EQ(gui::button_look(ButtonStyle::Primary).fill, (gui::Rgb{0, 120, 215}));
    EXPECT_EQ(gui::button_look(ButtonStyle::Primary).text, (gui::Rgb{255, 255, 255}));
    EXPECT_EQ(gui::button_look(ButtonStyle::Danger).fill, (gui::Rgb{230, 90, 90}));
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
    for (const auto& item : gui::ui_items())
        if (item.kind == UiItemKind::Card && item.label == "Títol") titled = &item;
    ASSERT_NE(titled, nullptr);
    const auto& content = ui.get("contingut");
    EXPECT_GT(content.min.y, titled->min.y + gui::CARD_MARGIN + 10.0f);
    // The right-hand group ends at the card's inner margin.
    EXPECT_EQ(ui.get("Dreta").max.x, titled->max.x - gui::CARD_MARGIN);
    EXPECT_LT(titled->max.x, 500.0f);
}

// Every text of every screen, state that shows the optional widgets included,
// is drawn with glyphs the atlas holds: no box stands in for a character.
class GlyphTest : public ScreenTest {};

TEST_F(GlyphTest, EveryTextOfEveryScreenHasItsGlyphs) {
    start_server();
    put_game_on_server("Remot");
    enable_game("Partides", make_game_folder("Partides"));
    app.activitat = "'Partides' afegit correctament\n\"/x\" no existeix.";
    std::set<std::string> texts;
    const auto collect = [&] {
        for (const auto& item : gui::ui_items()) {
            if (item.kind == UiItemKind::TextField || item.kind == UiItemKind::Drag ||
                item.kind == UiItemKind::Checkbox)
                continue;
            texts.insert(item.label);
        }
    };
    frame();
    collect();
    app.estat_servidor = "❌ Desconectat (x)";
    frame();
    collect();
    click("🛠");
    frame();
    collect();
    app.nou_videojoc_path.clear();
    frame();
    collect();
    click("🗑");
    collect();
    app.pantalla = Pantalla::Configuracio;
    frame();
    collect();
    click("Fitxer");
    collect();
    click("Edita");
    collect();

    for (gui::FontRole role : {gui::FontRole::Regular, gui::FontRole::Strong, gui::FontRole::Button,
                               gui::FontRole::Heading, gui::FontRole::Monospace}) {
        ImFont* font = gui::rk_font(role);
        ASSERT_NE(font, nullptr);
        for (const std::string& text : texts) {
            const std::string shown = gui::shown_text(text);
            const char* p = shown.c_str();
            const char* end = p + shown.size();
            while (p < end) {
                unsigned int c = 0;
                p += ImTextCharFromUtf8(&c, p, end);
                if (c == '\n') continue;
                EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                    << "U+" << std::hex << c << " in \"" << text << "\"";
            }
        }
    }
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
