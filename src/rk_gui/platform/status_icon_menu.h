#pragma once

#include <functional>

#include <dbus/dbus.h>

#include "rk_gui/platform/status_icon.h"

namespace rovak::gui {

inline constexpr const char* MENU_PATH = "/MenuBar";

// Answers one call to the icon's menu, the object at MENU_PATH: its layout,
// its items' properties and their events. The three items ("Obre Rovak",
// "Sincronitzar ara", "Surt") never change; a click on one calls `post` with
// its action. Always handles the call (an unknown one gets an error reply),
// except for a message that is not a method call.
DBusHandlerResult answer_menu_call(DBusConnection* conn, DBusMessage* call,
                                   const std::function<void(AccioIcona)>& post);

}  // namespace rovak::gui
