/*
 * Moves small saves to and from the server in batches and keeps the outcome by save name, for a
 * caller that then settles saves one at a time. Uploads are grouped under a count and a byte
 * limit, and those the server confirms are recorded for pujada. Downloads are hashed against the
 * listing, then split: a save with no file at its path is written ahead through m_nous and placed
 * by posar, while the rest wait in memory for treure. A name in m_provades means only that the
 * save was offered, not that it was moved.
 */
#include "videojoc/lots.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/hash.h"

namespace rovak {

bool es_pujada(Accio accio) {
    return accio == Accio::PujarLocal || accio == Accio::PujarLocalModificat;
}

bool es_baixada(Accio accio) {
    return accio == Accio::DescarregarRemota || accio == Accio::DescarregarRemotModificat;
}

// The two vectors run in parallel: accions needs an entry for each index of pujades.
void Lots::pujar(const std::vector<PujadaLot>& pujades, const std::vector<Accio>& accions) {
    std::vector<PujadaLot> lot;
    std::vector<Accio> accions_lot;
    std::uint64_t bytes = 0;
    auto enviar = [&] {
        const std::vector<bool> desades = m_api.post_partides_guardades(m_videojoc, lot);
        // A reply shorter than the batch leaves the unanswered saves unrecorded, so pujada returns
        // nothing for them.
        for (std::size_t i = 0; i < lot.size() && i < desades.size(); ++i) {
            if (desades[i]) m_pujades[lot[i].partida->nom] = Pujada{accions_lot[i], lot[i].partida->hash};
        }
        lot.clear();
        accions_lot.clear();
        bytes = 0;
    };
    for (std::size_t i = 0; i < pujades.size(); ++i) {
        const PartidaGuardada& partida = *pujades[i].partida;
        m_provades.insert(partida.nom);
        struct stat st {};
        if (::stat(partida.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto mida = static_cast<std::uint64_t>(st.st_size);
        if (mida > MAX_MIDA_PARTIDA) continue;
        // The full batch goes out before this save joins it. Four saves of 256 KiB make exactly 1
        // MiB and still fit; a fifth triggers the send and starts the next batch.
        if (lot.size() == MAX_PARTIDES || bytes + mida > MAX_BYTES) enviar();
        lot.push_back(pujades[i]);
        accions_lot.push_back(accions[i]);
        bytes += mida;
    }
    if (!lot.empty()) enviar();
}

void Lots::descarregar(const std::vector<const PartidaGuardada*>& remotes) {
    std::vector<std::string> noms;
    std::map<std::string, const PartidaGuardada*> per_nom;
    for (const PartidaGuardada* remota : remotes) {
        m_provades.insert(remota->nom);
        noms.push_back(remota->nom);
        per_nom[remota->nom] = remota;
    }
    // With 600 names the slices are 0-256, 256-512 and 512-600.
    for (std::size_t from = 0; from < noms.size(); from += MAX_PARTIDES) {
        const auto to = std::min(noms.size(), from + MAX_PARTIDES);
        std::vector<std::string> lot(noms.begin() + static_cast<std::ptrdiff_t>(from),
                                     noms.begin() + static_cast<std::ptrdiff_t>(to));
        for (PartidaGuardadaContingutAPI& partida : m_api.get_continguts(m_videojoc, lot)) {
            auto remota = per_nom.find(partida.nom);
            if (remota == per_nom.end()) continue;
            std::string hash = sha256_hex(std::span<const std::uint8_t>(partida.contingut));
            // Content that is not what the listing promised is left for the save's own request.
            if (hash != remota->second->hash) continue;
            const std::string& path = remota->second->path;
            struct stat st {};
            // lstat sees a dangling link as present, so such a path takes the in-memory route.
            if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
                const std::string_view text(reinterpret_cast<const char*>(partida.contingut.data()),
                                            partida.contingut.size());
                const std::string folder = std::filesystem::path(path).parent_path().string();
                if (m_nous.add(partida.nom, folder, text, SAVE_FILE_MODE).ok()) {
                    m_hash_nous[partida.nom] = std::move(hash);
                    continue;
                }
            }
            m_baixades[partida.nom] = ContingutBaixat{std::move(partida.contingut), std::move(hash)};
        }
    }
    // On failure the files written ahead are gone, and their saves are fetched alone.
    if (!m_nous.flush().ok()) m_hash_nous.clear();
}

Result<std::optional<std::string>> Lots::posar(const PartidaGuardada& remota) {
    auto found = m_hash_nous.find(remota.nom);
    if (found == m_hash_nous.end()) return std::optional<std::string>();
    std::string hash = std::move(found->second);
    // Erased before the outcome is known, so a second call for the same save finds nothing.
    m_hash_nous.erase(found);
    if (hash != remota.hash) {
        m_nous.drop(remota.nom);
        return std::optional<std::string>();
    }
    RK_TRY_ASSIGN(bool posat, m_nous.put(remota.nom, remota.path));
    return posat ? std::optional<std::string>(std::move(hash)) : std::optional<std::string>();
}

std::optional<Lots::Pujada> Lots::pujada(const std::string& nom) const {
    auto it = m_pujades.find(nom);
    if (it == m_pujades.end()) return std::nullopt;
    return it->second;
}

std::optional<ContingutBaixat> Lots::treure(const PartidaGuardada& remota) {
    auto it = m_baixades.find(remota.nom);
    if (it == m_baixades.end()) return std::nullopt;
    std::optional<ContingutBaixat> out;
    if (it->second.hash == remota.hash) out = std::move(it->second);
    // Removed even when the hash differs: stale content is dropped and out stays empty.
    m_baixades.erase(it);
    return out;
}

}  // namespace rovak
