/*
 * Exercises the status icon over a private D-Bus daemon, calling it as a desktop panel would, and
 * then the functions that link it to the window. The fixture holds the bus, a caller connection
 * and the icon; clicks come back through a channel of actions and a counter of wake-ups. The icon
 * connects, registers and publishes its state in its own time, so tests wait with eventually
 * before they check. WatcherStandIn plays the panel's registry where one is needed. The last tests
 * use no bus: they check how application state becomes an icon state, how an action reaches the
 * window, and which changes call for a notification.
 */
#include "rk_gui/platform/status_icon.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_portal.h"
#include "fake_watcher.h"
#include "rk_gui/status_icon_link.h"
#include "rovak/config.h"
#include "support/temp_dir.h"

namespace rovak::test {
namespace {

using gui::AccioIcona;
using gui::EstatIcona;
using gui::PresenciaIcona;
using gui::StatusIcon;
using Clock = std::chrono::steady_clock;

// An upper limit only: waiting ends as soon as the condition holds, so just a failing run takes
// this long.
constexpr auto PATIENCE = std::chrono::seconds(5);
// Short, so that a state change reaches the bus at once in the tests.
constexpr std::chrono::milliseconds TEST_TICK{10};

template <typename Condition>
bool eventually(Condition&& condition) {
    const auto deadline = Clock::now() + PATIENCE;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return condition();
}

// A reply, or the name of the error the call got.
struct Answer {
    // Owned by the answer and released in its destructor. It stays null when the call failed, and
    // then error holds the name.
    DBusMessage* msg = nullptr;
    std::string error;
    // Needs spelling out, because declaring the deleted copy constructor removes the implicit
    // default one.
    Answer() = default;
    // Not copyable: two answers with the same message would release it twice.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() {
        if (msg != nullptr) dbus_message_unref(msg);
    }
};

// A variant's value read as a string; false when it holds no string.
std::optional<std::string> string_in(DBusMessageIter* iter) {
    // Works on a copy, so the caller's iterator stays where it was.
    DBusMessageIter inner = *iter;
    // A value outside a variant is read as it stands, which tooltip_title relies on for its struct
    // field.
    if (dbus_message_iter_get_arg_type(&inner) == DBUS_TYPE_VARIANT) dbus_message_iter_recurse(iter, &inner);
    const int type = dbus_message_iter_get_arg_type(&inner);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
    const char* value = nullptr;
    dbus_message_iter_get_basic(&inner, &value);
    // Copied out because the characters belong to the message and go away with it.
    return std::string(value);
}

// An a{sv} as (name, string value) pairs; values that are not strings are left out.
std::vector<std::pair<std::string, std::string>> string_entries(DBusMessageIter* dict) {
    std::vector<std::pair<std::string, std::string>> out;
    DBusMessageIter entries;
    dbus_message_iter_recurse(dict, &entries);
    // Past the last entry the iterator reports an invalid type, which ends the loop; an empty
    // dictionary gives an empty list.
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        // An entry holds its key and then its value, so one step leads from the name to the
        // variant.
        dbus_message_iter_next(&entry);
        if (auto value = string_in(&entry)) out.emplace_back(key, *value);
        dbus_message_iter_next(&entries);
    }
    return out;
}

class StatusIconTest : public testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so machines without the daemon
        // report a skip and not a failure.
        if (!dbus_daemon_installed()) GTEST_SKIP() << "dbus-daemon is not installed";
        m_bus.emplace();
        ASSERT_FALSE(m_bus->address().empty());
        m_caller = connect_bus(m_bus->address());
        ASSERT_NE(m_caller, nullptr);
    }
    void TearDown() override {
        // The icon ends first, while its bus is still there; the bus goes later, with the
        // fixture's members.
        m_icon.reset();
        disconnect_bus(m_caller);
    }

    void start_icon() {
        // The icon gets the sending end and the test keeps the receiving one, in the place the
        // window would have.
        auto [sender, receiver] = gui::make_channel<AccioIcona>();
        m_actions.emplace(std::move(receiver));
        m_icon = StatusIcon::start(
            std::move(sender), [this] { ++m_wakes; }, StatusIcon::Settings{m_bus->address(), TEST_TICK});
        ASSERT_NE(m_icon, nullptr);
    }

    // Calls a method of the icon; `append` writes its arguments.
    void call(Answer& answer, const char* path, const char* interface, const char* method,
              const std::function<void(DBusMessageIter*)>& append = {}) {
        // Addressed to the icon's own bus name, so the call travels over the bus like one from a
        // panel.
        DBusMessage* message =
            dbus_message_new_method_call(m_icon->nom_bus().c_str(), path, interface, method);
        DBusMessageIter args;
        dbus_message_iter_init_append(message, &args);
        if (append) append(&args);
        DBusError error;
        dbus_error_init(&error);
        // Waits up to two seconds for the reply. An error reply also returns null, with its name
        // in error, so tests can tell a refused method or argument from a reply.
        answer.msg = dbus_connection_send_with_reply_and_block(m_caller, message, 2000, &error);
        if (answer.msg == nullptr) answer.error = error.name != nullptr ? error.name : "?";
        // Freed only after the name was copied into the answer, since the name belongs to the
        // error.
        dbus_error_free(&error);
        // Sending does not take over the caller's reference, so it is given back here.
        dbus_message_unref(message);
    }

    // Empty both when the call fails and when the property is no string; a numeric property such
    // as the menu's Version has to be read by hand.
    std::optional<std::string> item_property(const char* name) {
        Answer answer;
        call(answer, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
             [&](DBusMessageIter* args) {
                 const char* interface = "org.kde.StatusNotifierItem";
                 // libdbus takes the address of the value, and for a string the value is the
                 // pointer itself, hence the address of a pointer.
                 dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &interface);
                 dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &name);
             });
        if (answer.msg == nullptr) return std::nullopt;
        DBusMessageIter iter;
        dbus_message_iter_init(answer.msg, &iter);
        return string_in(&iter);
    }

    // The tooltip's title, from its (sa(iiay)ss).
    std::optional<std::string> tooltip_title() {
        Answer answer;
        call(answer, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
             [](DBusMessageIter* args) {
                 const char* interface = "org.kde.StatusNotifierItem";
                 const char* name = "ToolTip";
                 dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &interface);
                 dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &name);
             });
        if (answer.msg == nullptr) return std::nullopt;
        DBusMessageIter iter, variant, fields;
        dbus_message_iter_init(answer.msg, &iter);
        dbus_message_iter_recurse(&iter, &variant);
        // Entering the fields is only valid for a struct, so another type ends here with no title.
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRUCT) return std::nullopt;
        dbus_message_iter_recurse(&variant, &fields);
        dbus_message_iter_next(&fields);  // icon name
        dbus_message_iter_next(&fields);  // pixmaps
        // The third field is the title, a plain string that string_in reads without unwrapping a
        // variant.
        return string_in(&fields);
    }

    // Writes the four arguments of the menu's Event method in their fixed order: item id, event
    // name, a variant of data and a timestamp.
    void menu_event(Answer& answer, dbus_int32_t id, const char* event_id) {
        call(answer, "/MenuBar", "com.canonical.dbusmenu", "Event", [&](DBusMessageIter* args) {
            dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &id);
            dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &event_id);
            DBusMessageIter data;
            dbus_message_iter_open_container(args, DBUS_TYPE_VARIANT, "s", &data);
            const char* empty = "";
            dbus_message_iter_append_basic(&data, DBUS_TYPE_STRING, &empty);
            // The variant must be closed before the timestamp is written after it.
            dbus_message_iter_close_container(args, &data);
            const dbus_uint32_t timestamp = 0;
            dbus_message_iter_append_basic(args, DBUS_TYPE_UINT32, &timestamp);
        });
    }

    // Members are destroyed in reverse order, so the bus, declared first, outlives the ones below.
    std::optional<PrivateBus> m_bus;
    DBusConnection* m_caller = nullptr;
    std::unique_ptr<StatusIcon> m_icon;
    std::optional<gui::Receiver<AccioIcona>> m_actions;
    // Atomic because the wake-up callback may run on another thread than the test that reads the
    // count.
    std::atomic<int> m_wakes = 0;
};

TEST_F(StatusIconTest, RegistersWithTheWatcherAndDescribesItself) {
    // Running before the icon starts, so the first attempt to register already finds it.
    WatcherStandIn watcher(m_bus->address());
    start_icon();
    ASSERT_TRUE(eventually([&] { return m_icon->presencia() == PresenciaIcona::Registrada; }));
    const auto registrations = watcher.registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].service, m_icon->nom_bus());
    // The name carries the process id: process 4321 owns org.kde.StatusNotifierItem-4321-1.
    EXPECT_EQ(m_icon->nom_bus(), "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");

    // The one who registered is the one who owns the item's name.
    DBusError error;
    dbus_error_init(&error);
    // Asks the bus itself, so the check does not rest on what the watcher recorded.
    EXPECT_TRUE(dbus_bus_name_has_owner(m_caller, m_icon->nom_bus().c_str(), &error));
    dbus_error_free(&error);

    Answer all;
    call(all, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll", [](DBusMessageIter* args) {
        const char* interface = "org.kde.StatusNotifierItem";
        dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &interface);
    });
    ASSERT_NE(all.msg, nullptr) << all.error;
    DBusMessageIter iter;
    dbus_message_iter_init(all.msg, &iter);
    const auto entries = string_entries(&iter);
    const auto value = [&](const std::string& key) -> std::string {
        for (const auto& [k, v] : entries) {
            if (k == key) return v;
        }
        // A marker no property is expected to hold, so a missing property reads differently from
        // an empty one.
        return "(absent)";
    };
    EXPECT_EQ(value("Category"), "ApplicationStatus");
    EXPECT_EQ(value("Id"), "rovak");
    EXPECT_EQ(value("Title"), "Rovak");
    EXPECT_EQ(value("Status"), "Active");
    EXPECT_EQ(value("Menu"), "/MenuBar");
    EXPECT_EQ(value("IconName"), gui::icon_name());
    EXPECT_FALSE(value("IconName").empty());

    Answer unknown;
    call(unknown, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Explode");
    // An unknown method must be answered with an error; with no answer the call would end in a
    // timeout under another error name.
    EXPECT_EQ(unknown.error, DBUS_ERROR_UNKNOWN_METHOD);
}

TEST_F(StatusIconTest, AWatcherThatLooksAtTheItemBeforeAnsweringGetsItsAnswer) {
    // With this flag the watcher asks for the item's Id before it answers the registration. The
    // icon therefore has to serve calls while its own call is pending; if it only waited for the
    // reply, each side would wait for the other.
    WatcherStandIn watcher(m_bus->address(), true);
    start_icon();
    ASSERT_TRUE(eventually([&] { return m_icon->presencia() == PresenciaIcona::Registrada; }));
    EXPECT_EQ(watcher.id_seen(), "rovak");
}

TEST_F(StatusIconTest, StatusAndToolTipFollowTheState) {
    WatcherStandIn watcher(m_bus->address());
    start_icon();
    ASSERT_TRUE(eventually([&] { return m_icon->presencia() == PresenciaIcona::Registrada; }));
    EXPECT_EQ(tooltip_title(), "Rovak: sincronitzat");

    struct Case {
        EstatIcona estat;
        const char* status;
        const char* tooltip;
    };
    const Case cases[] = {
        {EstatIcona::Sincronitzant, "Active", "Rovak: sincronitzant…"},
        {EstatIcona::Error, "NeedsAttention", "Rovak: error en l'última sincronització"},
        {EstatIcona::Conflictes, "NeedsAttention", "Rovak: hi ha conflictes per resoldre"},
        {EstatIcona::Sincronitzat, "Active", "Rovak: sincronitzat"},
    };
    // The order matters for the signals counted below, as each case starts from the state the
    // previous one left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tooltip);
        m_icon->set_estat(c.estat);
        // The change is published on a later tick, so the tooltip is polled; once it shows the new
        // state, Status is read just once and must already agree.
        EXPECT_TRUE(eventually([&] { return tooltip_title() == c.tooltip; }))
            << tooltip_title().value_or("?");
        EXPECT_EQ(item_property("Status"), c.status);
    }
    // The panel learns of a change of Status only when it changes: once to
    // NeedsAttention (error, then conflicts), once back.
    EXPECT_TRUE(eventually([&] { return watcher.statuses_signalled().size() >= 2; }));
    // Four state changes give two signals: synchronising keeps Active, the error moves to
    // NeedsAttention, the conflicts stay there, and the last case returns to Active.
    EXPECT_EQ(watcher.statuses_signalled(), (std::vector<std::string>{"NeedsAttention", "Active"}));
}

TEST_F(StatusIconTest, TheMenuHoldsTheThreeItems) {
    start_icon();
    // No watcher runs here, so the test waits only until the connection attempt is over, whatever
    // its result; the menu must answer without a registration.
    ASSERT_TRUE(eventually([&] { return m_icon->presencia() != PresenciaIcona::Connectant; }));

    Answer layout;
    call(layout, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", [](DBusMessageIter* args) {
        // Parent 0 is the root of the menu and depth -1 asks for the whole tree below it.
        const dbus_int32_t parent = 0;
        const dbus_int32_t depth = -1;
        dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &parent);
        dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &depth);
        DBusMessageIter names;
        // Opened and closed with nothing inside: the argument must be present for the call to have
        // the right signature, and an empty list asks for all properties.
        dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "s", &names);
        dbus_message_iter_close_container(args, &names);
    });
    ASSERT_NE(layout.msg, nullptr) << layout.error;
    // The steps below walk the reply without checking each type, so its shape is settled here
    // first: a revision, then the root as id, properties and children.
    ASSERT_STREQ(dbus_message_get_signature(layout.msg), "u(ia{sv}av)");
    DBusMessageIter iter, root, children;
    dbus_message_iter_init(layout.msg, &iter);
    // Steps over the revision number to the root item.
    dbus_message_iter_next(&iter);
    dbus_message_iter_recurse(&iter, &root);
    dbus_int32_t root_id = -1;
    dbus_message_iter_get_basic(&root, &root_id);
    EXPECT_EQ(root_id, 0);
    dbus_message_iter_next(&root);
    EXPECT_EQ(string_entries(&root),
              (std::vector<std::pair<std::string, std::string>>{{"children-display", "submenu"}}));
    dbus_message_iter_next(&root);
    dbus_message_iter_recurse(&root, &children);

    std::vector<std::pair<dbus_int32_t, std::string>> items;
    while (dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT) {
        DBusMessageIter variant, item;
        // Each child is an item struct wrapped in a variant, so two levels are opened to reach its
        // id.
        dbus_message_iter_recurse(&children, &variant);
        dbus_message_iter_recurse(&variant, &item);
        dbus_int32_t id = 0;
        dbus_message_iter_get_basic(&item, &id);
        dbus_message_iter_next(&item);
        // Stays empty for an item without a label, which then fails the comparison of the whole
        // list.
        std::string label;
        for (const auto& [key, value] : string_entries(&item)) {
            if (key == "label") label = value;
        }
        items.emplace_back(id, label);
        dbus_message_iter_next(&children);
    }
    EXPECT_EQ(items, (std::vector<std::pair<dbus_int32_t, std::string>>{
                         {1, "Obre Rovak"}, {2, "Sincronitzar ara"}, {3, "Surt"}}));

    // Read by hand because item_property asks another object and returns strings only.
    Answer version;
    call(version, "/MenuBar", "org.freedesktop.DBus.Properties", "Get", [](DBusMessageIter* args) {
        const char* interface = "com.canonical.dbusmenu";
        const char* name = "Version";
        dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &interface);
        dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &name);
    });
    ASSERT_NE(version.msg, nullptr) << version.error;
    DBusMessageIter version_iter, version_value;
    dbus_message_iter_init(version.msg, &version_iter);
    dbus_message_iter_recurse(&version_iter, &version_value);
    dbus_uint32_t number = 0;
    // Checked before reading, since dbus_message_iter_get_basic writes a value of the message's
    // type into the variable given.
    ASSERT_EQ(dbus_message_iter_get_arg_type(&version_value), DBUS_TYPE_UINT32);
    dbus_message_iter_get_basic(&version_value, &number);
    EXPECT_EQ(number, 3u);
}

TEST_F(StatusIconTest, ClicksReachTheWindowAsItsActions) {
    start_icon();
    ASSERT_TRUE(eventually([&] { return m_icon->presencia() != PresenciaIcona::Connectant; }));

    struct Case {
        dbus_int32_t id;
        AccioIcona accio;
    };
    // Each case takes one action from the channel, so an extra one from a click would turn up in
    // the next case or in the empty check further down.
    for (const Case c : {Case{2, AccioIcona::SincronitzarTots}, Case{1, AccioIcona::ObrirFinestra},
                         Case{3, AccioIcona::Sortir}}) {
        SCOPED_TRACE(c.id);
        // Taken before the click, so that only a wake-up caused by this click can raise the count
        // above it.
        const int wakes = m_wakes;
        Answer answer;
        menu_event(answer, c.id, "clicked");
        ASSERT_NE(answer.msg, nullptr) << answer.error;
        // The action is queued before the reply goes, and the window was woken for it.
        EXPECT_EQ(m_actions->try_recv(), c.accio);
        EXPECT_GT(m_wakes, wakes);
    }

    // Only a click acts; an item that does not exist is refused.
    Answer hovered;
    menu_event(hovered, 2, "hovered");
    // An event that is not a click still gets a normal reply; it just queues nothing.
    EXPECT_NE(hovered.msg, nullptr) << hovered.error;
    Answer missing;
    menu_event(missing, 9, "clicked");
    EXPECT_EQ(missing.error, DBUS_ERROR_INVALID_ARGS);
    // One look at the channel covers both calls above, the hover and the refused click.
    EXPECT_EQ(m_actions->try_recv(), std::nullopt);

    // A click on the icon itself opens the window.
    Answer activate;
    call(activate, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
         [](DBusMessageIter* args) {
             // The method takes a screen position; the expected action is the same as that of menu
             // item 1.
             const dbus_int32_t x = 10, y = 20;
             dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &x);
             dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &y);
         });
    ASSERT_NE(activate.msg, nullptr) << activate.error;
    EXPECT_EQ(m_actions->try_recv(), AccioIcona::ObrirFinestra);
}

TEST_F(StatusIconTest, WithoutAWatcherNothingFailsAndALaterOneGetsTheIcon) {
    start_icon();
    ASSERT_TRUE(eventually([&] { return m_icon->presencia() == PresenciaIcona::SenseWatcher; }));
    // The item still answers, for a panel that comes later.
    EXPECT_EQ(item_property("Id"), "rovak");

    // Nothing tells the icon about the new watcher, so it has to notice the arrival by itself.
    WatcherStandIn watcher(m_bus->address());
    ASSERT_TRUE(eventually([&] { return m_icon->presencia() == PresenciaIcona::Registrada; }));
    // Exactly one entry, so the late arrival does not lead to repeated registrations.
    ASSERT_EQ(watcher.registrations().size(), 1u);
    EXPECT_EQ(watcher.registrations()[0].service, m_icon->nom_bus());
}

TEST(StatusIconWithoutBus, StaysAwayQuietly) {
    auto [sender, receiver] = gui::make_channel<AccioIcona>();
    // The icon object exists even with no bus to join; the only sign is its presence state.
    auto icon = StatusIcon::start(std::move(sender), {}, StatusIcon::Settings{std::string(), TEST_TICK});
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(eventually([&] { return icon->presencia() == PresenciaIcona::SenseBus; }));
}

// The window's side: what it shows for its state, and its actions run as its own controls run them.
TEST(StatusIconLink, TheWindowsStateAndActions) {
    TempDir dir;
    RovakConfig config = RovakConfig::default_();
    config.server = ServerConfig{"http://127.0.0.1:1", "jugador", "secret"};
    ASSERT_TRUE(write_config(config, (dir / "config.toml").string()).ok());
    gui::RkGUI app;
    app.config_path = (dir / "config.toml").string();

    struct Case {
        int en_curs;
        bool fallida;
        bool conflicte;
        EstatIcona estat;
    };
    // The cases set the precedence: a run in progress hides both a failure and a conflict, a
    // failure hides a conflict, and a conflict shows only when neither applies.
    for (const Case c :
         {Case{0, false, false, EstatIcona::Sincronitzat}, Case{1, true, true, EstatIcona::Sincronitzant},
          Case{0, true, true, EstatIcona::Error}, Case{0, false, true, EstatIcona::Conflictes}}) {
        app.conflictes.assign(c.conflicte ? 1 : 0, Conflicte{});
        gui::ActivitatSync activitat;
        activitat.en_curs = c.en_curs;
        activitat.darrera_fallida = c.fallida;
        EXPECT_EQ(gui::estat_icona(app, activitat), c.estat) << gui::text_estat(c.estat);
    }
    // The last case left a conflict behind, which must not colour the checks that follow.
    app.conflictes.clear();

    int shown = 0;
    int close_requests = 0;
    // Stands for the real window's controls, so the test can count how often it is shown or asked
    // to close.
    const gui::ControlsFinestra controls{[&] { ++shown; }, [&] { ++close_requests; }};
    gui::apply_icon_action(app, AccioIcona::ObrirFinestra, controls);
    EXPECT_EQ(shown, 1);
    // Opening the window must not start a synchronisation as a side effect.
    EXPECT_FALSE(app.sincronitzant());

    gui::apply_icon_action(app, AccioIcona::SincronitzarTots, controls);
    // Looked at straight after the action, with no commands settled in between, so the run still
    // counts as in progress.
    EXPECT_TRUE(app.sincronitzant());
    // The activity passed in is a fresh one, so the state comes from the application's own run.
    EXPECT_EQ(gui::estat_icona(app, gui::ActivitatSync{}), EstatIcona::Sincronitzant);

    // "Surt" is "Tancar i sortir": the close goes ahead whatever the closing option says.
    app.config_tancar_aplicacio = gui::ConfigTancarAplicacio::BackgroundApp;
    gui::apply_icon_action(app, AccioIcona::Sortir, controls);
    EXPECT_EQ(close_requests, 1);
    // The flag is what carries the decision past the background mode set above, in which a plain
    // close request only hides the window.
    EXPECT_TRUE(app.forcar_tancament);
    // Still the one from the first action: leaving does not bring the window up.
    EXPECT_EQ(shown, 1);
}

}  // namespace
// While the window is hidden, a run that fails and a conflict that opens are told once each; a
// run that goes well, a failure already told and a conflict settled are not.
TEST(StatusIconLink, NotificationsOnlyForWhatThePlayerMustKnow) {
    using E = EstatIcona;
    // The state and the number of open conflicts before and after a change, with the summary
    // expected for it.
    struct Case {
        E abans, ara;
        std::size_t conflictes_abans, conflictes_ara;
        const char* resum;  // empty: no notification
    };
    // The state alone does not decide. Conflictes to Conflictes notifies when the count goes from
    // 1 to 2, because another conflict opened, while Error to Error stays quiet because that
    // failure was already told.
    const Case cases[] = {
        {E::Sincronitzant, E::Error, 0, 0, "Rovak: la sincronització ha fallat"},
        {E::Sincronitzat, E::Error, 0, 0, "Rovak: la sincronització ha fallat"},
        {E::Error, E::Error, 0, 0, ""},
        {E::Sincronitzant, E::Sincronitzat, 0, 0, ""},
        {E::Sincronitzant, E::Conflictes, 0, 1, "Rovak: hi ha un conflicte"},
        {E::Conflictes, E::Conflictes, 1, 2, "Rovak: hi ha un conflicte"},
        {E::Conflictes, E::Sincronitzat, 1, 0, ""},
        {E::Sincronitzat, E::Sincronitzant, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const auto notificacio =
            gui::notificacio_per_canvi(c.abans, c.ara, c.conflictes_abans, c.conflictes_ara);
        // No notification is read as an empty summary, so one comparison covers both outcomes.
        EXPECT_EQ(notificacio ? notificacio->resum : "", c.resum)
            << gui::text_estat(c.abans) << " -> " << gui::text_estat(c.ara) << ", " << c.conflictes_abans
            << " -> " << c.conflictes_ara;
        // The first letter is left out so that the text matches with either a capital or a small
        // one.
        if (notificacio) EXPECT_NE(notificacio->cos.find("bre Rovak"), std::string::npos) << notificacio->cos;
    }
}

}  // namespace rovak::test
