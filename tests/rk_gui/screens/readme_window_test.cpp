// The pictures of the README's window section that the other window tests do not take:
// the status icon's menu as a panel shows it, and the dashboard's conflict card in the
// real window. Each is saved in the build folder, beside the others.
//
// No panel runs under the private X server, so the menu is drawn here by GTK, as a panel
// that shows such menus draws them, from what the icon exports on the bus: the layout
// (labels, separators, enabled items) and the icon's name, read back from the running icon.
#include <gtk/gtk.h>

#include <dbus/dbus.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_portal.h"
#include "fake_watcher.h"
#include "rk_gui/app_state.h"
#include "rk_gui/command_worker.h"
#include "rk_gui/platform/status_icon.h"
#include "rovak/config.h"
#include "rovak/rovak.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "ui_harness.h"
#include "x_display.h"

namespace rovak::test {
namespace {

using namespace std::chrono_literals;

// The second test finds the application's window on the X server by this title, so it has to match
// the one the application sets.
constexpr const char* TITLE = "Rovak: Sincronitzacio de partides guardades";

// Captures `window` ("root" is the whole screen) with ImageMagick's import and saves it as
// `name`.png. `crop` is a geometry such as 320x128+0+0; empty keeps the whole picture. A failed
// capture is not fatal, so the caller still reaches its clean-up.
void save_picture(const std::string& display, const std::string& window, const std::string& name,
                  const std::string& crop = {}) {
    const auto shots = std::filesystem::path(ROVAK_SCREENSHOT_DIR);
    std::filesystem::create_directories(shots);
    // A capture that hangs is ended after 60 seconds and then shows as a non-zero exit code.
    std::vector<std::string> args = {"/usr/bin/timeout", "60",  "import", "-display", display,
                                     "-window",          window};
    if (!crop.empty()) args.insert(args.end(), {"-crop", crop});
    // Small files for the README: no metadata, best compression.
    args.insert(args.end(),
                {"-strip", "-define", "png:compression-level=9", (shots / (name + ".png")).string()});
    const auto result = run(args, {});
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// One item of the exported menu.
struct ItemMenu {
    std::string label;
    // These values stand when an item does not export the property, as the menu protocol allows:
    // an item with a label alone is an ordinary entry, enabled and visible.
    bool separator = false;
    bool enabled = true;
    bool visible = true;
};

// The menu's items and the icon's name, as a panel reads them from the item on the bus.
struct MenuExportat {
    std::string icon_name;
    std::vector<ItemMenu> items;
};

// Sends one method call and waits up to five seconds for the answer; `args` appends the arguments
// in order. Returns null on a timeout and on an error reply alike, since no DBusError is passed to
// tell them apart. Otherwise the caller owns the reply and must unref it.
DBusMessage* call(DBusConnection* conn, const std::string& service, const char* path, const char* interface,
                  const char* method, const std::function<void(DBusMessageIter*)>& args) {
    DBusMessage* message = dbus_message_new_method_call(service.c_str(), path, interface, method);
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    args(&iter);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, message, 5000, nullptr);
    dbus_message_unref(message);
    return reply;
}

// Asks the item for its icon's name and its menu's object path, then asks that object for the menu
// and unpacks the answer. Gives nullopt when the bus cannot be reached or a call gets no answer; a
// menu without items comes back as an empty list.
std::optional<MenuExportat> read_menu(const std::string& address, const std::string& service) {
    DBusConnection* conn = connect_bus(address);
    if (conn == nullptr) return std::nullopt;
    MenuExportat menu;
    const char* item_interface = "org.kde.StatusNotifierItem";
    std::string menu_path;
    for (const char* property : {"IconName", "Menu"}) {
        DBusMessage* reply = call(conn, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                  "Get", [&](DBusMessageIter* args) {
                                      // Get takes the interface first and the property second.
                                      // libdbus wants the address of the value, which for a string
                                      // is the address of the char pointer.
                                      dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &item_interface);
                                      dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &property);
                                  });
        // Menu is asked for last, so a failure of either call leaves menu_path empty and the
        // function ends with nullopt.
        if (reply == nullptr) break;
        DBusMessageIter iter, value;
        dbus_message_iter_init(reply, &iter);
        dbus_message_iter_recurse(&iter, &value);
        const char* text = nullptr;
        // IconName is a string and Menu an object path, and libdbus hands out both as a char
        // pointer. The text belongs to the reply, so it is copied into a std::string before the
        // unref.
        dbus_message_iter_get_basic(&value, &text);
        (std::string_view(property) == "Menu" ? menu_path : menu.icon_name) = text;
        dbus_message_unref(reply);
    }
    DBusMessage* layout = menu_path.empty()
                              ? nullptr
                              : call(conn, service, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                     [](DBusMessageIter* args) {
                                         // Parent 0 is the root of the menu, and depth -1 asks for
                                         // all the levels below it.
                                         const dbus_int32_t parent = 0;
                                         const dbus_int32_t depth = -1;
                                         dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &parent);
                                         dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &depth);
                                         DBusMessageIter names;
                                         // An empty list of names asks for all the properties. The
                                         // array still has to be opened and closed, because it is
                                         // part of the call's signature.
                                         dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "s", &names);
                                         dbus_message_iter_close_container(args, &names);
                                     });
    // The reply does not depend on the connection, so it can be read after this and is released at
    // the end.
    disconnect_bus(conn);
    if (layout == nullptr) return std::nullopt;
    DBusMessageIter iter, root, children;
    // The answer is a revision number and then the root item, a struct of id, properties and
    // children. One step passes the revision; two more inside the struct pass the root's id and
    // properties, which leaves the iterator on the children.
    dbus_message_iter_init(layout, &iter);
    dbus_message_iter_next(&iter);
    dbus_message_iter_recurse(&iter, &root);
    dbus_message_iter_next(&root);
    dbus_message_iter_next(&root);
    dbus_message_iter_recurse(&root, &children);
    // Each child is a variant around the same kind of struct. The type stops being a variant at
    // the end of the array, which ends the loop. An item's own children are not read, so submenus
    // do not appear in the result.
    while (dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT) {
        DBusMessageIter variant, item, properties;
        dbus_message_iter_recurse(&children, &variant);
        dbus_message_iter_recurse(&variant, &item);
        // Past the id, to the dictionary of properties.
        dbus_message_iter_next(&item);
        dbus_message_iter_recurse(&item, &properties);
        ItemMenu entry;
        // An entry pairs a name with a variant, so the type inside is checked before the value is
        // read into a variable of that type. Properties with other types or names are passed over.
        while (dbus_message_iter_get_arg_type(&properties) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter pair, value;
            dbus_message_iter_recurse(&properties, &pair);
            const char* key = nullptr;
            dbus_message_iter_get_basic(&pair, &key);
            dbus_message_iter_next(&pair);
            dbus_message_iter_recurse(&pair, &value);
            const std::string_view name = key;
            if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_STRING) {
                const char* text = nullptr;
                dbus_message_iter_get_basic(&value, &text);
                if (name == "label") entry.label = text;
                if (name == "type") entry.separator = std::string_view(text) == "separator";
            } else if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_BOOLEAN) {
                // libdbus writes a 32-bit dbus_bool_t here; a C++ bool would be too small to
                // receive it.
                dbus_bool_t flag = TRUE;
                dbus_message_iter_get_basic(&value, &flag);
                if (name == "enabled") entry.enabled = flag == TRUE;
                if (name == "visible") entry.visible = flag == TRUE;
            }
            dbus_message_iter_next(&properties);
        }
        menu.items.push_back(entry);
        dbus_message_iter_next(&children);
    }
    dbus_message_unref(layout);
    return menu;
}

// Runs GTK's event loop by hand, since the test never enters gtk_main(): windows are mapped and
// drawn only while their events are handled. It empties the queue without blocking, sleeps a
// little and repeats, and takes the full time even when nothing is pending.
void pump_gtk(std::chrono::milliseconds during) {
    const auto end = std::chrono::steady_clock::now() + during;
    while (std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(10ms);
    }
}

// The order of the steps matters. The icon has to be registered before its menu is read through
// its bus name, and the environment has to be set before GTK starts, because that is when DISPLAY
// is read.
TEST(ReadmePictures, TheStatusIconsMenuAsAPanelShowsIt) {
    if (!dbus_daemon_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    auto xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb.has_value()) << "Xvfb did not start";
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    WatcherStandIn watcher(bus.address());
    auto [accions, rebudes] = gui::make_channel<gui::AccioIcona>();
    gui::StatusIcon::Settings settings;
    settings.bus_address = bus.address();
    auto icon = gui::StatusIcon::start(std::move(accions), {}, settings);
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(wait_until([&] { return icon->presencia() == gui::PresenciaIcona::Registrada; }));
    const auto menu = read_menu(bus.address(), icon->nom_bus());
    ASSERT_TRUE(menu.has_value());
    ASSERT_FALSE(menu->items.empty());

    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Keeps GTK from changing the locale of the test process; it works only before the
    // initialisation. gtk_init_check() then reports a display it cannot open, where gtk_init()
    // would end the process.
    gtk_disable_setlocale();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // A desktop behind, a strip of panel with the icon the item names, and its menu opened under it.
    GtkWidget* desktop = gtk_window_new(GTK_WINDOW_POPUP);
    // Popup windows bypass any window manager, so the position asked for is the one they get.
    gtk_window_move(GTK_WINDOW(desktop), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(desktop), 400, 200);
    gtk_widget_show_all(desktop);
    GtkWidget* panel = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(panel), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(panel), 320, 30);
    GtkWidget* strip = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkWidget* icon_button =
        gtk_button_new_from_icon_name(menu->icon_name.c_str(), GTK_ICON_SIZE_LARGE_TOOLBAR);
    gtk_button_set_relief(GTK_BUTTON(icon_button), GTK_RELIEF_NONE);
    // Packed from the end, so the icon sits at the right of the strip with 4 pixels around it.
    gtk_box_pack_end(GTK_BOX(strip), icon_button, FALSE, FALSE, 4);
    gtk_container_add(GTK_CONTAINER(panel), strip);
    gtk_widget_show_all(panel);
    GtkWidget* popup = gtk_menu_new();
    for (const ItemMenu& item : menu->items) {
        if (!item.visible) continue;
        // Labels on the bus mark the access key with an underscore, as GTK's mnemonics do, so they
        // can be handed over unchanged.
        GtkWidget* entry = item.separator ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_mnemonic(item.label.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(popup), entry);
    }
    gtk_widget_show_all(popup);
    // The strip has to be on the screen before the menu can be placed against its button.
    pump_gtk(300ms);
    // Puts the menu's top right corner on the button's bottom right corner, so it opens downwards
    // and extends to the left.
    gtk_menu_popup_at_widget(GTK_MENU(popup), icon_button, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_EAST,
                             nullptr);
    pump_gtk(500ms);
    // GTK shows a menu inside a popup window of its own, and that window has the position and size
    // on the screen. Were it not mapped, the picture would show the strip alone.
    GtkWidget* toplevel = gtk_widget_get_toplevel(popup);
    ASSERT_TRUE(gtk_widget_get_mapped(toplevel));
    gint menu_x = 0, menu_y = 0, menu_width = 0, menu_height = 0;
    gdk_window_get_origin(gtk_widget_get_window(toplevel), &menu_x, &menu_y);
    menu_width = gtk_widget_get_allocated_width(toplevel);
    menu_height = gtk_widget_get_allocated_height(toplevel);
    // The picture starts at the corner of the screen, is at least as wide as the strip and ends 4
    // pixels below the menu. A menu of 170 by 90 at (150, 34) gives max(320, 320) and a crop of
    // 320x128+0+0.
    const int right = std::max(320, menu_x + menu_width);
    save_picture(xvfb->display(), "root", "safata_menu",
                 std::to_string(right) + "x" + std::to_string(menu_y + menu_height + 4) + "+0+0");
    gtk_widget_destroy(popup);
    gtk_widget_destroy(panel);
    gtk_widget_destroy(desktop);
    pump_gtk(100ms);
}

// The dashboard of a machine whose save changed here and on another machine since the last
// run: the conflict card shows both versions and the ways to settle it.
TEST(ReadmePictures, TheConflictCardInTheWindow) {
    auto xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb.has_value()) << "Xvfb did not start";
    TempDir home;
    auto server = ServerProcess::start();
    // Two machines played by one process: A lives directly under the temporary home and B under
    // its folder b. A's configuration goes into config/rovak because the window started later is
    // pointed at it through XDG_CONFIG_HOME alone.
    const std::string config_a = (home / "config" / "rovak" / "config.toml").string();
    const std::string data_a = (home / "data").string();
    const std::string config_b = (home / "b" / "config.toml").string();
    const std::string data_b = (home / "b" / "data").string();
    const auto folder_a = home / "jocs" / "Partides";
    const auto folder_b = home / "b" / "jocs" / "Partides";
    std::filesystem::create_directories(folder_a);
    std::filesystem::create_directories(folder_b);
    // B's configuration needs no such step: its folder, b, was created as a parent of folder_b.
    std::filesystem::create_directories(std::filesystem::path(config_a).parent_path());
    write_file(folder_a / "slot1.sav", "v0");
    // Both machines use the same server, account and game name, so they share the game's saves
    // there while each has a folder of its own.
    for (const auto& [config, folder] : {std::pair{config_a, folder_a}, std::pair{config_b, folder_b}}) {
        RovakConfig c = RovakConfig::default_();
        c.server = ServerConfig{server.url(), "jugador", "secret"};
        c.videojocs_habilitats.list = {{"Partides", folder.string(), {}}};
        ASSERT_TRUE(write_config(c, config).ok());
    }
    // Copied into a string because the setenv calls below may invalidate the pointer. An empty
    // optional records that the variable was not set, so that it can be removed at the end and not
    // left as an empty value.
    const char* saved_data = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> data_before =
        saved_data ? std::optional<std::string>(saved_data) : std::nullopt;
    // Runs the client core as one of the machines. The data folder has to be switched before the
    // client is created, so that the two do not mix their records.
    const auto sync_as = [&](const std::string& config, const std::string& data) {
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        auto rovak = Rovak::default_(config);
        ASSERT_TRUE(rovak.ok());
        auto report = rovak->sync_all(false);
        ASSERT_TRUE(report.ok()) << report.error().message;
    };
    // This order makes the conflict. A uploads "v0" and B synchronises with it, so both start from
    // the same version. B changes its copy and uploads it; A changes its own before hearing of
    // that, so its last run finds a change on both sides.
    sync_as(config_a, data_a);
    sync_as(config_b, data_b);
    write_file(folder_b / "slot1.sav", "la partida de l'altra màquina");
    sync_as(config_b, data_b);
    write_file(folder_a / "slot1.sav", "la partida d'aquí");
    sync_as(config_a, data_a);

    // The window of machine A, and the same dashboard laid out here to find the card.
    RunOptions env;
    // The folders are those of machine A. The process id in the instance name keeps test processes
    // that run at the same time apart, and Mesa is told to draw in software.
    env.env = {{"DISPLAY", xvfb->display()},
               {"HOME", home.str()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_DATA_HOME", data_a},
               {"XDG_RUNTIME_DIR", std::nullopt},
               {"ROVAK_INSTANCE_NAME", "rovak_readme_test_" + std::to_string(::getpid())},
               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
               {"GSETTINGS_BACKEND", "memory"},
               {"NO_AT_BRIDGE", "1"},
               {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appended to the options already there, separated by a colon: "halt_on_error=1" becomes
    // "halt_on_error=1:detect_leaks=0", and with none set the result is "detect_leaks=0".
    env.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    XClient x(xvfb->display());
    ASSERT_TRUE(x.connected());
    unsigned long window = 0;
    std::optional<Child> app;
    // The condition also leaves the window's identifier in `window`, which the pixel reads and the
    // picture below need.
    ASSERT_TRUE(start_window_until_it_shows(app, env, home.path(),
                                            [&] {
                                                window = x.find_window(TITLE);
                                                return window != 0 && x.is_viewable(window);
                                            }))
        << read_file(home / "out.txt") << read_file(home / "err.txt");

    UiHarness layout_ui;
    // The coordinates found in this layout are used on the real window, so they hold only while
    // both have the same size and draw the same content.
    ImGui::GetIO().DisplaySize = ImVec2(800.0f, 600.0f);
    gui::RkGUI mirror = gui::create_rk_gui(nullptr);
    // XDG_DATA_HOME is still A's from the last sync_as(), so this copy reads the same
    // configuration and data as the window.
    mirror.config_path = config_a;
    // A frame can post commands whose outcome only a later frame draws, so a few rounds are run
    // before the button is looked up.
    for (int i = 0; i < 4; ++i) {
        layout_ui.frame([&] { draw_app(mirror, nullptr); });
        ASSERT_TRUE(gui::settle_commands(mirror, std::chrono::seconds(60)));
    }
    const gui::UiItem* keep = layout_ui.find("Mantenir aquesta màquina");
    ASSERT_NE(keep, nullptr) << "no conflict card";
    // The card is drawn once its button carries more than the background's colour.
    const auto drawn = [&] {
        // The button's box less 2 pixels on each side, so that its edge and surroundings do not
        // count: a button from x = 10 to 110 is read from 12, 96 pixels wide. One pixel that
        // differs from the first means that something is drawn on it.
        const auto pixels = x.pixels(
            window, static_cast<int>(keep->min.x) + 2, static_cast<int>(keep->min.y) + 2,
            static_cast<int>(keep->max.x - keep->min.x) - 4, static_cast<int>(keep->max.y - keep->min.y) - 4);
        return !pixels.empty() && std::any_of(pixels.begin(), pixels.end(), [&](const XClient::Pixel& p) {
            return !(p == pixels.front());
        });
    };
    EXPECT_TRUE(wait_until(drawn)) << "the conflict card was not drawn";
    // Only the button was checked, so the rest of the window gets a moment to finish before the
    // picture.
    std::this_thread::sleep_for(500ms);
    save_picture(xvfb->display(), std::to_string(window), "conflicte");
    // Later tests in this process get the variable back as it was, unset included.
    if (data_before) {
        ::setenv("XDG_DATA_HOME", data_before->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace rovak::test
