#pragma once

#include "rk_gui/rk_gui.h"

namespace rovak::gui {

enum class CloseDecision {
    // The close is cancelled and the window hidden; the program keeps running.
    Hide,
    // The window goes away and the program ends.
    Close,
};

// What a close request of the window system does, given the window's state.
// In CloseApp mode, or after "Tancar i sortir", the close goes ahead: the flag
// is cleared and, when asked for, a full synchronisation runs first on this
// thread and its report becomes the activity text.
CloseDecision handle_close_request(RkGUI& app);

}  // namespace rovak::gui
