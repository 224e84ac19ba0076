#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_portal.h"
#include "rk_gui/frame_driver.h"
#include "screen_fixture.h"
#include "x_display.h"

namespace rovak::test {
namespace {

using gui::SelectorCarpeta;

// GTK's dialogs on screen: the choosers the window opened.
std::vector<GtkWidget*> open_dialogs() {
    std::vector<GtkWidget*> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        auto* widget = static_cast<GtkWidget*>(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found.push_back(widget);
    }
    g_list_free(toplevels);
    return found;
}

class FolderPickerTest : public ScreenTest {
protected:
    // GTK opens its display once per process: one X server for every test here.
    static void SetUpTestSuite() {
        if (!Xvfb::installed()) return;
        if (auto started = Xvfb::start()) s_xvfb.emplace(std::move(*started));
    }
    static void TearDownTestSuite() { s_xvfb.reset(); }

    void SetUp() override {
        ScreenTest::SetUp();
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) m_saved_bus = old;
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (s_xvfb) ::setenv("DISPLAY", s_xvfb->display().c_str(), 1);
        // GTK's chooser alone: no accessibility bus, no desktop settings daemon.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("GIO_USE_VFS", "local", 1);
        start_server();
        app.pantalla = gui::Pantalla::EditarJoc;
        frame();
    }
    void TearDown() override {
        gui::close_folder_picker();
        if (m_saved_bus) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", m_saved_bus->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        ScreenTest::TearDown();
    }

    // Frames until `done`, each a whole frame of the window: the chooser never holds one up.
    bool frames_until(const std::function<bool()>& done) {
        return wait_until([&] {
            frame();
            return done();
        });
    }

    std::optional<std::string> m_saved_bus;
    static inline std::optional<Xvfb> s_xvfb;
};

TEST(FileUri, DecodesThisMachinesFoldersOnly) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"file:///home/anna/Partides", "/home/anna/Partides"},
        {"file:///home/anna/Partides%20noves/", "/home/anna/Partides noves"},
        {"file://localhost/tmp/%C3%A0%25", "/tmp/\xC3\xA0%"},
        {"file:///", "/"},
        {"file://servidor/tmp", std::nullopt},
        {"sftp://host/tmp", std::nullopt},
        {"file:///tmp/%2", std::nullopt},
        {"file:///tmp/%zz", std::nullopt},
        {"file:///tmp/%00x", std::nullopt},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(gui::path_from_file_uri(uri), path) << uri;
}

TEST_F(FolderPickerTest, ThePortalsAnswerReachesTheFormAndACancelLeavesIt) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    FakeFileChooser portal(bus.address());
    const std::string folder = make_game_folder("Partides noves");

    click("Seleccionar carpeta");
    EXPECT_EQ(gui::folder_picker_open(), SelectorCarpeta::Portal);
    ASSERT_TRUE(frames_until([&] { return portal.requests() == 1; }));
    const auto request = portal.request();
    EXPECT_TRUE(request->directory);
    EXPECT_EQ(request->title, "Seleccionar carpeta");
    EXPECT_EQ(request->parent_window, "");  // no window of the window system in this test
    // The window goes on drawing, and a second click opens no second chooser.
    const int before = ImGui::GetFrameCount();
    click("Seleccionar carpeta");
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_GT(ImGui::GetFrameCount(), before + 5);
    EXPECT_EQ(portal.requests(), 1);
    EXPECT_TRUE(app.nou_videojoc_path.empty());

    std::string uri = "file://" + folder;
    uri.replace(uri.find(' '), 1, "%20");
    portal.answer(0, uri);
    ASSERT_TRUE(frames_until([&] { return !app.nou_videojoc_path.empty(); }));
    EXPECT_EQ(app.nou_videojoc_path, folder);
    EXPECT_EQ(app.nou_videojoc_nom, "Partides noves");
    EXPECT_EQ(gui::folder_picker_open(), SelectorCarpeta::Cap);

    for (int i = 0; i < 4; ++i) frame();  // past the pointer guard
    click("📂");
    ASSERT_TRUE(frames_until([&] { return portal.requests() == 2; }));
    portal.answer(1);
    ASSERT_TRUE(frames_until([&] { return gui::folder_picker_open() == SelectorCarpeta::Cap; }));
    EXPECT_EQ(app.nou_videojoc_path, folder);

    // The window goes away with a chooser open: the portal is told to take it down.
    for (int i = 0; i < 4; ++i) frame();
    click("📂");
    ASSERT_TRUE(frames_until([&] { return portal.requests() == 3; }));
    gui::close_folder_picker();
    EXPECT_EQ(gui::folder_picker_open(), SelectorCarpeta::Cap);
    EXPECT_TRUE(wait_until([&] { return portal.request()->closed; }));
}

TEST_F(FolderPickerTest, WithoutAPortalGtksChooserOpensAndTheFramesGoOn) {
    if (!s_xvfb) GTEST_SKIP() << "Xvfb is not installed";
    // A bus where nobody owns the portal's name, then no bus at all: GTK's chooser both times.
    std::optional<PrivateBus> bus;
    bus.emplace();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    const std::string folder = make_game_folder("Partides");
    const std::vector<std::pair<gint, std::string>> answers = {{GTK_RESPONSE_CANCEL, ""},
                                                               {GTK_RESPONSE_ACCEPT, folder}};
    for (const auto& [response, expected] : answers) {
        for (int i = 0; i < 4; ++i) frame();  // past the pointer guard of the last chooser
        click(app.nou_videojoc_path.empty() ? "Seleccionar carpeta" : "📂");
        ASSERT_TRUE(frames_until([] { return gui::folder_picker_open() == SelectorCarpeta::Gtk; }));
        ASSERT_TRUE(frames_until([] { return !open_dialogs().empty(); }));
        GtkWidget* dialog = open_dialogs().front();
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Seleccionar carpeta");

        // It fits the screen (1024×768) whole, buttons included.
        ASSERT_TRUE(frames_until([&] { return gtk_widget_get_mapped(dialog); }));
        gint x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(GTK_WINDOW(dialog), &x, &y);
        gtk_window_get_size(GTK_WINDOW(dialog), &width, &height);
        EXPECT_GE(x, 0) << x << "," << y << " " << width << "x" << height;
        EXPECT_GE(y, 0);
        EXPECT_LE(x + width, 1024) << x << "," << y << " " << width << "x" << height;
        EXPECT_LE(y + height, 768);
        gboolean dark = TRUE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        EXPECT_EQ(dark == TRUE, gui::system_prefers_dark());

        // The frames go on while it is open, and another click opens no second one.
        const int before = ImGui::GetFrameCount();
        click(app.nou_videojoc_path.empty() ? "Seleccionar carpeta" : "📂");
        for (int i = 0; i < 5; ++i) frame();
        EXPECT_GT(ImGui::GetFrameCount(), before + 5);
        EXPECT_EQ(open_dialogs().size(), 1u);
        EXPECT_TRUE(gui::wants_frames(app));

        // The chooser reads a folder it is sent to while the frames go on: the answer waits for it.
        if (!expected.empty()) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), expected.c_str());
            // By an init-capture: Debian's clang cannot capture a structured binding by name.
            ASSERT_TRUE(frames_until([&, &expected = expected] {
                char* shown = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                const bool there = shown != nullptr && expected == shown;
                g_free(shown);
                return there;
            }));
        }
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        ASSERT_TRUE(frames_until([] { return gui::folder_picker_open() == SelectorCarpeta::Cap; }));
        EXPECT_EQ(app.nou_videojoc_path, expected);
        EXPECT_TRUE(open_dialogs().empty());
        bus.reset();
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    // The window goes away with a chooser open: it goes too, at once.
    for (int i = 0; i < 4; ++i) frame();
    click("📂");
    ASSERT_TRUE(frames_until([] { return !open_dialogs().empty(); }));
    gui::close_folder_picker();
    EXPECT_TRUE(open_dialogs().empty());
    EXPECT_EQ(gui::folder_picker_open(), SelectorCarpeta::Cap);
}

}  // namespace
}  // namespace rovak::test
