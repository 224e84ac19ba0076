/*
 * Converts the client's remembered state to JSON and back, and keeps it in a file. Saving
 * serialises the whole state and hands it to write_file_durably; loading reads the file and passes
 * its text to the parser. The two conversions must agree on keys and value types, because the
 * reader silently skips whatever has another type. Failures to save are returned as errors, while
 * a file that cannot be opened or parsed loads as an empty state.
 */
#include "rovak/estat_client.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/durable_file.h"
#include "base/text.h"
#include "rovak/config.h"

namespace rovak {

Result<std::string> default_state_dir() {
    RK_TRY_ASSIGN(std::filesystem::path base, user_base_folder("XDG_STATE_HOME", ".local/state"));
    return (base / "rovak").string();
}

std::string client_state_to_json(const EstatClient& estat) {
    // Each section starts as an explicit object: a default json value is null, and an empty map
    // would then be written as null.
    nlohmann::json servidors = nlohmann::json::object();
    // nlohmann turns a braced list of pairs that each begin with a string into an object, here one
    // with two keys.
    for (const auto& [url, servidor] : estat.servidors)
        servidors[url] = {{"identitat", servidor.identitat}, {"revisio", servidor.revisio}};
    nlohmann::json dispositius = nlohmann::json::object();
    for (const auto& [path, dispositiu] : estat.dispositius) dispositius[path] = dispositiu;
    nlohmann::json carpetes = nlohmann::json::object();
    for (const auto& [path, carpeta] : estat.carpetes) carpetes[path] = carpeta;
    nlohmann::json acordades = nlohmann::json::object();
    for (const auto& [path, partides] : estat.acordades) {
        // A game without hashes is left out, so an empty inner map does not survive a save and a
        // load.
        if (partides.empty()) continue;
        nlohmann::json hashes = nlohmann::json::object();
        for (const auto& [nom, hash] : partides) hashes[nom] = hash;
        acordades[path] = hashes;
    }
    nlohmann::json root = {{"servidors", servidors},
                           {"dispositius", dispositius},
                           {"carpetes", carpetes},
                           {"acordades", acordades}};
    // Names that are not UTF-8 are written with U+FFFD rather than failing the whole file.
    return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

EstatClient client_state_from_json(std::string_view text) {
    EstatClient estat;
    // With exceptions off, malformed or empty text gives a discarded value, which is not an object
    // and so ends at the next check.
    auto root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return estat;
    // Each section is checked separately, so one that is missing or of the wrong type costs only
    // its own entries.
    if (auto servidors = root.find("servidors"); servidors != root.end() && servidors->is_object()) {
        for (const auto& [url, valor] : servidors->items()) {
            if (!valor.is_object()) continue;
            auto identitat = valor.find("identitat");
            auto revisio = valor.find("revisio");
            // The end checks must come before the iterators are read. A server needs both values:
            // one with an identity but a revision of 1.5 is skipped whole.
            if (identitat == valor.end() || !identitat->is_string() || revisio == valor.end() ||
                !revisio->is_number_integer())
                continue;
            estat.servidors[url] = EstatServidor{identitat->get<std::string>(), revisio->get<long long>()};
        }
    }
    if (auto dispositius = root.find("dispositius"); dispositius != root.end() && dispositius->is_object()) {
        for (const auto& [path, valor] : dispositius->items()) {
            // The parser marks non-negative integers as unsigned, so 2049 is kept while -1 or
            // "2049" is skipped.
            if (valor.is_number_unsigned()) estat.dispositius[path] = valor.get<unsigned long long>();
        }
    }
    if (auto carpetes = root.find("carpetes"); carpetes != root.end() && carpetes->is_object()) {
        for (const auto& [path, valor] : carpetes->items()) {
            if (valor.is_string()) estat.carpetes[path] = valor.get<std::string>();
        }
    }
    if (auto acordades = root.find("acordades"); acordades != root.end() && acordades->is_object()) {
        for (const auto& [path, partides] : acordades->items()) {
            if (!partides.is_object()) continue;
            for (const auto& [nom, hash] : partides.items()) {
                // Indexing creates the game's map only at its first string hash, so a game with
                // none adds no empty entry.
                if (hash.is_string()) estat.acordades[path][nom] = hash.get<std::string>();
            }
        }
    }
    return estat;
}

EstatClient load_client_state(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return {};
    return client_state_from_json(text.str());
}

Result<void> save_client_state(const EstatClient& estat, const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, which create_directories could not create.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        // The error code decides, not the return value, which is also false when the folder
        // already exists.
        if (ec)
            return make_error(
                fill(tr("No s'ha pogut crear la carpeta {}: {}"), {parent.string(), ec.message()}));
    }
    // Nothing is merged with the file's previous content: an entry missing from estat is gone
    // afterwards, so callers must pass the full state.
    auto written = write_file_durably(path, client_state_to_json(estat), 0600, /*force_mode=*/true);
    if (!written)
        return make_error(fill(tr("No s'ha pogut desar l'estat del client: {}"), {written.error().message}));
    return {};
}

}  // namespace rovak
