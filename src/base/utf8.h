#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovak {

// Length of the well-formed UTF-8 sequence at the start of `text` (no overlong
// forms, surrogates or values past U+10FFFF), or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text);

bool utf8_valid(std::string_view text);

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` for a message: every byte that starts no well-formed sequence is
// written as \xHH, so a name that is not UTF-8 can be shown and told apart.
std::string utf8_escaped(std::string_view text);

// Decodes one UTF-8 sequence at `pos`; invalid bytes give nullopt and advance by one.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void append_utf8(std::uint32_t cp, std::string& out);

}  // namespace rovak
