#pragma once

#include <cstdint>
#include <optional>

namespace rovak::gui {

// The freedesktop appearance setting "color-scheme" as the desktop portal
// reports it (0 no preference, 1 dark, 2 light); nothing when no session bus
// or no portal answers within `timeout_ms`.
std::optional<std::uint32_t> read_color_scheme(int timeout_ms);

}  // namespace rovak::gui
