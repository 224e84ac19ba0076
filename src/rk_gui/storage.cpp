/*
 * Keeps text entries in memory and moves them to and from one JSON file. load fills the map,
 * get_string and set_string touch only memory, and flush writes the whole map back, so changes
 * last only once flushed. load prints a failure and still returns a usable store, while flush
 * returns its error to the caller.
 */
#include "rk_gui/storage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "rk_gui/progress.h"

namespace rovak::gui {

namespace {

constexpr const char* STORAGE_FOLDER = "rovak";
constexpr const char* STORAGE_FILE = "app.json";

// An empty variable counts as unset, so a caller may look at the first character of the result
// without checking its length.
std::optional<std::string> non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

Storage::Storage(std::string path) : m_path(std::move(path)) {}

Storage Storage::load(std::string path) {
    Storage storage(std::move(path));
    std::ifstream in(storage.m_path, std::ios::binary);
    if (!in) {
        // A file that does not exist yet is expected and stays silent; other causes, such as a
        // denied permission, are printed.
        if (errno != ENOENT) {
            print_error_line("No es pot llegir " + storage.m_path + ": " + std::strerror(errno));
        }
        return storage;
    }
    std::ostringstream text;
    text << in.rdbuf();
    try {
        const auto json = nlohmann::json::parse(text.str());
        // Valid JSON of another shape, such as [1], ends in the same catch as a syntax error.
        if (!json.is_object()) throw std::runtime_error("no és un objecte");
        for (const auto& [key, value] : json.items()) {
            // Entries of another kind are dropped rather than failing the whole store.
            if (value.is_string()) storage.m_values[key] = value.get<std::string>();
        }
    } catch (const std::exception& e) {
        print_error_line("No es pot llegir " + storage.m_path + ": " + e.what());
        // Drops entries copied before the exception, so a failed load never leaves a partial
        // store.
        storage.m_values.clear();
    }
    return storage;
}

std::optional<std::string> Storage::get_string(std::string_view key) const {
    // The map's std::less<> lets find take the string_view without building a string.
    const auto found = m_values.find(key);
    if (found == m_values.end()) return std::nullopt;
    return found->second;
}

void Storage::set_string(std::string_view key, std::string value) {
    m_values.insert_or_assign(std::string(key), std::move(value));
}

Result<void> Storage::flush() const {
    std::string text;
    try {
        nlohmann::json json = nlohmann::json::object();
        for (const auto& [key, value] : m_values) json[key] = value;
        // Invalid UTF-8 (a name typed into a field, say) is replaced rather than failing the save.
        text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (const std::exception& e) {
        return make_error(std::string("No es poden codificar les opcions: ") + e.what());
    }
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    // A bare name such as app.json has no parent, so there is no folder to create.
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return make_error("No es pot crear " + folder.string() + ": " + error.message());
    }
    return write_file_durably(m_path, text, 0600);
}

// With XDG_DATA_HOME=/data this gives /data/rovak/app.json; with it unset and HOME=/home/u,
// /home/u/.local/share/rovak/app.json.
std::optional<std::string> default_storage_path() {
    std::filesystem::path base;
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    if (auto data_home = non_empty_env("XDG_DATA_HOME"); data_home && data_home->front() == '/') {
        base = *data_home;
    } else if (auto home = non_empty_env("HOME")) {
        base = std::filesystem::path(*home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return (base / STORAGE_FOLDER / STORAGE_FILE).string();
}

}  // namespace rovak::gui
