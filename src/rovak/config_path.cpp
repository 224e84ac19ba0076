/*
 * Finds the folders for the configuration file and the local history, from the environment first
 * and the password database last, and saves a configuration to a given path or the default one.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "rovak/rovak.h"

namespace rovak {

Result<std::string> user_home_folder() {
    // An empty HOME counts as unset; any other value is taken as it stands, even a relative one.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A user without an entry gives 0 and a null `found`, so both are checked; `pw_dir` points
    // into `buffer`, hence the copy.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        return std::string(found->pw_dir);
    return make_error(tr("No s'han pogut obtenir els directoris"));
}

Result<std::filesystem::path> user_base_folder(const char* xdg_variable, const char* under_home) {
    // A relative value is invalid by the base-directory rules and is ignored.
    const char* xdg = std::getenv(xdg_variable);
    // With XDG_CONFIG_HOME=conf and HOME=/home/u, the configuration's base is /home/u/.config.
    if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
    RK_TRY_ASSIGN(std::string home, user_home_folder());
    return std::filesystem::path(home) / under_home;
}

Result<std::string> Rovak::get_config_path() {
    RK_TRY_ASSIGN(std::filesystem::path base, user_base_folder("XDG_CONFIG_HOME", ".config"));
    return (base / "rovak" / "config.toml").string();
}

Result<std::string> Rovak::get_history_path() {
    RK_TRY_ASSIGN(std::filesystem::path base, user_base_folder("XDG_DATA_HOME", ".local/share"));
    return (base / "rovak" / "history").string();
}

Result<void> Rovak::save_config(const RovakConfig& config, std::optional<std::string> path) {
    if (!path) {
        RK_TRY_ASSIGN(path, get_config_path());
    }
    return write_config(config, *path);
}

}  // namespace rovak
