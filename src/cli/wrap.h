#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace rovak::cli {

struct WrapSettings {
    std::optional<std::string> config_path;
    // The longest the game waits for the synchronisation before play.
    std::chrono::milliseconds first_sync_wait{5'000};
    // How long the game's folder must be still after the game ends, and the
    // longest wait for that, before the second synchronisation.
    std::chrono::milliseconds quiet{2'000};
    std::chrono::milliseconds longest{30'000};
};

// `--wrap`: synchronises the game `joc`, runs `command` (the game), waits
// for its folder to settle, synchronises again, and returns the command's
// exit status. Rovak's own lines go to `err`: standard output is the game's.
//
// The game always starts, and never later than `first_sync_wait` after the
// first synchronisation began: that synchronisation runs in a child process
// that is stopped when it has not ended by then, so nothing writes in the
// folder once the game runs; a stopped run leaves nothing half done that the
// next one does not finish. A failed or stopped synchronisation, an open
// conflict, and a game that is not enabled (then nothing is synchronised)
// are said on `err` and in a desktop notification.
int wrap(const std::string& joc, const std::vector<std::string>& command, std::ostream& err,
         const WrapSettings& settings = {});

}  // namespace rovak::cli
