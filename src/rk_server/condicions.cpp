/*
 * Turns the lines of the two conditional request headers into a Condicions. One parser serves
 * both, and a flag decides whether weak tags count.
 */
#include "rk_server/condicions.h"

#include <optional>

namespace rovak::server {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Nothing means that the header was absent, so there is no condition. A header whose tags were all
// dropped still gives a value, with no hashes: a condition that no hash meets.
std::optional<Condicions::Etiquetes> parse_etiquetes(const std::vector<std::string_view>& lines,
                                                     bool weak_matches) {
    if (lines.empty()) return std::nullopt;
    Condicions::Etiquetes out;
    for (std::string_view line : lines) {
        while (!line.empty()) {
            // Splits at commas without regard to quotes, which suits tags that are hashes. From
            // the line "a1", W/"b2" If-Match keeps a1 alone, and If-None-Match keeps a1 and b2.
            auto comma = line.find(',');
            std::string_view tag = trim(line.substr(0, comma));
            line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
            if (tag == "*") {
                out.qualsevol = true;
                continue;
            }
            bool weak = tag.starts_with("W/");
            if (weak) tag.remove_prefix(2);
            if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') continue;
            if (weak && !weak_matches) continue;
            out.hashes.emplace_back(tag.substr(1, tag.size() - 2));
        }
    }
    return out;
}

}  // namespace

Condicions parse_condicions(const std::vector<std::string_view>& if_match,
                            const std::vector<std::string_view>& if_none_match) {
    Condicions out;
    out.si_coincideix = parse_etiquetes(if_match, false);
    out.si_no_coincideix = parse_etiquetes(if_none_match, true);
    return out;
}

}  // namespace rovak::server
