#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "fake_portal.h"
#include "fake_watcher.h"
#include "rk_gui/record.h"
#include "rk_gui/storage.h"
#include "rovak/config.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "x_display.h"

namespace rovak::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* TITLE = "Rovak: Sincronitzacio de partides guardades";
std::string read_if_present(const std::filesystem::path& path) {
    return std::filesystem::exists(path) ? read_file(path) : std::string();
}

// The real executable under a private X server, with its home, configuration
// and store in a temporary folder, and a real server to talk to.
class WindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        auto started = Xvfb::start();
        ASSERT_TRUE(started.has_value()) << "Xvfb did not start";
        xvfb.emplace(std::move(*started));
        x.emplace(xvfb->display());
        ASSERT_TRUE(x->connected());
        server.emplace(ServerProcess::start());

        RovakConfig config = RovakConfig::default_();
        config.server = ServerConfig{server->url(), "jugador", "secret"};
        const auto config_dir = home.path() / "config" / "rovak";
        std::filesystem::create_directories(config_dir);
        ASSERT_TRUE(write_config(config, (config_dir / "config.toml").string()).ok());

        options.env = {
            {"HOME", home.str()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"DISPLAY", xvfb->display()},
            // Instance names of this test alone: a Rovak window the same user has
            // open on this machine must not turn every start into a secondary.
            {"ROVAK_INSTANCE_NAME", "rovak_window_test_" + std::to_string(::getpid())},
            {"WAYLAND_DISPLAY", std::nullopt},
            // No session bus: the theme question must fail at once, not start one.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
        };
        // In a sanitizer build the leak check at exit would fail the program:
        // the software GL driver is unloaded when the window system shuts down,
        // and the allocations it keeps in its own globals then count as leaks.
        // The window's code is leak-checked by the tests that run it in-process.
        const char* asan = std::getenv("ASAN_OPTIONS");
        options.env["ASAN_OPTIONS"] =
            std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    }

    Child start_primary(const std::string& name) {
        const auto out = home.path() / (name + ".out");
        const auto err = home.path() / (name + ".err");
        Child child = Child::spawn({ROVAK_CLI_BIN, "-g"}, options, out.string(), err.string());
        EXPECT_TRUE(wait_until([&] {
            return read_if_present(out).find("Instancia principal: IPC listener iniciat.\n") !=
                       std::string::npos &&
                   (window = x->find_window(TITLE)) != 0 && x->is_viewable(window);
        })) << read_if_present(out)
            << read_if_present(err);
        return child;
    }

    std::string output(const std::string& name) { return read_if_present(home.path() / (name + ".out")); }
    std::string errors(const std::string& name) { return read_if_present(home.path() / (name + ".err")); }

    bool ends(Child& child) {
        return wait_until([&] { return !child.running(); });
    }

    std::filesystem::path store_path() { return home.path() / "data" / "rovak" / "app.json"; }

    std::optional<Xvfb> xvfb;
    std::optional<XClient> x;
    std::optional<ServerProcess> server;
    TempDir home;
    RunOptions options;
    unsigned long window = 0;
};

// One test for the whole story: the second start and the restart must meet
// the first start's instance names, which are this test process's own.
TEST_F(WindowTest, CloseHidesASecondStartShowsTheMenuQuitsAndARestartRestores) {
    Child primary = start_primary("primari");
    ASSERT_NE(window, 0u);
    EXPECT_EQ(output("primari").rfind("Instancia principal: iniciant UI.\n", 0), 0u) << output("primari");

    // The close button hides the window; the program keeps running.
    x->request_close(window);
    EXPECT_TRUE(wait_until([&] { return !x->is_viewable(window); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(primary.running());

    // A second start brings it back and ends.
    const RunResult second = run({ROVAK_CLI_BIN, "-g"}, options);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, "Instancia secundaria: intentant activar instancia principal.\n");
    EXPECT_TRUE(wait_until([&] { return x->is_viewable(window); }));
    EXPECT_TRUE(wait_until([&] { return x->has_focus(window); }));
    EXPECT_NE(output("primari").find("Instancia principal: activant finestra.\n"), std::string::npos);
    EXPECT_TRUE(primary.running());

    // "Fitxer" > "Tancar i sortir" ends the program, which saves its store first.
    ASSERT_TRUE(x->click(window, 22, 10));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(x->click(window, 45, 55));
    ASSERT_TRUE(ends(primary)) << output("primari");
    EXPECT_EQ(primary.wait(), 0) << errors("primari");
    EXPECT_NE(output("primari").find("Guardant opcions.\n"), std::string::npos);

    gui::Storage store = gui::Storage::load(store_path().string());
    const auto record = gui::read_record(store.get_string("app").value_or(""));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->config_tancar_aplicacio, gui::ConfigTancarAplicacio::BackgroundApp);
    EXPECT_TRUE(store.get_string("window").has_value());

    // Restarted with a stored CloseApp record and place: the window opens
    // there, and its close button now ends the program.
    gui::SavedRecord close_app = *record;
    close_app.config_tancar_aplicacio = gui::ConfigTancarAplicacio::CloseApp;
    store.set_string("app", gui::write_record(close_app));
    store.set_string("window", "130 90 640 480");
    ASSERT_TRUE(store.flush().ok());

    Child restarted = start_primary("reinici");
    ASSERT_NE(window, 0u);
    EXPECT_EQ(x->position(window), std::make_pair(130, 90));
    x->request_close(window);
    ASSERT_TRUE(ends(restarted)) << output("reinici");
    EXPECT_EQ(restarted.wait(), 0) << errors("reinici");
    const gui::Storage saved = gui::Storage::load(store_path().string());
    const auto saved_record = gui::read_record(saved.get_string("app").value_or(""));
    ASSERT_TRUE(saved_record.has_value());
    EXPECT_EQ(saved_record->config_tancar_aplicacio, gui::ConfigTancarAplicacio::CloseApp);
    EXPECT_EQ(saved.get_string("window"), "130 90 640 480");
}

// The icon in the panel, on a private session bus with a stand-in for the
// panel's watcher: its menu brings the hidden window back, and "Surt" ends the
// program as "Tancar i sortir" does, hidden or not.
TEST_F(WindowTest, TheIconsMenuBringsTheHiddenWindowBackAndQuits) {
    if (!dbus_daemon_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    WatcherStandIn watcher(bus.address());
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    Child primary = start_primary("icona");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(wait_until([&] { return !watcher.registrations().empty(); })) << output("icona");
    const std::string item = watcher.registrations().at(0).service;
    std::unique_ptr<DBusConnection, void (*)(DBusConnection*)> caller(connect_bus(bus.address()),
                                                                      disconnect_bus);
    ASSERT_NE(caller, nullptr);

    x->request_close(window);
    ASSERT_TRUE(wait_until([&] { return !x->is_viewable(window); }));
    ASSERT_TRUE(click_menu_item(caller.get(), item, 1));
    EXPECT_TRUE(wait_until([&] { return x->is_viewable(window); }));

    x->request_close(window);
    ASSERT_TRUE(wait_until([&] { return !x->is_viewable(window); }));
    ASSERT_TRUE(click_menu_item(caller.get(), item, 3));
    ASSERT_TRUE(ends(primary)) << output("icona");
    EXPECT_EQ(primary.wait(), 0) << errors("icona");
    EXPECT_NE(output("icona").find("Guardant opcions.\n"), std::string::npos);
}

}  // namespace
}  // namespace rovak::test
