/*
 * Drives the menu bar by clicks and checks what its entries do to the current screen, to a
 * half-filled form, to the list of remote games and to the request to close the window. The
 * fixture's click() runs the posted commands to their end but draws no frame after them, so the
 * tests call frame() where they need the outcome on the screen.
 */
#include "screen_fixture.h"

namespace rovak::test {
namespace {

using gui::Pantalla;

class MenuBarTest : public ScreenTest {};

TEST_F(MenuBarTest, EntriesNavigateAndCloseTheWindow) {
    start_server();
    frame();
    EXPECT_LE(ui.get("Fitxer").max.x, ui.get("Edita").min.x);
    EXPECT_FALSE(ui.shows("Afegir joc"));

    click("Fitxer");
    EXPECT_TRUE(ui.shows("Afegir joc"));
    EXPECT_LT(ui.get("Afegir joc").max.y, ui.get("Tancar i sortir").max.y);
    click("Afegir joc");
    EXPECT_EQ(app.pantalla, Pantalla::EditarJoc);
    // The screen chosen from the menu is drawn in the same frame.
    EXPECT_TRUE(ui.shows("🎮 Afegir Joc"));

    click("Edita");
    click("Preferències");
    EXPECT_EQ(app.pantalla, Pantalla::Configuracio);
    EXPECT_TRUE(ui.shows("⚙ Servidor"));

    // Set by the callback that the fixture hands to draw_app(), so the menu entry below is what
    // turns it true.
    EXPECT_FALSE(close_requested);
    click("Fitxer");
    click("Tancar i sortir");
    EXPECT_TRUE(app.forcar_tancament);
    EXPECT_TRUE(close_requested);
    EXPECT_EQ(app.pantalla, Pantalla::Configuracio);
}

TEST_F(MenuBarTest, LeavingThroughTheMenuKeepsTheForm) {
    start_server();
    app.pantalla = Pantalla::EditarJoc;
    frame();
    click("##nou_videojoc_nom");
    ui.type("a mig escriure", draw);
    click("Edita");
    click("Preferències");
    click("Fitxer");
    click("Afegir joc");
    EXPECT_EQ(app.nou_videojoc_nom, "a mig escriure");
    EXPECT_EQ(ui.get("##nou_videojoc_nom").value, "a mig escriure");
}

TEST_F(MenuBarTest, ChoosingTheCurrentScreenAgainRunsNoPreparation) {
    start_server();
    app.pantalla = Pantalla::EditarJoc;
    frame();
    // The server holds no game yet. The one uploaded next is what tells a list that was loaded
    // again from one that was left alone.
    EXPECT_TRUE(app.videojocs_remots.empty());
    put_game_on_server("Nou");
    click("Fitxer");
    click("Afegir joc");
    frame();
    EXPECT_TRUE(app.videojocs_remots.empty());
    EXPECT_FALSE(ui.shows("Nou"));
    // Coming back from another screen loads the list again.
    click("Edita");
    click("Preferències");
    click("Fitxer");
    click("Afegir joc");
    EXPECT_EQ(app.videojocs_remots, std::vector<std::string>{"Nou"});
    // The list arrived after the frame of the click; the next one shows it.
    frame();
    EXPECT_TRUE(ui.shows("Nou"));
}

}  // namespace
}  // namespace rovak::test
