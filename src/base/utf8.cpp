/*
 * Checks, repairs, decodes and encodes UTF-8. Validation and both repairs rest on
 * utf8_sequence_length(), which returns 0 for an ill-formed start; the repairs share one loop and
 * differ in what they write and how many bytes they skip. decode_utf8() makes its own checks, as
 * it builds the code point along the way.
 */
#include "base/utf8.h"

#include <array>

namespace rovak {

std::size_t utf8_sequence_length(std::string_view text) {
    // Past the end this reads as 0, which is no continuation byte, so a sequence cut short fails
    // without separate length checks.
    auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
    if (text.empty()) return 0;
    unsigned c = at(0);
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are left out: they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return cont(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // encode a surrogate.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        unsigned b1 = at(1);
        return b1 >= lo && b1 <= hi && cont(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        unsigned b1 = at(1);
        return b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    return 0;
}

bool utf8_valid(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence_length(text.substr(i));
        if (len == 0) return false;
        i += len;
    }
    return true;
}

namespace {

// How many bytes one U+FFFD replaces at an ill-formed sequence: the lead byte and
// the continuation bytes that could still have begun a well-formed sequence
// (Unicode's "maximal subpart" practice).
std::size_t maximal_subpart(std::string_view text) {
    auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    unsigned c = at(0);
    // The number of continuation bytes the lead byte calls for; `lo` and `hi` bound the first of
    // them alone.
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // For E2 82 followed by "a", 0x82 is accepted and "a" stops the count, so 2 bytes share one
    // replacement. For E0 80, 0x80 is below 0xA0 and the lead byte is replaced alone.
    std::size_t len = 1;
    if (at(1) < lo || at(1) > hi) return len;
    ++len;
    while (len <= need && (at(len) & 0xC0) == 0x80) ++len;
    return len;
}

// `text` with its well-formed sequences copied and every ill-formed stretch
// handed to `replace`, which writes what stands for it and says how many bytes it took.
template <typename Replace>
std::string rewrite_ill_formed(std::string_view text, Replace replace) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = utf8_sequence_length(text.substr(i));
        if (len == 0) {
            // `replace` must take at least one byte, or the loop would not advance.
            i += replace(text.substr(i), out);
        } else {
            out.append(text.data() + i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
    return rewrite_ill_formed(text, [](std::string_view rest, std::string& out) {
        out += "\xEF\xBF\xBD";
        return maximal_subpart(rest);
    });
}

std::string utf8_escaped(std::string_view text) {
    return rewrite_ill_formed(text, [](std::string_view rest, std::string& out) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        // Takes a single byte, so that each bad one stays visible: a lone E2 82 becomes \xE2\x82.
        const auto byte = static_cast<unsigned char>(rest[0]);
        out += "\\x";
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
        return std::size_t{1};
    });
}

// `pos` must be inside `text`, as the first byte is read unchecked. Success moves it past the
// sequence; failure moves it by one byte, so a caller's loop always advances and can pick up again
// at the next byte.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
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
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03 << 6 | 0x29, which is
        // 0xE9.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    // Indexed by length, the least value that needs that many bytes. C1 81 decodes to 0x41, below
    // 0x80, and is refused as overlong.
    constexpr std::array<char32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
    if (code_point < smallest[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return code_point;
}

// The leading byte carries the length and the top bits, the others six bits each: 0x20AC is
// written as E2 82 AC. The value is encoded as given, with no test for surrogates or an upper
// limit.
void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace rovak
