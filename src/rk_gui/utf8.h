/*
 * Offers the base UTF-8 helpers in this namespace, append_utf8 taking the output first.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace rovak::gui {

using rovak::decode_utf8;

inline void append_utf8(std::string& out, char32_t code_point) {
    rovak::append_utf8(code_point, out);
}

}  // namespace rovak::gui
