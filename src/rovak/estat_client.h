#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "videojoc/partides_guardades_api.h"

namespace rovak {

// What the client remembers between runs apart from the configuration. It is the client's
// own bookkeeping, not a setting: it lives in the user's state folder, is rewritten after every
// synchronisation, and a missing or damaged file only means starting without it.
struct EstatClient {
    // Per server URL: the store identity and revision its listings last reported.
    std::map<std::string, EstatServidor> servidors;
    // Per game folder, as configured: the file system (device number) it was on at the end of
    // its last synchronisation.
    std::map<std::string, unsigned long long> dispositius;
    // Per game folder, as configured: the absolute folder it named at its last synchronisation.
    // A relative folder is looked up from each run's working directory, so the same text can
    // name another folder from one run to the next.
    std::map<std::string, std::string> carpetes;
    // Per game folder, as configured, then per save name: the hash both sides held once a
    // transfer of a run that ended early had finished. The next run takes them as known; a
    // run that records the game's known saves in the configuration drops them.
    std::map<std::string, std::map<std::string, std::string>> acordades;

    bool operator==(const EstatClient&) const = default;
};

// $XDG_STATE_HOME/rovak when XDG_STATE_HOME is an absolute path, else ~/.local/state/rovak.
Result<std::string> default_state_dir();

inline constexpr const char* CLIENT_STATE_FILE = "state.json";

std::string client_state_to_json(const EstatClient& estat);
// Anything that does not read as a state file gives the empty state.
EstatClient client_state_from_json(std::string_view text);

// The state in `path`; empty when the file is missing, unreadable or damaged.
EstatClient load_client_state(const std::string& path);
// Replaces the file durably (0600), creating its folder when needed.
Result<void> save_client_state(const EstatClient& estat, const std::string& path);

}  // namespace rovak
