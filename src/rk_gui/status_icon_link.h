#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rk_gui/channel.h"
#include "rk_gui/platform/status_icon.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/sync_activity.h"

namespace rovak::gui {

// What the window does for its icon's actions: the same as its own controls.
struct ControlsFinestra {
    // Shows and raises the window, hidden or not (as a second `rovak -g` does).
    std::function<void()> show;
    // Asks the window system to close the window ("Tancar i sortir").
    std::function<void()> request_close;
};

// Runs one action of the icon as the window's own controls run it: show the
// window; "Sincronitzar ara" posts the full synchronisation; "Surt" is "Tancar i sortir".
void apply_icon_action(RkGUI& app, AccioIcona accio, const ControlsFinestra& controls);

// The state the icon shows for the window and the runs it knows of.
EstatIcona estat_icona(const RkGUI& app, const ActivitatSync& activitat);

// The window's side of its icon, on the main thread: takes the icon's actions
// at the start of a loop turn and tells the icon the state after it.
class EnllacIcona {
public:
    // `icon` may be null (no icon could be started): the actions' channel then stays empty.
    EnllacIcona(std::unique_ptr<StatusIcon> icon, Receiver<AccioIcona> accions)
        : m_icon(std::move(icon)), m_accions(std::move(accions)) {}

    // Runs every action waiting; true when there was one.
    bool apply_actions(RkGUI& app, const ControlsFinestra& controls);
    // Shows the window's state on the icon; cheap enough for every loop turn. While the window
    // is not on screen (`visible` false), a run that fails or a conflict that opens is also told
    // in a desktop notification, as `rovak --wrap` tells it, since nothing else would show it.
    void follow(const RkGUI& app, bool visible = true);
    // Whether an icon is on the bus (or on its way there), which a hidden window relies on.
    bool present() const;

private:
    std::unique_ptr<StatusIcon> m_icon;
    Receiver<AccioIcona> m_accions;
    // What the last turn showed, to notify changes only.
    EstatIcona m_estat_vist = EstatIcona::Sincronitzat;
    std::size_t m_conflictes_vistos = 0;
};

// The notification for a change of the icon's state while the window is hidden: nothing when
// the change is not worth one (a run that went well, a conflict settled).
struct Notificacio {
    std::string resum;
    std::string cos;
};
std::optional<Notificacio> notificacio_per_canvi(EstatIcona abans, EstatIcona ara,
                                                 std::size_t conflictes_abans, std::size_t conflictes_ara);

}  // namespace rovak::gui
