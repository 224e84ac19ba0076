/*
 * Turns URL paths into names and decides which names are accepted. Decoding and checking are
 * separate steps: percent_decode lets through any byte, even an encoded "/" or NUL, so a decoded
 * name must still pass one of the is_valid functions, which all build on is_valid_nom.
 */
#include "rk_server/names.h"

#include <cstdint>

#include "base/utf8.h"

namespace rovak::server {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes an unsigned char because a UTF-8 byte such as 0xC3 is negative in a signed char and would
// pass for a control character.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out.push_back(segment[i]);
            continue;
        }
        // An escape needs three bytes: "a%4" has two left at i = 1 and is refused before anything
        // past the end is read.
        if (segment.size() - i < 3) return std::nullopt;
        int high = hex_value(segment[i + 1]);
        int low = hex_value(segment[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, which is "/".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<std::vector<std::string>> decode_segments(std::string_view path) {
    std::vector<std::string> out;
    // Empty pieces are kept: "a//b" gives "a", "", "b", and an empty path gives one empty segment.
    while (true) {
        auto slash = path.find('/');
        auto decoded = percent_decode(path.substr(0, slash));
        if (!decoded) return std::nullopt;
        out.push_back(std::move(*decoded));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool is_valid_nom(std::string_view nom) {
    if (nom.empty() || nom == "." || nom == ".." || nom.size() > max_nom_bytes) return false;
    if (nom.find('/') != std::string_view::npos || nom.find('\0') != std::string_view::npos) return false;
    return utf8_valid(nom);
}

bool is_valid_nom_partida(std::string_view nom, bool subcarpetes) {
    if (!subcarpetes) return is_valid_nom(nom);
    if (nom.empty() || nom.size() > max_nom_partida_bytes || !utf8_valid(nom)) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = nom.find('/', start);
        // A leading, doubled or trailing "/" leaves an empty part, which is_valid_nom refuses.
        if (!is_valid_nom(nom.substr(start, slash == std::string_view::npos ? slash : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool is_valid_account_name(std::string_view nom) {
    if (!is_valid_nom(nom) || nom.find(':') != std::string_view::npos) return false;
    for (char c : nom) {
        if (is_control(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (is_control(static_cast<unsigned char>(c))) c = '?';
    }
    return out;
}

}  // namespace rovak::server
