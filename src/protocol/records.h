#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rovak {

// A save's bytes, as they travel and as they are written.
using Contingut = std::vector<std::uint8_t>;

// The JSON records of the server protocol.
struct VideojocAPI {
    std::string id;
    std::string nom;
    bool operator==(const VideojocAPI&) const = default;
};

struct PartidaGuardadaAPI {
    std::string nom;
    std::string hash;
    bool operator==(const PartidaGuardadaAPI&) const = default;
};

struct PartidaGuardadaContingutAPI {
    std::string nom;
    Contingut contingut;
    bool operator==(const PartidaGuardadaContingutAPI&) const = default;
};

}  // namespace rovak
