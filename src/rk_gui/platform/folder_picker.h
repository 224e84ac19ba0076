#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rovak::gui {

// What a folder chooser that closed answered: the folder, or nothing when the
// user cancelled or no chooser could be shown.
using RespostaCarpeta = std::optional<std::string>;

// Which chooser is open.
enum class SelectorCarpeta {
    Cap,        // none
    Portal,     // the desktop portal's, answered on a thread of its own
    Gtk,        // GTK's, moved along by the frames
    Substitut,  // the one a test put in place (set_folder_picker)
};

// Opens the desktop's folder chooser without waiting for it: the desktop
// portal's when the session bus has one, otherwise GTK's, which then follows
// the window's light or dark look. False, and nothing opens, when a chooser is
// already open. Main thread, like every call here but set_folder_picker_wake's
// function.
bool open_folder_picker();

// Once a frame: moves a GTK chooser along, and hands over the answer of the
// chooser that closed, once. After an answer the pointer is ignored for a few
// frames, so that the clicks that closed the chooser do not press anything here.
std::optional<RespostaCarpeta> poll_folder_picker();

// Moves a GTK chooser along without taking its answer, for the frames of the
// screens that do not show the form which asked for it.
void pump_folder_picker();

SelectorCarpeta folder_picker_open();

// Closes the open chooser, if any, and drops its answer: the window goes away.
// Waits on the portal's thread until it sees the request to stop: a moment,
// or, while the portal has not yet taken the request, its few seconds at most.
void close_folder_picker();

// Called on the portal's thread once it has an answer, so that a window
// waiting for events takes it.
void set_folder_picker_wake(std::function<void()> wake);

// Replaces the chooser (tests without a display): it is called on opening and
// its answer is handed over by the next poll. An empty function restores the
// desktop's.
void set_folder_picker(std::function<std::optional<std::string>()> picker);

// The folder a "file://" URI names, its escapes decoded; nothing for another
// scheme, a remote host or a broken escape.
std::optional<std::string> path_from_file_uri(std::string_view uri);

}  // namespace rovak::gui
