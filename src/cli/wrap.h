#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace rovak::cli {

struct WrapSettings {
    std::optional<std::string> config_path;
    // How long the game's folder must be still after the game ends, and the
    // longest wait for that, before the second synchronisation.
    std::chrono::milliseconds quiet{2'000};
    std::chrono::milliseconds longest{30'000};
};

// `--wrap`: synchronises the game `joc`, runs `command` (the game), waits
// for its folder to settle, synchronises again, and returns the command's
// exit status. The game starts whatever the first synchronisation did; a
// failure or an open conflict is said on `err` and in a desktop
// notification. Rovak's own lines go to `err`: standard output is the game's.
int wrap(const std::string& joc, const std::vector<std::string>& command, std::ostream& err,
         const WrapSettings& settings = {});

}  // namespace rovak::cli
