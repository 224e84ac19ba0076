#pragma once

#include <functional>
#include <optional>

#include "base/result.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/storage.h"

namespace rovak::gui {

// What the window hands the frame driver for one frame, and what it learns back.
struct FrameContext {
    // The store, absent when the window found no place for it.
    Storage* storage = nullptr;
    // The window system asked the window to close since the last frame.
    bool close_requested = false;
    // Cancels nothing by itself: hides the window and forgets the close request.
    std::function<void()> hide_window;
    // Asks the window system to close the window ("Tancar i sortir").
    std::function<void()> request_close;
    // Forgets the close request and leaves the window as it is ("No tancar").
    std::function<void()> cancel_close;
    // Starts the activation listener with a way back to this window.
    std::function<Result<void>()> start_listener;

    // Set when the close went ahead: the window goes away after this frame.
    bool close_now = false;
    // Set when the program cannot go on (a thread that would not start).
    std::optional<Error> fatal;
};

// Takes every waiting message of the worker; the last one becomes the
// activity text. True when there was at least one.
bool drain_worker_messages(RkGUI& app);

// Whether the window should keep drawing although nothing happens: work the
// user sees is under way (its spinner turns), or the window waits to close.
bool wants_frames(const RkGUI& app);

// The per-frame driver, inside a toolkit frame: close handling, listener and
// worker start-up, worker messages, look, menu bar, then the current screen in
// a centred column.
void ui(RkGUI& app, FrameContext& frame);

}  // namespace rovak::gui
