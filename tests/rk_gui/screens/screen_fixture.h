#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rk_gui/app_state.h"
#include "rk_gui/platform/folder_picker.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/storage.h"
#include "rovak/config.h"
#include "rovak/rovak.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "ui_harness.h"

namespace rovak::test {

// One window's worth of state over real files: a temporary home, a
// configuration file pointing at a real server, the toolkit's store, and a
// headless toolkit context that draws the screens.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", m_home.str().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
        config_path = (m_home / "config.toml").string();
        storage = std::make_unique<gui::Storage>((m_home / "store.json").string());
        app.config_path = config_path;
    }

    void TearDown() override { gui::set_folder_picker({}); }

    // Starts the server and points the configuration file at it.
    void start_server() {
        server.emplace(ServerProcess::start());
        write_server(server->url(), "jugador", "secret");
    }

    void write_server(const std::string& url, const std::string& usuari, const std::string& contrasenya) {
        RovakConfig config = current_config().value_or(RovakConfig::default_());
        config.server = ServerConfig{url, usuari, contrasenya};
        ASSERT_TRUE(write_config(config, config_path).ok());
    }

    std::optional<RovakConfig> current_config() const {
        if (!std::filesystem::exists(config_path)) return std::nullopt;
        auto config = load_config(config_path);
        if (!config) return std::nullopt;
        return *config;
    }

    // A save folder named `nom` holding one file, under the temporary home.
    std::string make_game_folder(const std::string& nom, const std::string& contingut = "partida") {
        const auto folder = m_home / "jocs" / nom;
        std::filesystem::create_directories(folder);
        write_file(folder / "slot1.sav", contingut);
        return folder.string();
    }

    // Enables a game through the client core, as the command line would.
    void enable_game(const std::string& nom, const std::string& path) {
        auto rovak = Rovak::default_(config_path);
        ASSERT_TRUE(rovak.ok());
        auto added = rovak->afegir_joc(path, nom);
        ASSERT_TRUE(added.ok());
        ASSERT_FALSE(added->has_value()) << **added;
    }

    // Puts a game on the server (one upload) and, unless `keep_enabled`, leaves it only there.
    void put_game_on_server(const std::string& nom, bool keep_enabled = false) {
        enable_game(nom, make_game_folder(nom));
        auto rovak = Rovak::default_(config_path);
        ASSERT_TRUE(rovak.ok());
        auto report = rovak->sync_all(false);
        ASSERT_TRUE(report.ok()) << report.error().message;
        if (!keep_enabled) {
            auto removed = rovak->eliminar_joc(nom);
            ASSERT_TRUE(removed.ok());
        }
    }

    std::vector<std::string> games_on_server() {
        auto rovak = Rovak::default_(config_path);
        if (!rovak) return {};
        auto remots = rovak->get_videojocs_remots(false);
        return remots ? *remots : std::vector<std::string>{};
    }

    // One frame of the whole window, then the work it posted run and applied,
    // and the frame that shows the outcome.
    void frame() {
        ui.frame(draw);
        settle();
    }
    // A click, then the work it posted run and applied (no frame after it, so
    // the state is the one the click left plus the work's outcome).
    void click(std::string_view label, int nth = 0) {
        ui.click(label, draw, nth);
        ASSERT_TRUE(gui::settle_commands(app, std::chrono::seconds(60))) << "the commands did not finish";
    }
    void settle() {
        ASSERT_TRUE(gui::settle_commands(app, std::chrono::seconds(60))) << "the commands did not finish";
        ui.frame(draw);
        ASSERT_TRUE(gui::settle_commands(app, std::chrono::seconds(60))) << "the commands did not finish";
    }

    TempDir m_home;
    std::string config_path;
    std::unique_ptr<gui::Storage> storage;
    std::optional<ServerProcess> server;
    gui::RkGUI app;
    UiHarness ui;
    bool close_requested = false;
    UiHarness::Draw draw = [this] { draw_app(app, storage.get(), [this] { close_requested = true; }); };
};

}  // namespace rovak::test
