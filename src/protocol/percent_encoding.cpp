/*
 * Encodes a path segment byte by byte, copying the unreserved characters and writing each other
 * byte as three characters; an empty segment stays empty.
 */
#include "protocol/percent_encoding.h"

namespace rovak::codec {
namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view segment) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        // A plain char may be negative, and the shift would then index HEX wrongly. As unsigned,
        // the byte 0xE9 gives "%E9".
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

}  // namespace rovak::codec
