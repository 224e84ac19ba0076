/*
 * Writes and reads the texts of the batch requests and answers, which are either bodies of one
 * record per line or small JSON arrays of outcomes and names. Lines are appended to a string the
 * caller owns, and split again on "\n" when read. An upload batch keeps a result for each line, so
 * one bad line leaves the others usable, while a download batch gives up as a whole at its first
 * bad line. JSON exceptions raised while reading arrays come back as errors.
 */
#include "protocol/lot_codec.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "protocol/json_codec.h"

namespace rovak::codec {
namespace {

// The lines of `body`, each without its "\n"; a last line without one counts too.
template <typename Take>
void for_each_line(std::string_view body, Take&& take) {
    // "a\nb" gives "a" and "b", "a\n" gives only "a", and "a\n\n" gives "a" and an empty line. An
    // empty body makes no call.
    while (!body.empty()) {
        const auto end = body.find('\n');
        take(body.substr(0, end));
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
}

bool is_hex_hash(std::string_view text) {
    // A line that starts with its space has an empty condition: it is refused as unknown instead
    // of passing for a hash.
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<LiniaLot> decode_linia(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return make_error("la línia no té condició");
    const std::string_view condicio = line.substr(0, space);
    // Starts as Cap, which is what "-" stands for, so that condition only has to get past the last
    // test.
    LiniaLot out;
    if (condicio == "!") {
        out.condicio = LiniaLot::Condicio::Absent;
    } else if (is_hex_hash(condicio)) {
        out.condicio = LiniaLot::Condicio::Hash;
        out.hash = condicio;
    } else if (condicio != "-") {
        return make_error("condició desconeguda");
    }
    RK_TRY_ASSIGN(out.partida, decode_partida_contingut(line.substr(space + 1)));
    return out;
}

}  // namespace

void encode_linia_lot(LiniaLot::Condicio condicio, std::string_view hash, std::string_view nom,
                      std::span<const std::uint8_t> contingut, std::string& out) {
    switch (condicio) {
        case LiniaLot::Condicio::Cap:
            out += '-';
            break;
        case LiniaLot::Condicio::Absent:
            out += '!';
            break;
        case LiniaLot::Condicio::Hash:
            out += hash;
            break;
    }
    out += ' ';
    encode_linia_contingut(nom, contingut, out);
}

std::vector<Result<LiniaLot>> decode_lot(std::string_view body) {
    std::vector<Result<LiniaLot>> out;
    for_each_line(body, [&](std::string_view line) { out.push_back(decode_linia(line)); });
    return out;
}

std::string encode_resultats_lot(const std::vector<ResultatLot>& resultats) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ResultatLot& r : resultats) {
        nlohmann::ordered_json entry = {{"nom", r.nom}, {"estat", r.estat}};
        if (!r.hash.empty()) entry["hash"] = r.hash;
        if (!r.missatge.empty()) entry["missatge"] = r.missatge;
        out.push_back(std::move(entry));
    }
    // By default dump() throws on text that is not valid UTF-8; with replace, such bytes become
    // U+FFFD and the outcomes still go out.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<ResultatLot>> decode_resultats_lot(std::string_view json) {
    try {
        const auto parsed = nlohmann::json::parse(json);
        if (!parsed.is_array()) return make_error("la resposta del lot no és una llista");
        std::vector<ResultatLot> out;
        for (const auto& r : parsed) {
            // at() throws when a member is missing, which the catch turns into an error. The
            // encoder leaves out an empty hash or missatge, so those two default to empty.
            out.push_back(ResultatLot{r.at("nom").get<std::string>(), r.at("estat").get<int>(),
                                      r.value("hash", std::string()), r.value("missatge", std::string())});
        }
        return out;
    } catch (const nlohmann::json::exception& e) {
        return make_error(std::string("la resposta del lot no es pot llegir: ") + e.what());
    }
}

std::string encode_noms(std::span<const std::string> noms) {
    std::string out = "[";
    for (const std::string& nom : noms) {
        // Anything longer than the "[" means a name is already there.
        if (out.size() > 1) out += ',';
        encode_string(nom, out);
    }
    out += ']';
    return out;
}

Result<std::vector<std::string>> decode_noms(std::string_view json) {
    try {
        const auto parsed = nlohmann::json::parse(json);
        if (!parsed.is_array()) return make_error("els noms no són una llista");
        return parsed.get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception& e) {
        return make_error(std::string("els noms no es poden llegir: ") + e.what());
    }
}

void encode_linia_contingut(std::string_view nom, std::span<const std::uint8_t> contingut, std::string& out) {
    out += "{\"nom\":";
    encode_string(nom, out);
    out += ",\"contingut\":";
    encode_contingut(contingut, out);
    out += "}\n";
}

Result<std::vector<PartidaGuardadaContingutAPI>> decode_continguts(std::string_view body) {
    std::vector<PartidaGuardadaContingutAPI> out;
    std::optional<Error> error;
    for_each_line(body, [&](std::string_view line) {
        // for_each_line cannot be stopped early, so the lines after the first bad one are passed
        // over undecoded.
        if (error) return;
        auto partida = decode_partida_contingut(line);
        if (partida.ok()) {
            out.push_back(std::move(*partida));
        } else {
            error = partida.take_error();
        }
    });
    if (error) return *error;
    return out;
}

}  // namespace rovak::codec
