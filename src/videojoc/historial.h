#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "videojoc/partida_guardada.h"

namespace rovak {

// How much of the past each game keeps; the oldest versions go first.
struct LimitsHistorial {
    static constexpr std::uint32_t VERSIONS_PER_DEFECTE = 20;
    static constexpr std::uint64_t MIB_PER_DEFECTE = 512;

    std::uint32_t versions_per_partida = VERSIONS_PER_DEFECTE;
    std::uint64_t mib_per_joc = MIB_PER_DEFECTE;

    bool operator==(const LimitsHistorial&) const = default;
};

// Why a version was kept: the operation that was about to replace or delete it.
namespace motiu {
inline constexpr std::string_view DESCARREGA = "descarrega";
inline constexpr std::string_view ELIMINACIO = "eliminacio";
inline constexpr std::string_view CONFLICTE = "conflicte";
inline constexpr std::string_view RESTAURACIO = "restauracio";
}  // namespace motiu

// One former content of a save, as the local history holds it.
struct VersioLocal {
    std::string nom;           // the save's file name
    std::string hash;          // content hash, also the name of the stored copy
    std::uint64_t mida = 0;    // bytes
    std::int64_t temps_s = 0;  // when it was kept, seconds since the epoch
    std::string motiu;

    bool operator==(const VersioLocal&) const = default;
};

// The local history: every content that a synchronisation or a restore was
// about to replace or delete, kept outside the game folders so that no scan
// ever takes it for a save. Per game, one folder holds the copies, named by
// their content hash (so equal contents are kept once), and an index of the
// versions of each save. Processes that share the folder take turns through
// an advisory lock per game.
class HistorialLocal {
public:
    HistorialLocal(std::string arrel, LimitsHistorial limits) : m_arrel(std::move(arrel)), m_limits(limits) {}

    const std::string& arrel() const { return m_arrel; }
    const LimitsHistorial& limits() const { return m_limits; }

    // Keeps what the file at `path` holds now as a version of the save `nom`
    // of `videojoc`, durably, and applies the limits. Nothing to do when the
    // file does not exist. On failure nothing may replace or delete the file.
    Result<void> guardar(const std::string& videojoc, const std::string& nom, const std::string& path,
                         std::string_view motiu);

    // Every version of every save of the game, newest first.
    Result<std::vector<VersioLocal>> versions(const std::string& videojoc) const;

    // The stored content with that hash, checked against it.
    Result<Contingut> contingut(const std::string& videojoc, const std::string& hash) const;
    // The same written to `fd` (the file `desti`) a piece at a time, whatever its size.
    Result<void> copiar_contingut(const std::string& videojoc, const std::string& hash, int fd,
                                  const std::string& desti) const;

    // The game's folder inside the history.
    std::string carpeta_joc(const std::string& videojoc) const;
    // The stored copy of the content with that hash (not read yet).
    Result<PartidaGuardada> copia_de(const std::string& videojoc, const std::string& hash) const;

private:
    // The index as this object last read or wrote it, with the identity of the file it
    // came from: a run that keeps hundreds of versions reads the index once, not once
    // per version, and reads it again whenever another process has replaced it.
    struct IndexLlegit {
        std::uint64_t dispositiu = 0;
        std::uint64_t inode = 0;
        std::int64_t mida = 0;
        std::int64_t modificat_ns = 0;
        std::int64_t canviat_ns = 0;
        std::vector<VersioLocal> versions;
    };

    Result<std::vector<VersioLocal>> index_actual(const std::string& carpeta);
    void recordar_index(const std::string& carpeta, std::vector<VersioLocal> versions);

    std::string m_arrel;
    LimitsHistorial m_limits;
    std::map<std::string, IndexLlegit> m_indexs;
    // Games whose copies folder this object has already swept of leftovers.
    std::set<std::string> m_escombrades;
};

}  // namespace rovak
