#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/durable_file.h"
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
    // As new_, when the installed stat cache vouches for the file's hash, so that nothing is
    // read; nothing when the file would have to be read or cannot be stat'ed.
    static std::optional<PartidaGuardada> new_from_cache(const std::string& path);
    PartidaGuardada with_videojoc(const Videojoc& joc) &&;
    static PartidaGuardada from_partida_guardada(const PartidaGuardada& other);

    // Lower-case hex SHA-256 of the file; an unreadable file hashes as empty content.
    static std::string hash_file(const std::string& path);

    Result<void> write_file_sync(const Contingut& contingut) const;
    // Writes `contingut` in place of the existing file by exchanging the two names, so the
    // former file comes back under a temporary name for the caller to check (see
    // exchange_file_durably); empty, with nothing written, where that cannot be done.
    Result<std::optional<TempFile>> intercanviar_fitxer(const Contingut& contingut) const;
    // An empty file beside the save (or its link's target) to write its new content into as the
    // bytes come, then put in place by `posar` or `intercanviar`.
    Result<Replacement> preparar_substitut() const;
    // Puts a file from `preparar_substitut` in place of the save, durably.
    Result<void> posar(Replacement substitut) const;
    // Exchanges it with the existing save, as `intercanviar_fitxer` does; empty, with `substitut`
    // left for `posar`, where that cannot be done.
    Result<std::optional<TempFile>> intercanviar(Replacement& substitut) const;
    Result<void> duplicar_fitxer(std::string nom_nou) const;
    // The file's bytes written to `fd` as they are read, a piece at a time whatever the file's
    // size; the hash of what was written. Fails as `llegir_contingut` does.
    Result<std::string> copiar_en(int fd, const std::string& desti) const;
    // The hash of the file's bytes, read a piece at a time; fails as `llegir_contingut` does.
    Result<std::string> hash_llegit() const;
    // The file's bytes. A file whose size, modification or change time moved while it was read
    // is being written: that fails with ErrorKind::ChangedWhileRead, as the bytes may be torn.
    Result<Contingut> llegir_contingut() const;
    Result<void> eliminar_fitxer() const;
    // Moves the file to a temporary name in its folder (see move_aside).
    Result<TempFile> apartar_fitxer() const;

    bool operator==(const PartidaGuardada&) const = default;
};

// The last component of a path, ignoring trailing separators and "." parts;
// empty when there is none (a root, or a path ending in "..").
std::string last_path_component(std::string_view path);

}  // namespace rovak
