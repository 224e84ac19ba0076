/*
 * Checks the version history of a game from end to end. Two runs through the client core leave the
 * earlier content of a save on a real server; the screen then lists that version and puts it back
 * on disk. A second test follows the two limits of the history from the state of the settings
 * screen into the configuration file.
 */
#include <filesystem>

#include "base/hash.h"
#include "screen_fixture.h"

namespace rovak::test {
namespace {

using gui::Pantalla;

class HistorialTest : public ScreenTest {
protected:
    // The game's save held "primera" and then "segona", both synchronised: the
    // server keeps "primera" among its versions.
    std::string game_with_a_former_version() {
        start_server();
        const std::string folder = make_game_folder("Alfa", "primera");
        enable_game("Alfa", folder);
        sync();
        // Overwrites the same file, so the second run sees a changed save and not a second one.
        write_file(std::filesystem::path(folder) / "slot1.sav", "segona");
        sync();
        return folder;
    }
    // A fatal assertion needs a void function; one that fails here leaves this helper only, and
    // the test goes on.
    void sync() {
        auto rovak = Rovak::default_(config_path);
        ASSERT_TRUE(rovak.ok());
        auto report = rovak->sync_all(false);
        ASSERT_TRUE(report.ok()) << report.error().message;
    }
};

TEST_F(HistorialTest, TheClockOfAGameOpensItsVersionsAndRestaurarPutsOneBack) {
    const std::string folder = game_with_a_former_version();
    frame();
    EXPECT_LT(ui.get("🕘").max.x, ui.get("🔄").min.x);
    EXPECT_EQ(ui.get("🕘").color, gui::COLOR_DARK_GREY);

    click("🕘");
    EXPECT_EQ(app.pantalla, Pantalla::Historial);
    ASSERT_EQ(app.historial_versions.size(), 1u);
    frame();
    EXPECT_TRUE(ui.shows("🕘 Historial: Alfa"));
    EXPECT_TRUE(ui.shows("slot1.sav"));
    // The message names a version by the first 12 hex digits of its content's SHA-256, so it can
    // be worked out from "primera" alone.
    const std::string id = sha256_hex("primera").substr(0, 12);
    EXPECT_EQ(ui.get("Restaurar").color, gui::COLOR_BLUE);

    click("Restaurar");
    EXPECT_EQ(read_file(std::filesystem::path(folder) / "slot1.sav"), "primera");
    EXPECT_EQ(app.activitat, "'slot1.sav' restaurada correctament (" + id + ")");
    // The list was reloaded by the action: "segona" is now kept locally too.
    EXPECT_EQ(app.historial_versions.size(), 2u);

    click("← Tornar");
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
}

TEST_F(HistorialTest, TheLimitsAreEditedOnTheSettingsScreenAndSavedWithDesar) {
    start_server();
    frame();
    EXPECT_EQ(app.config_historial_versions, 20u);
    EXPECT_EQ(app.config_historial_mib, 512u);
    app.pantalla = Pantalla::Configuracio;
    frame();
    EXPECT_TRUE(ui.shows("Versions de cada partida a l'historial:"));
    EXPECT_TRUE(ui.shows("Mida màxima de l'historial per joc (MiB):"));
    app.config_historial_versions = 7;
    app.config_historial_mib = 64;
    click("Desar");
    // Read back from the file, so the values must have gone through Desar to the disk.
    EXPECT_EQ(current_config()->historial, (HistorialConfig{7, 64}));
}

}  // namespace
}  // namespace rovak::test
