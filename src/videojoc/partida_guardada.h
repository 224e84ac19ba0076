#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "protocol/records.h"

namespace rovak {

class Videojoc;

// Saves are created like any user file: 0666 less the umask.
inline constexpr unsigned SAVE_FILE_MODE = 0666;

// One saved-game file of a game, local or as listed by the server.
struct PartidaGuardada {
    std::string videojoc;
    std::string nom;
    std::string path;
    std::string hash;
    std::uint32_t modificat_ns = 0;

    // The record of the file at `path`; a missing file is no error (empty hash, 0 stamp).
    static Result<PartidaGuardada> new_(std::string path);
    PartidaGuardada with_videojoc(const Videojoc& joc) &&;
    static PartidaGuardada from_partida_guardada(const PartidaGuardada& other);

    // Lower-case hex SHA-256 of the file; an unreadable file hashes as empty content.
    static std::string hash_file(const std::string& path);

    Result<void> write_file_sync(const Contingut& contingut) const;
    Result<void> duplicar_fitxer(std::string nom_nou) const;
    Result<Contingut> llegir_contingut() const;
    Result<void> eliminar_fitxer() const;

    bool operator==(const PartidaGuardada&) const = default;
};

// The last component of a path, ignoring trailing separators and "." parts;
// empty when there is none (a root, or a path ending in "..").
std::string last_path_component(std::string_view path);

}  // namespace rovak
