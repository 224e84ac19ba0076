#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rovak::gui {

// Keys of the window's own entries in the store.
inline constexpr std::string_view STORAGE_KEY_APP = "app";
inline constexpr std::string_view STORAGE_KEY_WINDOW = "window";
inline constexpr std::string_view STORAGE_KEY_INTERFACE = "imgui";

// The toolkit's key-value store: texts under names, kept in one JSON file.
// The window reads it at start, changes it in memory, and writes the whole
// file every 30 seconds and at exit; the record of settings lives under "app".
class Storage {
public:
    // An empty store that will be written to `path`.
    explicit Storage(std::string path);

    // The store kept at `path`. A missing file gives an empty store; so does a
    // damaged one (it is replaced at the next flush), after a line on
    // standard error.
    static Storage load(std::string path);

    std::optional<std::string> get_string(std::string_view key) const;
    void set_string(std::string_view key, std::string value);

    // Writes the whole store so that a crash never leaves the file half-written;
    // creates its folder when needed.
    Result<void> flush() const;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::map<std::string, std::string, std::less<>> m_values;
};

// Where the store lives when the caller names no file: "app.json" in the
// "rovak" folder of the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share). Absent when neither can be found.
std::optional<std::string> default_storage_path();

}  // namespace rovak::gui
