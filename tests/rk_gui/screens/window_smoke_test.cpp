// Clicks through the real window of `rovak -g` on a private X server: the
// dashboard, the add-game screen with the desktop's folder dialog, and the
// settings screen. The widgets are found by laying the same screens out in a
// toolkit context of our own with the window's size and fonts, and each
// screen is saved as a picture in the build folder for people to look at.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_portal.h"
#include "rk_gui/app_state.h"
#include "rk_gui/command_worker.h"
#include "rk_gui/record.h"
#include "rk_gui/storage.h"
#include "rovak/config.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "ui_harness.h"
#include "x_display.h"

namespace rovak::test {
namespace {

using namespace std::chrono_literals;

class WindowSmokeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.has_value()) << "Xvfb did not start";
        server.emplace(ServerProcess::start());
        config_path = (home / "config" / "rovak" / "config.toml").string();
        std::filesystem::create_directories(std::filesystem::path(config_path).parent_path());
        RovakConfig config = RovakConfig::default_();
        config.server = ServerConfig{server->url(), "jugador", "secret"};
        ASSERT_TRUE(write_config(config, config_path).ok());
        game_folder = (home / "jocs" / "Partides").string();
        std::filesystem::create_directories(game_folder);
        write_file(std::filesystem::path(game_folder) / "slot1.sav", "partida");
        std::filesystem::create_directories(shots);

        env.env = {{"DISPLAY", x->display()},
                   {"HOME", home.str()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_RUNTIME_DIR", std::nullopt},
                   // Instance names of this test alone, so that no other Rovak window
                   // of the same user makes this start a second instance.
                   {"ROVAK_INSTANCE_NAME", "rovak_smoke_test_" + std::to_string(::getpid())},
                   // No session bus: the light theme, GTK's own dialog, no accessibility bus.
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                   {"GSETTINGS_BACKEND", "memory"},
                   {"NO_AT_BRIDGE", "1"},
                   {"LIBGL_ALWAYS_SOFTWARE", "1"}};
        // In a sanitizer build the exit-time leak check of the window process reports the
        // caches that GTK's dialog, fontconfig and the software GL driver keep in their own
        // globals; the screens' own code is leak-checked by the in-process tests.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.env["ASAN_OPTIONS"] =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    }

    // Every outside tool gets a deadline: `windowfocus --sync` and friends wait for
    // events that a slow, sanitized window may never send, and a step that gives up
    // must fail the test rather than hang it.
    std::string xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/timeout", "30", "xdotool"});
        return run(args, env).out;
    }

    std::vector<std::string> visible_windows() {
        std::istringstream in(xdotool({"search", "--onlyvisible", "--name", "."}));
        std::vector<std::string> ids;
        for (std::string id; in >> id;) ids.push_back(id);
        return ids;
    }

    // Lays the screen out as the window does: same size, same fonts, same state.
    void layout(gui::RkGUI& mirror) {
        ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
        mirror.config_path = config_path;
        for (int i = 0; i < 3; ++i) layout_ui.frame([&] { draw_app(mirror, nullptr); });
        // The lists and the server's status arrive from the worker, as in the window.
        EXPECT_TRUE(gui::settle_commands(mirror, std::chrono::seconds(60)));
        for (int i = 0; i < 2; ++i) layout_ui.frame([&] { draw_app(mirror, nullptr); });
    }

    void click(const gui::RkGUI& state, std::string_view label, int nth = 0) {
        gui::RkGUI mirror = gui::create_rk_gui(nullptr);
        mirror.pantalla = state.pantalla;
        mirror.pantalla_anterior = state.pantalla;
        mirror.nou_videojoc_path = state.nou_videojoc_path;
        layout(mirror);
        click_item(layout_ui.get(label, nth));
    }

    void click_item(const gui::UiItem& item) {
        const int cx = static_cast<int>((item.min.x + item.max.x) / 2);
        const int cy = static_cast<int>((item.min.y + item.max.y) / 2);
        xdotool({"mousemove", "--window", window, std::to_string(cx), std::to_string(cy)});
        std::this_thread::sleep_for(50ms);
        xdotool({"click", "1"});
        // The window draws a few frames after each event.
        std::this_thread::sleep_for(300ms);
    }

    void screenshot(const std::string& name) {
        const std::string path = (shots / (name + ".png")).string();
        const auto result =
            run({"/usr/bin/timeout", "60", "import", "-display", x->display(), "-window", "root", path}, env);
        EXPECT_EQ(result.exit_code, 0) << result.err;
    }

    std::string store_text() {
        const auto path = home / "data" / "rovak" / "app.json";
        return std::filesystem::exists(path) ? read_file(path) : std::string();
    }

    // A private X server, so that the test needs no display of its own.
    std::optional<Xvfb> x = Xvfb::start();
    TempDir home;
    std::optional<ServerProcess> server;
    std::string config_path;
    std::string game_folder;
    std::filesystem::path shots = std::filesystem::path(ROVAK_SCREENSHOT_DIR);
    RunOptions env;
    std::string window;
    int width = 0;
    int height = 0;
    UiHarness layout_ui;
};

TEST_F(WindowSmokeTest, ClicksThroughEveryScreen) {
    // Start again if the program ended before its window showed.
    std::optional<Child> app;
    ASSERT_TRUE(start_window_until_it_shows(
        app, env, home.path(),
        [&] {
            std::istringstream in(xdotool({"search", "--onlyvisible", "--name", "^Rovak: Sincronitzacio"}));
            in >> window;
            return !window.empty();
        }))
        << read_file(home / "out.txt") << read_file(home / "err.txt");
    std::istringstream geometry(xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(geometry, line);) {
        if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
    }
    ASSERT_GT(width, 0);
    std::this_thread::sleep_for(500ms);
    screenshot("dashboard");

    // Add a game, choosing its folder in the desktop's dialog.
    gui::RkGUI state = gui::create_rk_gui(nullptr);
    click(state, "+ Afegir joc");
    state.pantalla = gui::Pantalla::EditarJoc;
    const auto before = visible_windows();
    const auto open_dialog = [&] {
        click(state, "Seleccionar carpeta");
        std::string dialog;
        EXPECT_TRUE(wait_until([&] {
            for (const std::string& id : visible_windows())
                if (std::find(before.begin(), before.end(), id) == before.end()) dialog = id;
            return !dialog.empty();
        })) << "no folder dialog";
        std::this_thread::sleep_for(500ms);
        xdotool({"windowfocus", "--sync", dialog});
        return dialog;
    };
    const auto closed = [&](const std::string& dialog) {
        return wait_until([&] {
            const auto now = visible_windows();
            return std::find(now.begin(), now.end(), dialog) == now.end();
        });
    };
    // Cancelled: the form still offers "Seleccionar carpeta", which opens it again.
    std::string dialog = open_dialog();
    ASSERT_FALSE(dialog.empty());
    screenshot("folder_dialog");
    xdotool({"key", "Escape"});
    ASSERT_TRUE(closed(dialog)) << "Escape left the folder dialog open";
    std::this_thread::sleep_for(300ms);
    dialog = open_dialog();
    ASSERT_FALSE(dialog.empty());
    // The dialog opens on "Recent", which takes no typed path: go to the home
    // folder first, then open the location bar and type the folder.
    xdotool({"key", "--clearmodifiers", "alt+Home"});
    std::this_thread::sleep_for(500ms);
    xdotool({"key", "--clearmodifiers", "ctrl+l"});
    std::this_thread::sleep_for(300ms);
    xdotool({"type", "--delay", "20", game_folder});
    std::this_thread::sleep_for(500ms);
    xdotool({"key", "Return"});
    ASSERT_TRUE(closed(dialog)) << "the folder dialog stayed open";
    std::this_thread::sleep_for(300ms);
    // Wake the window so it draws the filled form.
    xdotool({"mousemove", "--window", window, "5", "5"});
    std::this_thread::sleep_for(300ms);
    screenshot("editar_joc");
    state.nou_videojoc_path = game_folder;
    click(state, "Afegir");
    ASSERT_TRUE(wait_until([&] {
        auto config = load_config(config_path);
        return config && config->videojocs_habilitats.list.size() == 1;
    })) << "the game was not added";
    const auto config = load_config(config_path);
    EXPECT_EQ(config->videojocs_habilitats.list[0].nom, "Partides");
    EXPECT_EQ(config->videojocs_habilitats.list[0].path, game_folder);
    state = gui::create_rk_gui(nullptr);
    xdotool({"mousemove", "--window", window, "5", "5"});
    std::this_thread::sleep_for(300ms);
    screenshot("dashboard_amb_joc");

    // By keyboard alone, with keys as quick as a tool sends them: after the row's 🗑 the dashboard
    // has only "⚙ Editar", so two Shift+Tab reach it; Return asks, Shift+Tab goes round the
    // question's two answers to "Treure", and Return removes the game from the list.
    const auto shift_tab = [&] {
        xdotool({"keydown", "shift"});
        std::this_thread::sleep_for(100ms);
        xdotool({"key", "Tab"});
        xdotool({"keyup", "shift"});
        std::this_thread::sleep_for(200ms);
    };
    shift_tab();
    shift_tab();
    xdotool({"key", "Return"});
    std::this_thread::sleep_for(200ms);
    shift_tab();
    screenshot("treure_joc");
    EXPECT_EQ(load_config(config_path)->videojocs_habilitats.list.size(), 1u) << "removed before the answer";
    xdotool({"key", "Return"});
    ASSERT_TRUE(wait_until([&] {
        auto config = load_config(config_path);
        return config && config->videojocs_habilitats.list.empty();
    })) << "the keyboard did not remove the game";
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(game_folder)));

    // Settings: a new period, saved.
    click(state, "⚙ Editar");
    state.pantalla = gui::Pantalla::Configuracio;
    screenshot("configuracio");
    click(state, "##sincronitzar_cada_x_minuts");
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "5"});
    xdotool({"key", "Return"});
    std::this_thread::sleep_for(300ms);
    click(state, "Desar");
    state.pantalla = gui::Pantalla::Dashboard;

    // Settings again: an edited URL, cancelled, leaves the configuration alone.
    const std::string config_before = read_file(config_path);
    click(state, "⚙ Editar");
    state.pantalla = gui::Pantalla::Configuracio;
    click(state, "##config_url");
    xdotool({"type", "/canviat"});
    std::this_thread::sleep_for(300ms);
    screenshot("configuracio_editant");
    click(state, "Cancel·lar", 1);
    state.pantalla = gui::Pantalla::Dashboard;
    EXPECT_EQ(read_file(config_path), config_before);
    click(state, "⚙ Editar");
    screenshot("configuracio_cancellat");

    // "Tancar i sortir" ends the program and writes the store.
    state.pantalla = gui::Pantalla::Configuracio;
    click(state, "Fitxer");
    {
        gui::RkGUI mirror = gui::create_rk_gui(nullptr);
        mirror.pantalla = mirror.pantalla_anterior = gui::Pantalla::Configuracio;
        layout(mirror);
        layout_ui.click("Fitxer", [&] { draw_app(mirror, nullptr); });
        click_item(layout_ui.get("Tancar i sortir"));
    }
    ASSERT_TRUE(wait_until([&] { return !app->running(); })) << "the window did not close";
    EXPECT_EQ(app->wait(), 0) << read_file(home / "err.txt");
    const auto record = gui::read_record(
        gui::Storage::load((home / "data" / "rovak" / "app.json").string()).get_string("app").value_or(""));
    ASSERT_TRUE(record) << store_text();
    EXPECT_EQ(record->config_sincronitzar_cada_x_minuts, 5u);
    EXPECT_EQ(record->config_url, server->url());
}

// The desktop portal's folder chooser, answered by a stand-in on a private bus: the window
// names itself as the chooser's parent, keeps drawing and answering while it is open, takes
// its answer, and closes with one still open, taking it down.
TEST_F(WindowSmokeTest, ThePortalsChooserLeavesTheWindowWorkingAndGoesWithIt) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    FakeFileChooser portal(bus.address());
    env.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    // The window's close button ends the program.
    gui::Storage store = gui::Storage::load((home / "data" / "rovak" / "app.json").string());
    store.set_string("app",
                     gui::write_record(gui::SavedRecord{
                         server->url(), "jugador", "", gui::ConfigTancarAplicacio::CloseApp, false, 0, {}}));
    ASSERT_TRUE(store.flush().ok());
    gui::RkGUI state = gui::create_rk_gui(nullptr);
    std::optional<Child> app;
    ASSERT_TRUE(start_window_until_it_shows(
        app, env, home.path(),
        [&] {
            std::istringstream in(xdotool({"search", "--onlyvisible", "--name", "^Rovak: Sincronitzacio"}));
            in >> window;
            return !window.empty();
        }))
        << read_file(home / "out.txt") << read_file(home / "err.txt");
    std::istringstream geometry(xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(geometry, line);) {
        if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
    }
    ASSERT_GT(width, 0);
    std::this_thread::sleep_for(500ms);
    // A click the window took while it was still settling is given again; a chooser already
    // open never opens a second one.
    const auto open_chooser = [&](int requests) {
        return wait_until([&] {
            if (portal.requests() < requests) click(state, "Seleccionar carpeta");
            return portal.requests() == requests;
        });
    };

    click(state, "+ Afegir joc");
    state.pantalla = gui::Pantalla::EditarJoc;
    ASSERT_TRUE(open_chooser(1)) << read_file(home / "err.txt");
    char parent[32];
    std::snprintf(parent, sizeof parent, "x11:%lx", std::stoul(window));
    EXPECT_EQ(portal.request()->parent_window, parent);
    EXPECT_TRUE(portal.request()->directory);

    // Meanwhile the window answers: its "Fitxer" menu opens over the form, and closes again.
    XClient pixels(x->display());
    const unsigned long id = std::stoul(window);
    {
        gui::RkGUI mirror = gui::create_rk_gui(nullptr);
        mirror.pantalla = mirror.pantalla_anterior = gui::Pantalla::EditarJoc;
        layout(mirror);
        const gui::UiItem fitxer = layout_ui.get("Fitxer");
        layout_ui.click("Fitxer", [&] { draw_app(mirror, nullptr); });
        const gui::UiItem entrada = layout_ui.get("Afegir joc");
        const auto under_entry = [&] {
            return pixels.pixels(id, static_cast<int>(entrada.min.x) + 2, static_cast<int>(entrada.min.y) + 2,
                                 static_cast<int>(entrada.max.x - entrada.min.x) - 4,
                                 static_cast<int>(entrada.max.y - entrada.min.y) - 4);
        };
        const auto without_menu = under_entry();
        ASSERT_FALSE(without_menu.empty());
        click_item(fitxer);
        EXPECT_TRUE(wait_until([&] { return under_entry() != without_menu; })) << "the menu did not open";
        click_item(fitxer);
        EXPECT_TRUE(wait_until([&] { return under_entry() == without_menu; })) << "the menu did not close";
    }
    EXPECT_EQ(portal.requests(), 1);

    portal.answer(0, "file://" + game_folder);
    std::this_thread::sleep_for(500ms);
    xdotool({"mousemove", "--window", window, "5", "5"});
    std::this_thread::sleep_for(300ms);
    state.nou_videojoc_path = game_folder;
    click(state, "Afegir");
    ASSERT_TRUE(wait_until([&] {
        auto config = load_config(config_path);
        return config && config->videojocs_habilitats.list.size() == 1;
    })) << "the chosen folder did not reach the form";
    EXPECT_EQ(load_config(config_path)->videojocs_habilitats.list[0].path, game_folder);

    // A chooser still open when the window goes: the program ends, and the chooser with it.
    state = gui::create_rk_gui(nullptr);
    click(state, "+ Afegir joc");
    state.pantalla = gui::Pantalla::EditarJoc;
    ASSERT_TRUE(open_chooser(2));
    pixels.request_close(id);
    ASSERT_TRUE(wait_until([&] { return !app->running(); }))
        << "the window did not close\n"
        << read_file(home / "out.txt") << read_file(home / "err.txt");
    EXPECT_EQ(app->wait(), 0) << read_file(home / "err.txt");
    EXPECT_TRUE(wait_until([&] { return portal.request()->closed; }));
}

}  // namespace
}  // namespace rovak::test
