/*
 * Drives the form that adds or edits a game through simulated clicks, keys and frames, and checks
 * the result in the drawn widgets, in app, in the saved configuration and on the test server.
 * Every test calls start_server() before it draws anything, then prepares folders or form fields,
 * opens the form and acts on it. A replaced folder dialog answers at once, so a click on its
 * button fills the form within click(). The widgets catch up on a later frame, which is why many
 * checks are preceded by a call to frame().
 */
#include <filesystem>
#include <functional>
#include <utility>

#include "rovak/versions.h"
#include "screen_fixture.h"
#include "support/game_home.h"

namespace rovak::test {
namespace {

using gui::Pantalla;

// Adds to the shared screen fixture a direct way into the form, a scripted folder dialog and a
// lookup for the name-clash notice. GoogleTest builds a new object for each test, so the dialog
// count starts again from zero.
class EditarJocTest : public ScreenTest {
protected:
    // Sets the screen without going through the dashboard, so form fields that a test put in app
    // beforehand are still there when the form is first drawn.
    void open_screen() {
        app.pantalla = Pantalla::EditarJoc;
        frame();
    }

    // The folder dialog answers `answer` and counts how often it was opened.
    void picker_answers(std::optional<std::string> answer) {
        // The answer is copied into the function, but the counter is reached through this: the
        // picker must not be called once the fixture is gone. A later call to picker_answers()
        // replaces the answer and keeps the count.
        gui::set_folder_picker([this, answer] {
            ++pickers_opened;
            return answer;
        });
    }

    // The name-clash notice, when the form shows one.
    const gui::UiItem* notice() const {
        // rfind with position 0 can match only at the start of the label, so this is a prefix
        // test. The tests ask again after each frame instead of keeping the pointer.
        for (const gui::UiItem& item : gui::ui_items())
            if (item.label.rfind("El nom '", 0) == 0) return &item;
        return nullptr;
    }

    // Adds up over several picker_answers() calls in one test: the second dialog of the first test
    // is expected to bring it to 2.
    int pickers_opened = 0;
};

TEST_F(EditarJocTest, ChoosingAFolderFillsPathAndNameAndSwapsTheButton) {
    start_server();
    open_screen();
    EXPECT_TRUE(ui.shows("🎮 Afegir Joc"));
    EXPECT_TRUE(ui.shows("☁ Disponibles al núvol"));
    EXPECT_TRUE(ui.shows("Seleccionar carpeta"));
    EXPECT_FALSE(ui.shows("##nou_videojoc_path"));

    const std::string path = make_game_folder("Partides");
    // A name typed before the folder is chosen is overwritten: the last part of the chosen path
    // replaces it.
    app.nou_videojoc_nom = "escrit abans";
    picker_answers(path);
    click("Seleccionar carpeta");
    EXPECT_EQ(pickers_opened, 1);
    EXPECT_EQ(app.nou_videojoc_path, path);
    EXPECT_EQ(app.nou_videojoc_nom, "Partides");

    // The click has already filled app; the path field and the small button take the place of the
    // large one when the form is drawn again.
    frame();
    EXPECT_FALSE(ui.shows("Seleccionar carpeta"));
    const auto& field = ui.get("##nou_videojoc_path");
    const auto& boto = ui.get("📂");
    EXPECT_EQ(field.value, path);
    // Right edge against left edge: the path field ends before the button begins, so the two stand
    // side by side.
    EXPECT_LT(field.max.x, boto.min.x);
    EXPECT_EQ(boto.color, gui::COLOR_LIGHT_GREY);

    // The second button opens the same dialog.
    const std::string altra = make_game_folder("Altra");
    picker_answers(altra);
    for (int i = 0; i < 4; ++i) frame();  // past the pointer guard of the last dialog
    click("📂");
    EXPECT_EQ(pickers_opened, 2);
    EXPECT_EQ(app.nou_videojoc_path, altra);
    EXPECT_EQ(app.nou_videojoc_nom, "Altra");
}

TEST_F(EditarJocTest, CancelledNamelessOrNonUtf8FolderLeavesTheForm) {
    start_server();
    open_screen();
    // A folder named in an older 8-bit encoding: its path is not UTF-8 text.
    const std::string latin1 = make_game_folder("Partides \xE0");
    const std::string before = read_file(config_path);
    // Pairs of dialog answer and expected message. No answer is a cancel, and "/" has no last part
    // that could serve as a name; both stay silent. In the third, the byte 0xE0 opens a three-byte
    // UTF-8 sequence that nothing completes, and the message spells it out as the four characters
    // \xE0 so that the text itself remains valid.
    const std::vector<std::pair<std::optional<std::string>, std::string>> answers = {
        {std::nullopt, ""},
        {"/", ""},
        {latin1, "No es pot afegir la carpeta " + m_home.str() +
                     "/jocs/Partides \\xE0: la seva ruta no és text UTF-8 vàlid. "
                     "Canvieu-li el nom o trieu-ne una altra."},
    };
    for (const auto& [answer, activitat] : answers) {
        // Both fields are set again for each case, so a message or name left by the case before
        // cannot satisfy the checks.
        app.nou_videojoc_nom = "Nom";
        app.activitat.clear();
        picker_answers(answer);
        // Four frames outlast the time after a dialog in which clicks are ignored; without them
        // the click of the next case could be swallowed.
        for (int i = 0; i < 4; ++i) frame();
        click("Seleccionar carpeta");
        EXPECT_TRUE(app.nou_videojoc_path.empty());
        EXPECT_EQ(app.nou_videojoc_nom, "Nom");
        EXPECT_EQ(app.pantalla, Pantalla::EditarJoc);
        EXPECT_EQ(app.activitat, activitat);
    }
    // The file is compared whole, so even a rewrite that changes just its layout would show up.
    EXPECT_EQ(read_file(config_path), before);
    EXPECT_TRUE(load_config(config_path).ok());
}

TEST_F(EditarJocTest, ANameThatAnotherFolderUsesShowsTheNoticeBeforeAdding) {
    start_server();
    // Both folders end in "saves", so choosing the second one proposes the name that the first
    // already uses.
    const std::string game1 = make_game_folder("Game1/saves");
    const std::string game2 = make_game_folder("Game2/saves");
    enable_game("saves", game1);
    open_screen();
    EXPECT_EQ(notice(), nullptr);

    const std::string expected = "El nom 'saves' ja l'utilitza la carpeta " + game1 +
                                 ": totes dues carpetes compartiran les partides d'aquest joc al servidor. "
                                 "Per triar-ne un altre, canvieu-lo al camp Nom.";
    picker_answers(game2);
    click("Seleccionar carpeta");
    frame();
    ASSERT_NE(notice(), nullptr);
    EXPECT_EQ(notice()->label, expected);
    // The notice ends above the button, so the player meets it before adding.
    EXPECT_LT(notice()->max.y, ui.get("Afegir").min.y);

    // The same folder spelt another way is no other folder; another name clears it.
    app.nou_videojoc_path = game1 + "/.";
    // The notice is worked out from the form's present values: changing the path in app and
    // drawing once is enough to remove it or bring it back.
    frame();
    EXPECT_EQ(notice(), nullptr);
    app.nou_videojoc_path = game2;
    frame();
    ASSERT_NE(notice(), nullptr);
    click("##nou_videojoc_nom");
    // One typed character makes the name differ from "saves", which ends the clash although the
    // path is still the second folder's.
    ui.type("2", draw);
    frame();
    EXPECT_EQ(notice(), nullptr);
}

TEST_F(EditarJocTest, ClicksRightAfterTheDialogAreIgnored) {
    start_server();
    open_screen();
    picker_answers(make_game_folder("Partides"));
    click("Seleccionar carpeta");
    ASSERT_EQ(app.nou_videojoc_nom, "Partides");
    // A click made on "Afegir" while the dialog was up reaches the toolkit in
    // the frames right after it closed: press, then release.
    ImGuiIO& io = ImGui::GetIO();
    const auto& afegir = ui.get("Afegir");
    // Aims at the middle of the button. ImGui reports a click when the button is released over the
    // widget it was pressed on, so press and release are given a frame each.
    io.MousePos = ImVec2((afegir.min.x + afegir.max.x) / 2, (afegir.min.y + afegir.max.y) / 2);
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    // An add that went through would have moved to the dashboard and emptied the name, so these
    // two checks together show that the click had no effect.
    EXPECT_EQ(app.pantalla, Pantalla::EditarJoc);
    EXPECT_EQ(app.nou_videojoc_nom, "Partides");
    // Once the guard is over the button works again.
    for (int i = 0; i < 2; ++i) frame();
    // Two frames went to the ignored click and two more followed it, which makes the four that
    // other tests wait after a dialog.
    click("Afegir");
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
}

TEST_F(EditarJocTest, EmptyingThePathByHandBringsBackTheButton) {
    start_server();
    // A path of one character, so that a single Backspace empties the field.
    app.nou_videojoc_path = "x";
    open_screen();
    click("##nou_videojoc_path");
    ui.press_key(ImGuiKey_Backspace, draw);
    frame();
    EXPECT_TRUE(app.nou_videojoc_path.empty());
    EXPECT_TRUE(ui.shows("Seleccionar carpeta"));
}

TEST_F(EditarJocTest, TypedNameAndAddEnableTheGame) {
    start_server();
    const std::string path = make_game_folder("carpeta");
    app.nou_videojoc_path = path;
    open_screen();
    click("##nou_videojoc_nom");
    ui.type("El Meu Joc", draw);
    EXPECT_EQ(app.nou_videojoc_nom, "El Meu Joc");
    const auto& cancel = ui.get("Cancel·lar");
    const auto& afegir = ui.get("Afegir");
    EXPECT_LT(cancel.max.x, afegir.min.x);
    // Read from the frame drawn before the click below, since a successful add leaves this screen.
    EXPECT_EQ(afegir.color, gui::COLOR_BLUE);
    EXPECT_EQ(cancel.color, gui::COLOR_RED);
    click("Afegir");
    EXPECT_EQ(app.activitat, "'El Meu Joc' afegit correctament");
    EXPECT_TRUE(app.nou_videojoc_path.empty());
    EXPECT_TRUE(app.nou_videojoc_nom.empty());
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
    const auto config = current_config();
    // Stops the test here if the list is empty, because the next lines read its first element.
    ASSERT_EQ(config->videojocs_habilitats.list.size(), 1u);
    EXPECT_EQ(config->videojocs_habilitats.list[0].nom, "El Meu Joc");
    EXPECT_EQ(config->videojocs_habilitats.list[0].path, path);
    frame();
    EXPECT_TRUE(ui.shows("El Meu Joc"));
}

// A game only the server has can be made this machine's: the form takes the server's name,
// keeps it when the folder is chosen (a folder of another name, as on a new machine), and adds
// the game under it. A game configured here whose folder is missing gets no such button.
TEST_F(EditarJocTest, AGameOnlyTheServerHasIsUsedHereUnderItsOwnName) {
    start_server();
    put_game_on_server("Beta");
    put_game_on_server("Perdut", true);
    // Perdut stays in the configuration but loses its folder. It is therefore listed with the
    // server's games, yet has no button to use it here, which is why one button is expected for
    // two names.
    std::filesystem::remove_all(m_home / "jocs" / "Perdut");
    open_screen();
    ASSERT_EQ(app.videojocs_remots, (std::vector<std::string>{"Beta", "Perdut"}));
    ASSERT_EQ(ui.count("Fer servir aquí"), 1);
    // On Beta's row, above Perdut's.
    EXPECT_LT(ui.get("Fer servir aquí").max.y, ui.get("Perdut").min.y);

    click("Fer servir aquí");
    EXPECT_EQ(app.nou_videojoc_nom, "Beta");
    EXPECT_NE(app.activitat.find("Tria la carpeta on Beta desa les partides"), std::string::npos)
        << app.activitat;
    const std::string path = make_game_folder("beta_saves");
    picker_answers(path);
    frame();
    click("Seleccionar carpeta");
    EXPECT_EQ(app.nou_videojoc_path, path);
    // The folder is called beta_saves, and an ordinary choice would have put that in the name
    // field. The name taken from the server wins.
    EXPECT_EQ(app.nou_videojoc_nom, "Beta");
    for (int i = 0; i < 4; ++i) frame();  // past the pointer guard of the dialog
    click("Afegir");
    EXPECT_EQ(app.activitat, "'Beta' afegit correctament");
    const auto config = current_config();
    // Perdut, still configured, is entry 0 and the new game is entry 1.
    ASSERT_EQ(config->videojocs_habilitats.list.size(), 2u);
    EXPECT_EQ(config->videojocs_habilitats.list[1].nom, "Beta");
    EXPECT_EQ(config->videojocs_habilitats.list[1].path, path);
    EXPECT_TRUE(app.nom_del_nuvol.empty());
}

// The form's box makes a game include its subfolders; the edit form shows the entry's choice and
// changes it, keeping the entry.
TEST_F(EditarJocTest, TheSubfoldersBoxAddsAGameThatIncludesThemAndAnEditTurnsItOff) {
    start_server();
    const std::string path = make_game_folder("perfils");
    app.nou_videojoc_path = path;
    app.nou_videojoc_nom = "Perfils";
    open_screen();
    EXPECT_TRUE(ui.shows("Inclou les subcarpetes:"));
    EXPECT_FALSE(app.nou_videojoc_recursiu);
    click("##nou_videojoc_recursiu");
    EXPECT_TRUE(app.nou_videojoc_recursiu);
    click("Afegir");
    EXPECT_EQ(app.activitat, "'Perfils' afegit correctament");
    // Adding also puts the box back to off, so the next game does not inherit this choice.
    EXPECT_FALSE(app.nou_videojoc_recursiu);
    ASSERT_EQ(current_config()->videojocs_habilitats.list.size(), 1u);
    EXPECT_TRUE(current_config()->videojocs_habilitats.list[0].recursiu);

    frame();
    click("🛠");
    frame();
    // The form's value was off after the add, so finding it on here shows that it was loaded from
    // the saved entry.
    EXPECT_TRUE(app.nou_videojoc_recursiu);
    click("##nou_videojoc_recursiu");
    click("Desar");
    EXPECT_NE(app.activitat.find("Ara només sincronitza els fitxers que són directament a la carpeta"),
              std::string::npos)
        << app.activitat;
    // Still one entry: saving an edit changes the existing game instead of adding a second.
    ASSERT_EQ(current_config()->videojocs_habilitats.list.size(), 1u);
    EXPECT_FALSE(current_config()->videojocs_habilitats.list[0].recursiu);
}

// The folders found on this machine are offered under the form, found off the frame; one already
// enabled is not. Choosing one fills the form, and the player still adds it.
TEST_F(EditarJocTest, AFolderFoundOnThisMachineFillsTheForm) {
    start_server();
    const GameHome home(m_home.path(), std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    ::setenv("XDG_CONFIG_HOME", home.llocs.config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.llocs.dades.c_str(), 1);
    // Enabled before the form is opened, so that one of the folders to be found is already in use.
    enable_game("Proton meu", home.proton_save.string());

    app.pantalla = Pantalla::EditarJoc;
    // Draws a single frame and leaves settle() for later, so that the request can be seen while it
    // is still pending.
    ui.frame(draw);
    // The frame only asked for the discovery: its outcome comes with a later frame.
    EXPECT_EQ(app.commands().pending(gui::CommandKind::Descobriment), 1);
    EXPECT_TRUE(app.carpetes_descobertes.empty());
    settle();
    ASSERT_EQ(app.carpetes_descobertes.size(), home.expected.size());
    EXPECT_TRUE(ui.shows("📂 Trobades en aquest ordinador"));
    // The discovered list in app keeps the folder that is already enabled; the form leaves its row
    // out. Three found folders, for example, would give two buttons.
    ASSERT_EQ(ui.count("Triar"), static_cast<int>(home.expected.size()) - 1);
    EXPECT_FALSE(ui.shows(home.proton_save.string()));
    const ExpectedFolder& natiu = home.expected.back();
    EXPECT_TRUE(ui.shows(natiu.carpeta.string()));
    EXPECT_TRUE(ui.shows("1 fitxer · 4 B · darrer canvi " + data_i_hora(home.saves_time_s)));

    // The index counts from zero, so count minus one is the last button, which belongs to the last
    // expected folder.
    click("Triar", ui.count("Triar") - 1);
    EXPECT_EQ(app.nou_videojoc_path, natiu.carpeta.string());
    EXPECT_EQ(app.nou_videojoc_nom, natiu.joc);
    // This game keeps its saves in a subfolder per farm: the choice to include them comes ticked.
    EXPECT_TRUE(app.nou_videojoc_recursiu);
    // Choosing a folder fills the form and saves nothing: the configuration still holds just the
    // game enabled above.
    EXPECT_EQ(current_config()->videojocs_habilitats.list.size(), 1u);
    frame();
    click("Afegir");
    EXPECT_EQ(app.activitat, "'Stardew Valley' afegit correctament");
    const auto config = current_config();
    ASSERT_EQ(config->videojocs_habilitats.list.size(), 2u);
    EXPECT_EQ(config->videojocs_habilitats.list[1].path, natiu.carpeta.string());
    EXPECT_TRUE(config->videojocs_habilitats.list[1].recursiu);
}

// The form hands over a folder that does not exist, and the refusal comes from the add itself. The
// form is emptied and the dashboard shown just as after a success, with the message as the sign of
// failure.
TEST_F(EditarJocTest, AddPassesTheFormUnchecked) {
    start_server();
    const std::string missing = m_home.str() + "/no/hi/es";
    app.nou_videojoc_path = missing;
    open_screen();
    click("Afegir");
    EXPECT_EQ(app.activitat, "\"" + missing + "\" no existeix.");
    EXPECT_TRUE(current_config()->videojocs_habilitats.list.empty());
    EXPECT_TRUE(app.nou_videojoc_path.empty());
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
}

TEST_F(EditarJocTest, CancelEmptiesTheFormAndTouchesNothing) {
    start_server();
    enable_game("Partides", make_game_folder("Partides"));
    const std::string before = read_file(config_path);
    frame();
    // Goes in through the dashboard's edit button, so cancelling has a filled form to empty and a
    // saved entry to leave alone.
    click("🛠");
    frame();
    click("Cancel·lar");
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
    EXPECT_TRUE(app.nou_videojoc_path.empty());
    EXPECT_TRUE(app.nou_videojoc_nom.empty());
    EXPECT_EQ(read_file(config_path), before);
}

TEST_F(EditarJocTest, CloudListsServerGamesNotEnabledHere) {
    start_server();
    put_game_on_server("Nomes");
    put_game_on_server("Local", true);
    put_game_on_server("Perdut", true);
    // Without its folder Perdut counts as not present here and is listed, while Local, whose
    // folder remains, is not.
    std::filesystem::remove_all(m_home / "jocs" / "Perdut");
    open_screen();
    EXPECT_EQ(app.videojocs_remots, (std::vector<std::string>{"Nomes", "Perdut"}));
    EXPECT_TRUE(ui.shows("Nomes"));
    EXPECT_TRUE(ui.shows("Perdut"));
    EXPECT_FALSE(ui.shows("Local"));
    // One delete button for each of the two listed games.
    EXPECT_EQ(ui.count("🗑"), 2);
    EXPECT_EQ(ui.get("🗑").color, gui::COLOR_LIGHT_RED);
}

TEST_F(EditarJocTest, DeleteOnServerAsksFirstAndTheButtonToggles) {
    start_server();
    put_game_on_server("Alfa");
    put_game_on_server("Beta");
    open_screen();
    click("🗑");
    frame();
    ASSERT_TRUE(ui.shows("Eliminar tota la informacio del joc guardada al nuvol?"));
    EXPECT_TRUE(ui.shows("(Atenció, aquesta opció no es pot desfer!)"));
    EXPECT_EQ(ui.get("Eliminar").color, gui::COLOR_RED);
    // The popup opens under its button.
    EXPECT_GE(ui.get("Eliminar tota la informacio del joc guardada al nuvol?").min.y, ui.get("🗑").max.y);

    // A second click on the same button closes the popup without deleting, and both games are
    // still on the server.
    click("🗑");
    frame();
    EXPECT_FALSE(ui.shows("Eliminar"));
    EXPECT_EQ(games_on_server().size(), 2u);

    click("🗑");
    frame();
    click("Eliminar");
    EXPECT_EQ(app.activitat, "'Alfa' eliminat correctament del nuvol");
    EXPECT_EQ(games_on_server(), std::vector<std::string>{"Beta"});
    // The list in app is already up to date when the click returns, without opening the screen
    // again.
    EXPECT_EQ(app.videojocs_remots, std::vector<std::string>{"Beta"});
    frame();
    EXPECT_FALSE(ui.shows("Alfa"));
    EXPECT_FALSE(ui.shows("Eliminar"));
}

TEST_F(EditarJocTest, DeleteOnServerNamesTheGameAndEscapeOrCancelKeepsIt) {
    start_server();
    put_game_on_server("Alfa");
    put_game_on_server("Beta");
    open_screen();
    // The form has a "Cancel·lar" of its own, drawn before the popup's.
    const std::function<void()> say_no[] = {[&] { ui.press_key(ImGuiKey_Escape, draw); },
                                            [&] { click("Cancel·lar", 1); }};
    for (const auto& no : say_no) {
        // Index 1 is the second row, Beta. Asking about a row other than the first shows that the
        // popup names the game whose button was pressed.
        click("🗑", 1);
        frame();
        ASSERT_TRUE(ui.shows("«Beta»"));
        EXPECT_FALSE(ui.shows("«Alfa»"));
        EXPECT_TRUE(ui.shows("Eliminar"));
        no();
        frame();
        EXPECT_FALSE(ui.shows("Eliminar"));
        EXPECT_EQ(games_on_server().size(), 2u);
        // Refusing closes just the popup. Had the click landed on the form's own cancel button,
        // the dashboard would be showing.
        EXPECT_EQ(app.pantalla, Pantalla::EditarJoc);
    }
}

TEST_F(EditarJocTest, UnreachableServerKeepsTheFormUsable) {
    start_server();
    // The app was set up with a running server, which is now gone before the form first asks for
    // its games.
    server.reset();
    // A marker text: the checks below require that some message replaced it, without fixing the
    // wording of the connection error.
    app.activitat = "abans";
    open_screen();
    EXPECT_TRUE(app.videojocs_remots.empty());
    EXPECT_NE(app.activitat, "abans");
    EXPECT_FALSE(app.activitat.empty());
    const std::string path = make_game_folder("Partides");
    picker_answers(path);
    click("Seleccionar carpeta");
    for (int i = 0; i < 4; ++i) frame();
    click("Afegir");
    // Adding a game is reported as a success with no server to reach.
    EXPECT_EQ(app.activitat, "'Partides' afegit correctament");
}

}  // namespace
}  // namespace rovak::test
