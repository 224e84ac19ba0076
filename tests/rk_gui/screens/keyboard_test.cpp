#include <string>
#include <vector>

#include "screen_fixture.h"

namespace rovak::test {
namespace {

using gui::Pantalla;
using gui::UiItemKind;

bool is_control(const gui::UiItem& item) {
    switch (item.kind) {
        case UiItemKind::Button:
        case UiItemKind::IconButton:
        case UiItemKind::TextField:
        case UiItemKind::Radio:
        case UiItemKind::Checkbox:
        case UiItemKind::Drag:
        case UiItemKind::MenuItem:
            return item.enabled;
        default:
            return false;
    }
}

// The tooltip of the last frame; empty when none was shown.
std::string tooltip() {
    std::string shown;
    for (const auto& item : gui::ui_items()) {
        if (item.kind == UiItemKind::Tooltip) shown += item.label;
    }
    return shown;
}

class KeyboardTest : public ScreenTest {
protected:
    void tab(bool shift = false) {
        ImGui::GetIO().KeyShift = shift;
        ui.press_key(ImGuiKey_Tab, draw);
        ImGui::GetIO().KeyShift = false;
    }

    // Tabs until the focus is on `label`; false when a whole round never got there.
    bool tab_to(std::string_view label) {
        for (int i = 0; i < 40; ++i) {
            tab();
            if (ui.focused() == label) return true;
        }
        return false;
    }

    void dashboard_with_one_game() {
        start_server();
        enable_game("Alfa", make_game_folder("Alfa"));
        frame();
        ASSERT_EQ(app.videojocs_habilitats.size(), 1u);
    }
};

TEST_F(KeyboardTest, TabVisitsEveryControlInDrawingOrderAndWraps) {
    dashboard_with_one_game();
    std::vector<std::string> controls;
    for (const auto& item : gui::ui_items()) {
        if (is_control(item)) controls.push_back(item.label);
    }
    // The menu, the list's buttons, the row's four icons and the server card's button.
    ASSERT_GE(controls.size(), 9u);
    EXPECT_EQ(ui.focused(), "");

    std::vector<std::string> visited;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        tab();
        visited.push_back(ui.focused());
    }
    EXPECT_EQ(visited, controls);
    tab();
    EXPECT_EQ(ui.focused(), controls.front());
    tab(true);
    EXPECT_EQ(ui.focused(), controls.back());
    tab(true);
    EXPECT_EQ(ui.focused(), controls[controls.size() - 2]);
    // The focus is drawn: the toolkit's outline has a colour that shows.
    EXPECT_GT(ImGui::GetStyle().Colors[ImGuiCol_NavHighlight].w, 0.5f);
}

TEST_F(KeyboardTest, ReturnOrSpacePressesTheFocusedButton) {
    dashboard_with_one_game();
    struct Case {
        ImGuiKey key;
        std::string_view button;
        Pantalla opens;
    };
    for (const Case& c : {Case{ImGuiKey_Enter, "⚙ Editar", Pantalla::Configuracio},
                          Case{ImGuiKey_Space, "+ Afegir joc", Pantalla::EditarJoc},
                          Case{ImGuiKey_Enter, "🛠", Pantalla::EditarJoc}}) {
        SCOPED_TRACE(std::string(c.button));
        app.pantalla = Pantalla::Dashboard;
        app.joc_editat.reset();
        frame();
        ASSERT_TRUE(tab_to(c.button));
        EXPECT_EQ(app.pantalla, Pantalla::Dashboard) << "focusing is not pressing";
        ui.press_key(c.key, draw);
        EXPECT_EQ(app.pantalla, c.opens);
    }
    // The edit form of the last case: Tab goes on to its fields, which take the typing at once.
    ASSERT_TRUE(app.joc_editat.has_value());
    app.nou_videojoc_nom.clear();
    ASSERT_TRUE(tab_to("##nou_videojoc_nom"));
    ui.type("Zeta", draw);
    EXPECT_EQ(app.nou_videojoc_nom, "Zeta");
    // Tab leaves the field for the next control, the subfolders box, then the buttons; Return
    // there is that button's.
    tab();
    EXPECT_EQ(ui.focused(), "##nou_videojoc_recursiu");
    tab();
    EXPECT_EQ(ui.focused(), "Cancel·lar");
    ui.press_key(ImGuiKey_Enter, draw);
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
}

TEST_F(KeyboardTest, APopupKeepsTheFocusAndReturnAnswersIt) {
    dashboard_with_one_game();
    ASSERT_TRUE(tab_to("🗑"));
    ui.press_key(ImGuiKey_Enter, draw);
    ASSERT_EQ(app.joc_a_treure, "Alfa");
    frame();
    for (int i = 0; i < 3; ++i) {
        tab();
        EXPECT_TRUE(ui.focused() == "Cancel·lar" || ui.focused() == "Treure") << ui.focused();
    }
    ASSERT_TRUE(tab_to("Cancel·lar"));
    ui.press_key(ImGuiKey_Enter, draw);
    settle();
    EXPECT_FALSE(app.joc_a_treure.has_value());
    EXPECT_FALSE(ui.shows("Treure"));
    EXPECT_EQ(app.videojocs_habilitats.size(), 1u);
    EXPECT_EQ(current_config()->videojocs_habilitats.list.size(), 1u);
}

TEST_F(KeyboardTest, EveryIconButtonSaysWhatItDoesUnderThePointerAndTheFocus) {
    dashboard_with_one_game();
    put_game_on_server("Remot");
    struct Case {
        Pantalla pantalla;
        std::string_view icon;
        std::string_view tooltip;
    };
    const Case cases[] = {
        {Pantalla::Dashboard, "🕘", "Historial de partides"},
        {Pantalla::Dashboard, "🔄", "Sincronitzar aquest joc"},
        {Pantalla::Dashboard, "🛠", "Editar el joc"},
        {Pantalla::Dashboard, "🗑", "Treure el joc de la llista"},
        {Pantalla::EditarJoc, "🗑", "Eliminar el joc del núvol"},
        {Pantalla::EditarJoc, "📂", "Triar una altra carpeta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.icon) + " " + std::string(c.tooltip));
        app.pantalla = c.pantalla;
        // The edit form shows its folder button once it holds a folder.
        app.nou_videojoc_path = c.pantalla == Pantalla::EditarJoc ? "/jocs/x" : "";
        frame();
        // Over nothing, then over the button: only the button's own text.
        ui.hover(ImVec2(2.0f, 890.0f), draw);
        EXPECT_EQ(tooltip(), "");
        ui.hover(c.icon, draw);
        EXPECT_EQ(tooltip(), c.tooltip);
        ASSERT_TRUE(tab_to(c.icon));
        EXPECT_EQ(tooltip(), c.tooltip);
    }
}

}  // namespace
}  // namespace rovak::test
