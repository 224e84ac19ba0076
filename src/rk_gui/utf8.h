#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace rovak::gui {

// Decodes one UTF-8 sequence at `pos`; invalid bytes give nullopt and advance by one.
inline std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    int length = 0;
    char32_t code_point = 0;
    if (byte < 0x80) {
        ++pos;
        return byte;
    } else if ((byte & 0xE0) == 0xC0) {
        length = 2;
        code_point = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
        code_point = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4;
        code_point = byte & 0x07;
    } else {
        ++pos;
        return std::nullopt;
    }
    if (pos + length > text.size()) {
        ++pos;
        return std::nullopt;
    }
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        code_point = (code_point << 6) | (next & 0x3F);
    }
    constexpr std::array<char32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
    if (code_point < smallest[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return code_point;
}

inline void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace rovak::gui
