#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "rk_gui/channel.h"

namespace rovak::gui {

// What the icon in the panel says about the synchronisation.
enum class EstatIcona {
    Sincronitzat,   // nothing under way, the last run went well
    Sincronitzant,  // a run is queued or under way
    Error,          // the last run failed
    Conflictes,     // an open conflict waits for the player
};

// What the icon's menu (or a click on the icon) asks of the window.
enum class AccioIcona {
    ObrirFinestra,     // "Obre Rovak", or a click on the icon
    SincronitzarTots,  // "Sincronitzar ara"
    Sortir,            // "Surt"
};

// The tooltip's text for `estat`, e.g. "Rovak: sincronitzat".
std::string_view text_estat(EstatIcona estat);

// The one state the icon shows when several hold: a run under way first (it may
// clear the rest), then a failed run, then the open conflicts.
EstatIcona estat_icona(bool sincronitzant, bool darrera_fallida, bool hi_ha_conflictes);

// The icon's themed name: the package's own "rovak" when an icon theme folder
// of the desktop holds it, otherwise a standard name every theme has.
std::string icon_name();

// How far the icon got on the desktop.
enum class PresenciaIcona {
    Connectant,    // the thread is still setting up
    Registrada,    // the panel's watcher took the icon
    SenseWatcher,  // on the bus, but no panel shows icons (yet: one that starts later gets it)
    SenseBus,      // no session bus (or it went away): nothing is shown and nothing else happens
};

// The window's icon in the desktop's panel: a status item on the session bus,
// with its menu. Its own thread serves the bus, so that nothing the panel does
// (or fails to do) ever holds up a frame; it never touches the window. What the
// user asks through the icon arrives on `accions`, after which `wake` is
// called (from the icon's thread) so that a window waiting for events, hidden
// or not, takes it.
class StatusIcon {
public:
    struct Settings {
        // The bus to appear on; absent means the session bus
        // (DBUS_SESSION_BUS_ADDRESS). Without one the icon stays away.
        std::optional<std::string> bus_address;
        // How long the thread waits on the bus before it looks at a new state. A
        // call from the panel is answered at once whatever it is; only a change of
        // state waits this long to show.
        std::chrono::milliseconds tick{250};
    };

    // Starts the icon's thread, which connects, takes its bus name and asks the
    // panel's watcher to show it. Never fails: without a bus or a watcher there
    // is no icon and one line on standard output says so. Null only when the
    // thread cannot be started.
    static std::unique_ptr<StatusIcon> start(Sender<AccioIcona> accions, std::function<void()> wake,
                                             Settings settings);
    static std::unique_ptr<StatusIcon> start(Sender<AccioIcona> accions, std::function<void()> wake) {
        return start(std::move(accions), std::move(wake), Settings{});
    }

    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;
    // Stops the thread and leaves the bus, which takes the icon off the panel.
    ~StatusIcon();

    // Shows `estat` from the thread's next look on; cheap, and a state equal to
    // the current one sends nothing. Any thread.
    void set_estat(EstatIcona estat);

    PresenciaIcona presencia() const { return m_presencia.load(); }
    // The bus name the icon owns ("org.kde.StatusNotifierItem-{pid}-1").
    const std::string& nom_bus() const { return m_nom_bus; }

    struct Servei;

private:
    StatusIcon(Sender<AccioIcona> accions, std::function<void()> wake, Settings settings);
    void run();

    Sender<AccioIcona> m_accions;
    std::function<void()> m_wake;
    Settings m_settings;
    std::string m_nom_bus;
    std::atomic<PresenciaIcona> m_presencia{PresenciaIcona::Connectant};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    EstatIcona m_estat_demanat = EstatIcona::Sincronitzat;
    std::thread m_thread;
};

}  // namespace rovak::gui
