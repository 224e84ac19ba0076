#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rovak {

// Where a former version of a save is kept.
enum class OnEsDesa { Local, Servidor };

// One former version of a save, from the local history or the server's.
struct VersioPartida {
    std::string nom;
    std::string hash;
    std::uint64_t mida = 0;
    std::int64_t temps_s = 0;  // when it was kept, seconds since the epoch
    OnEsDesa on = OnEsDesa::Local;
    std::int64_t id_servidor = 0;  // the server's id of it, for a version kept there

    // The short name the user gives to restore it: the start of its content
    // hash, so the same content has the same name wherever it is kept.
    std::string id() const { return hash.substr(0, ID_LEN); }

    static constexpr std::size_t ID_LEN = 12;
    bool operator==(const VersioPartida&) const = default;
};

// What a restore did: the refusal to show, or the version put back.
struct Restauracio {
    std::optional<std::string> refus;
    std::optional<VersioPartida> versio;
};

// "2026-12-15 09:30:12" in local time.
std::string data_i_hora(std::int64_t temps_s);

// "local" or "servidor".
const char* text_on(OnEsDesa on);

// The versions of a game grouped by save, saves in byte order, newest first
// within each: one "* {save}:" line, then one line per version with its id,
// date and time, size and where it is kept.
std::string format_versions(const std::vector<VersioPartida>& versions);

}  // namespace rovak
