#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rovak {

// Length of the well-formed UTF-8 sequence at the start of `text` (no overlong
// forms, surrogates or values past U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text);

bool utf8_valid(std::string_view text);

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace rovak
