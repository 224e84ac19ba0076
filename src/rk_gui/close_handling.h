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
// is cleared, a full synchronisation is posted when asked for, and the window
// is marked as closing (`tancant`). A request while already closing changes nothing.
CloseDecision handle_close_request(RkGUI& app);

// Whether a closing window may go away now: nothing that writes the save
// folders or the configuration file is queued or running.
bool ready_to_close(const RkGUI& app);

}  // namespace rovak::gui
