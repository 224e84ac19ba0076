#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "rovak/rovak.h"

namespace rovak {

Result<std::string> user_home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return std::string(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        return std::string(found->pw_dir);
    return make_error("No s'han pogut obtenir els directoris");
}

Result<std::string> Rovak::get_config_path() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        RK_TRY_ASSIGN(std::string home, user_home_folder());
        base = std::filesystem::path(home) / ".config";
    }
    return (base / "rovak" / "config.toml").string();
}

Result<std::string> Rovak::get_history_path() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        auto home = home_folder();
        if (!home) return make_error("No s'han pogut obtenir els directoris");
        base = std::filesystem::path(*home) / ".local" / "share";
    }
    return (base / "rovak" / "history").string();
}

Result<void> Rovak::save_config(const RovakConfig& config, std::optional<std::string> path) {
    if (!path) {
        RK_TRY_ASSIGN(path, get_config_path());
    }
    return write_config(config, *path);
}

}  // namespace rovak
