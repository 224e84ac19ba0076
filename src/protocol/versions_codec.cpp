/*
 * Converts version records to a JSON array and back; on reading, parse, missing-member and type
 * errors leave as a failed Result.
 */
#include "protocol/versions_codec.h"

#include <nlohmann/json.hpp>

namespace rovak::codec {

std::string encode_versions(const std::vector<VersioAPI>& versions) {
    // ordered_json keeps insertion order; plain json would sort the members by name.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const VersioAPI& v : versions)
        out.push_back({{"id", v.id}, {"nom", v.nom}, {"hash", v.hash}, {"mida", v.mida}, {"creat", v.creat}});
    // Text that is not valid UTF-8 comes out with U+FFFD in place of the bad bytes; the default
    // handler would throw here.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<VersioAPI>> decode_versions(std::string_view json) {
    try {
        const auto parsed = nlohmann::json::parse(json);
        if (!parsed.is_array()) return make_error("L'historial del servidor no és una llista.");
        std::vector<VersioAPI> out;
        // One bad entry throws out of the loop, so no partial list is returned.
        for (const auto& v : parsed) {
            out.push_back(VersioAPI{v.at("id").get<std::int64_t>(), v.at("nom").get<std::string>(),
                                    v.at("hash").get<std::string>(), v.at("mida").get<std::uint64_t>(),
                                    v.at("creat").get<std::int64_t>()});
        }
        return out;
    } catch (const nlohmann::json::exception& e) {
        return make_error(std::string("L'historial del servidor no es pot llegir: ") + e.what());
    }
}

}  // namespace rovak::codec
