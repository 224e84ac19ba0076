#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rk_gui/record.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/storage.h"

namespace rovak::gui {

// The creation step of the window: start values, then the six saved settings
// when the store holds a readable record under "app". Starts no thread.
RkGUI create_rk_gui(const Storage* storage);

// The record under "app", when there is a readable one.
std::optional<SavedRecord> stored_record(const Storage* storage);

// `text` without blanks and line breaks at either end.
std::string trim_report(std::string_view text);

}  // namespace rovak::gui
