#include "rk_gui/record.h"
#include "screen_fixture.h"

namespace rovak::test {
namespace {

using gui::ConfigTancarAplicacio;
using gui::Pantalla;

class ConfiguracioTest : public ScreenTest {
protected:
    void open_screen() {
        frame();  // the dashboard's probe fills the server fields
        click("⚙ Editar");
        frame();
        ASSERT_EQ(app.pantalla, Pantalla::Configuracio);
    }

    std::optional<gui::SavedRecord> stored() const { return gui::stored_record(storage.get()); }
};

TEST_F(ConfiguracioTest, LayoutOfBothCards) {
    start_server();
    open_screen();
    for (const char* text :
         {"⚙ Configuració", "⚙ Servidor", "En tancar la finestra:", "Executar en segon pla",
          "Tancar la aplicació",
          "Sincronitzar al tancar la aplicació:", "Sincronitzar periòdicament cada X minuts:",
          "(deixar a 0 per desactivar la sincornització periòdica)", "URL:", "Usuari:", "Contrasenya:"}) {
        EXPECT_TRUE(ui.shows(text)) << text;
    }
    EXPECT_EQ(ui.count("Desar"), 2);
    EXPECT_EQ(ui.count("Cancel·lar"), 2);
    for (int card = 0; card < 2; ++card) {
        EXPECT_LT(ui.get("Cancel·lar", card).max.x, ui.get("Desar", card).min.x);
        EXPECT_EQ(ui.get("Desar", card).color, gui::COLOR_BLUE);
        EXPECT_EQ(ui.get("Cancel·lar", card).color, gui::COLOR_RED);
    }
    // Each widget follows its label on the same row.
    EXPECT_LT(ui.get("URL:").max.x, ui.get("##config_url").min.x);
    EXPECT_EQ(ui.get("##config_url").max.x, ui.get("Desar", 1).max.x);
    EXPECT_LT(ui.get("Executar en segon pla").max.x, ui.get("Tancar la aplicació").min.x);
    EXPECT_EQ(ui.get("Executar en segon pla").value, "1");
    EXPECT_EQ(ui.get("Tancar la aplicació").value, "0");
}

TEST_F(ConfiguracioTest, OptionWidgetsChangeTheLiveState) {
    start_server();
    open_screen();
    click("Tancar la aplicació");
    EXPECT_EQ(app.config_tancar_aplicacio, ConfigTancarAplicacio::CloseApp);
    click("##sincronitzar_al_tancar");
    EXPECT_TRUE(app.config_sincronitzar_al_tancar);
    click("Executar en segon pla");
    EXPECT_EQ(app.config_tancar_aplicacio, ConfigTancarAplicacio::BackgroundApp);
    EXPECT_EQ(app.pantalla, Pantalla::Configuracio);
}

TEST_F(ConfiguracioTest, PeriodDragStopsAtBothEnds) {
    start_server();
    open_screen();
    EXPECT_EQ(ui.get("##sincronitzar_cada_x_minuts").value, "0");
    ui.drag("##sincronitzar_cada_x_minuts", -200.0f, draw);
    EXPECT_EQ(app.config_sincronitzar_cada_x_minuts, 0u);
    ui.drag("##sincronitzar_cada_x_minuts", 30.0f, draw);
    EXPECT_GT(app.config_sincronitzar_cada_x_minuts, 0u);
    app.config_sincronitzar_cada_x_minuts = 40310;
    frame();
    ui.drag("##sincronitzar_cada_x_minuts", 200.0f, draw);
    EXPECT_EQ(app.config_sincronitzar_cada_x_minuts, 40320u);
}

TEST_F(ConfiguracioTest, PeriodClickTurnsIntoATextBoxAndClampsTypedValues) {
    start_server();
    open_screen();
    struct Case {
        const char* typed;
        std::uint64_t expected;
    };
    for (const Case& c : {Case{"15", 15}, Case{"99999", 40320}, Case{"abc", 40320}}) {
        click("##sincronitzar_cada_x_minuts");
        ui.type(c.typed, draw);
        ui.press_key(ImGuiKey_Enter, draw);
        EXPECT_EQ(app.config_sincronitzar_cada_x_minuts, c.expected) << c.typed;
    }
}

TEST_F(ConfiguracioTest, PasswordIsNeverDrawn) {
    start_server();
    write_server(server->url(), "jugador", "QQQQ");
    open_screen();
    EXPECT_EQ(app.config_contrasenya, "QQQQ");
    EXPECT_EQ(ui.get("##config_contrasenya").value, "****");
    EXPECT_TRUE(ui.draws_glyph(u'*'));
    EXPECT_FALSE(ui.draws_glyph(u'Q'));
    // Also while it is being edited.
    click("##config_contrasenya");
    ui.type("Q", draw);
    EXPECT_EQ(app.config_contrasenya, "QQQQQ");
    EXPECT_FALSE(ui.draws_glyph(u'Q'));
}

TEST_F(ConfiguracioTest, SaveWritesServerFieldsAndOptionsFromEitherCard) {
    for (int card = 0; card < 2; ++card) {
        SCOPED_TRACE(card);
        start_server();
        app = gui::RkGUI{};
        app.config_path = config_path;
        open_screen();
        app.config_contrasenya.clear();
        click("##config_usuari");
        ui.type("2", draw);
        click("Tancar la aplicació");
        app.config_sincronitzar_cada_x_minuts = 7;
        frame();
        click("Desar", card);
        EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
        EXPECT_TRUE(app.estat_servidor.empty());
        const auto config = current_config();
        EXPECT_EQ(config->server, (ServerConfig{server->url(), "jugador2", ""}));
        const auto record = stored();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->config_tancar_aplicacio, ConfigTancarAplicacio::CloseApp);
        EXPECT_EQ(record->config_sincronitzar_cada_x_minuts, 7u);
        // The dashboard probes again with the new settings, which the server refuses.
        frame();
        EXPECT_EQ(app.estat_servidor, "❌ Desconectat (" + server->url() + ")");
        EXPECT_EQ(app.config_usuari, "jugador2");
    }
}

TEST_F(ConfiguracioTest, CancelRestoresStoredOptionsAndReloadsServerFields) {
    start_server();
    open_screen();
    click("Desar");  // persists the start values
    frame();
    click("⚙ Editar");
    frame();
    click("Tancar la aplicació");
    click("##sincronitzar_al_tancar");
    app.config_sincronitzar_cada_x_minuts = 9;
    click("##config_url");
    ui.type("/canviat", draw);
    ASSERT_EQ(app.config_url, server->url() + "/canviat");
    click("Cancel·lar", 1);
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
    EXPECT_EQ(app.config_tancar_aplicacio, ConfigTancarAplicacio::BackgroundApp);
    EXPECT_FALSE(app.config_sincronitzar_al_tancar);
    EXPECT_EQ(app.config_sincronitzar_cada_x_minuts, 0u);
    EXPECT_TRUE(app.estat_servidor.empty());
    frame();
    EXPECT_EQ(app.config_url, server->url());
    EXPECT_EQ(current_config()->server.url, server->url());
}

TEST_F(ConfiguracioTest, CancelWithoutStoredRecordKeepsLiveOptions) {
    start_server();
    open_screen();
    click("Tancar la aplicació");
    click("Cancel·lar");
    EXPECT_EQ(app.pantalla, Pantalla::Dashboard);
    EXPECT_EQ(app.config_tancar_aplicacio, ConfigTancarAplicacio::CloseApp);
    EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace rovak::test
