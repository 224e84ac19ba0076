// The real window of `rovak -g` against a server that takes connections and
// never answers: the window must draw and take input all the same, and show
// a synchronisation under way the moment it is asked for. What it shows is
// read back from its pixels; where things are comes from laying the same
// screen out in a toolkit context of our own.
#include <algorithm>
#include <chrono>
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
#include "rovak/config.h"
#include "support/silent_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "ui_harness.h"
#include "x_display.h"

namespace rovak::test {
namespace {

using namespace std::chrono_literals;
using Pixel = XClient::Pixel;

constexpr const char* TITLE = "Rovak: Sincronitzacio de partides guardades";
// Far beyond a frame, far below the 30 seconds a request to this server waits.
constexpr auto GENEROUS = 15s;

bool near(const Pixel& p, gui::Rgb c, int tolerance) {
    return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
           std::abs(p.b - c.b) <= tolerance;
}

// The light or the dark theme, as the desktop's settings portal reports it.
class BusyWindowTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.has_value()) << "Xvfb did not start";
        x.emplace(xvfb->display());
        ASSERT_TRUE(silent->listening());
        config_path = (home / "config" / "rovak" / "config.toml").string();
        std::filesystem::create_directories(std::filesystem::path(config_path).parent_path());
        const auto game = home / "jocs" / "Partides";
        std::filesystem::create_directories(game);
        write_file(game / "slot1.sav", "partida");
        RovakConfig config = RovakConfig::default_();
        config.server = ServerConfig{silent->url(), "jugador", "secret"};
        config.videojocs_habilitats.list.push_back(VideojocConfig{"Partides", game.string(), {}});
        ASSERT_TRUE(write_config(config, config_path).ok());

        env.env = {{"DISPLAY", xvfb->display()},
                   {"HOME", home.str()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_RUNTIME_DIR", std::nullopt},
                   // Instance names of this test alone, so that no other Rovak window
                   // of the same user makes this start a second instance.
                   {"ROVAK_INSTANCE_NAME", "rovak_busy_test_" + std::to_string(::getpid())},
                   {"GSETTINGS_BACKEND", "memory"},
                   {"NO_AT_BRIDGE", "1"},
                   {"LIBGL_ALWAYS_SOFTWARE", "1"}};
        if (dark()) {
            bus.emplace();
            ASSERT_FALSE(bus->address().empty());
            portal.emplace(bus->address(), 1u);
            env.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
        } else {
            env.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
        }
        // See the smoke test: exit-time caches of the GL driver are not ours.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.env["ASAN_OPTIONS"] =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    }

    bool dark() const { return GetParam(); }

    // Lays the dashboard out as the window does: its size, fonts and state.
    void layout(gui::RkGUI& mirror, int width, int height) {
        ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
        mirror.config_path = config_path;
        layout_ui.frame([&] { draw_app(mirror, nullptr); });
        // The list comes back; the connection test never does.
        const auto end = std::chrono::steady_clock::now() + GENEROUS;
        while (!mirror.jocs_carregats && std::chrono::steady_clock::now() < end) {
            if (auto aplicacio = mirror.commands().take_until(std::chrono::steady_clock::now() + 100ms))
                (*aplicacio)(mirror);
        }
        ASSERT_TRUE(mirror.jocs_carregats);
        for (int i = 0; i < 3; ++i) layout_ui.frame([&] { draw_app(mirror, nullptr); });
    }

    std::vector<Pixel> inside(const gui::UiItem& item, float inset) {
        const int x0 = static_cast<int>(item.min.x + inset);
        const int y0 = static_cast<int>(item.min.y + inset);
        const int x1 = static_cast<int>(item.max.x - inset);
        const int y1 = static_cast<int>(item.max.y - inset);
        return x->pixels(window, x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0));
    }

    int count_near(const std::vector<Pixel>& pixels, gui::Rgb color, int tolerance) {
        return static_cast<int>(std::count_if(pixels.begin(), pixels.end(),
                                              [&](const Pixel& p) { return near(p, color, tolerance); }));
    }

    void click_item(const gui::UiItem& item) {
        x->click(window, static_cast<int>((item.min.x + item.max.x) / 2),
                 static_cast<int>((item.min.y + item.max.y) / 2));
    }

    void screenshot(const std::string& name) {
        const auto shots = std::filesystem::path(ROVAK_SCREENSHOT_DIR);
        std::filesystem::create_directories(shots);
        run({"/usr/bin/env", "import", "-display", xvfb->display(), "-window", std::to_string(window),
             (shots / (name + ".png")).string()},
            env);
    }

    std::optional<Xvfb> xvfb = Xvfb::start();
    std::optional<XClient> x;
    TempDir home;
    std::optional<SilentServer> silent{std::in_place};
    std::optional<PrivateBus> bus;
    std::optional<FakePortal> portal;
    std::string config_path;
    RunOptions env;
    unsigned long window = 0;
    UiHarness layout_ui;
};

TEST_P(BusyWindowTest, DrawsAtOnceOpensItsMenusAndShowsASynchronisationUnderWay) {
    // Start again if the program ended before its window showed.
    std::optional<Child> app;
    ASSERT_TRUE(start_window_until_it_shows(app, env, home.path(),
                                            [&] {
                                                window = x->find_window(TITLE);
                                                return window != 0 && x->is_viewable(window);
                                            }))
        << read_file(home / "out.txt") << read_file(home / "err.txt");
    const auto start = std::chrono::steady_clock::now();
    // A first start with an empty store opens the window at its default size.
    const int width = 800;
    const int height = 600;
    gui::RkGUI mirror = gui::create_rk_gui(nullptr);
    layout(mirror, width, height);
    const gui::UiItem sync_all = layout_ui.get("🔄 Sincronitzar tots");

    // The dashboard is drawn, its primary button in its blue, while the
    // connection test still waits for the server.
    ASSERT_TRUE(wait_until([&] { return count_near(inside(sync_all, 2.0f), gui::COLOR_BLUE, 8) > 20; }))
        << "the dashboard was not drawn";
    EXPECT_LT(std::chrono::steady_clock::now() - start, GENEROUS);

    // The menus open and close meanwhile: the first entry of "Fitxer" covers
    // what the dashboard shows there, and uncovers it again.
    const gui::UiItem fitxer = layout_ui.get("Fitxer");
    layout_ui.click("Fitxer", [&] { draw_app(mirror, nullptr); });
    const gui::UiItem entrada = layout_ui.get("Afegir joc");
    layout_ui.click("Fitxer", [&] { draw_app(mirror, nullptr); });
    const std::vector<Pixel> sense_menu = inside(entrada, 2.0f);
    ASSERT_FALSE(sense_menu.empty());
    click_item(fitxer);
    EXPECT_TRUE(wait_until([&] { return inside(entrada, 2.0f) != sense_menu; })) << "the menu did not open";
    click_item(fitxer);
    EXPECT_TRUE(wait_until([&] { return inside(entrada, 2.0f) == sense_menu; })) << "the menu did not close";

    // "Sincronitzar tots": at once the button fades and the spinner turns,
    // though the run waits for the server.
    mirror.sincronitzar_tots();
    for (int i = 0; i < 3; ++i) layout_ui.frame([&] { draw_app(mirror, nullptr); });
    std::optional<gui::UiItem> spinner;
    for (const gui::UiItem& item : gui::ui_items()) {
        if (item.kind == gui::UiItemKind::Spinner && !spinner) spinner = item;
    }
    ASSERT_TRUE(spinner.has_value());
    click_item(sync_all);
    EXPECT_TRUE(wait_until([&] { return count_near(inside(sync_all, 2.0f), gui::COLOR_BLUE, 8) == 0; }))
        << "the button stayed enabled";
    EXPECT_TRUE(wait_until([&] { return count_near(inside(*spinner, 0.0f), gui::COLOR_BLUE, 40) > 3; }))
        << "no spinner";
    std::this_thread::sleep_for(500ms);
    screenshot(dark() ? "sincronitzant_fosc" : "sincronitzant_clar");

    // The server goes away, so that the runs waiting for it (the window's
    // and the mirror's) end before the test does.
    silent.reset();
}

INSTANTIATE_TEST_SUITE_P(Themes, BusyWindowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fosc" : "Clar"; });

}  // namespace
}  // namespace rovak::test
