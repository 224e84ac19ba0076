#pragma once

#include <functional>
#include <optional>
#include <string>

namespace rovak::gui {

// Opens the desktop's folder chooser, modal, and waits for it: the chosen
// folder, or nothing when the user cancels or no dialog can be shown.
// Afterwards the pointer is ignored for a few frames, so that clicks made on
// the window while the dialog was open do not press anything.
std::optional<std::string> pick_folder();

// Replaces the dialog (tests without a display); an empty function restores it.
void set_folder_picker(std::function<std::optional<std::string>()> picker);

}  // namespace rovak::gui
