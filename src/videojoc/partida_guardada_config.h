#pragma once

#include <string>

namespace rovak {

// One save as it stood at the end of the last synchronisation: the engine keeps
// these to tell what changed since, and the configuration file stores them.
struct PartidaGuardadaConfig {
    std::string path;
    std::string hash;

    bool operator==(const PartidaGuardadaConfig&) const = default;
};

}  // namespace rovak
