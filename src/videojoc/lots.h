#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/durable_file.h"
#include "protocol/records.h"
#include "videojoc/decisio.h"
#include "videojoc/partides_guardades_api.h"

namespace rovak {

// The small saves of one run, moved many to a request where the server takes batches: a
// request and a commit each cost far more than a few KiB of save. It is only a transport.
// Every save is still decided, preserved, checked and written one at a time by the run; a
// save that no batch took is sent or fetched alone, as before.
class Lots {
public:
    // A save this size or smaller goes in batches.
    static constexpr std::uint64_t MAX_MIDA_PARTIDA = std::uint64_t{256} << 10;
    // A batch holds at most this many saves, and, uploading, this many bytes of them.
    static constexpr std::size_t MAX_PARTIDES = 256;
    static constexpr std::uint64_t MAX_BYTES = std::uint64_t{1} << 20;

    Lots(PartidesGuardadesAPI& api, std::string videojoc) : m_api(api), m_videojoc(std::move(videojoc)) {}

    // Whether the save was already offered to a batch, whatever came of it.
    bool provada(const std::string& nom) const { return m_provades.contains(nom); }
    // Offers these to batches, which take the small ones: uploads with what the server must
    // hold, downloads as listed.
    void pujar(const std::vector<PujadaLot>& pujades, const std::vector<Accio>& accions);
    void descarregar(const std::vector<const PartidaGuardada*>& remotes);

    // A save a batch stored: the action that was, and the hash the run agrees on.
    struct Pujada {
        Accio accio;
        std::string hash;
    };
    std::optional<Pujada> pujada(const std::string& nom) const;

    // The content a batch brought for `remota`, with its hash, when it is what `remota` lists
    // now (the listing may have changed since); taken out, so it is held no longer.
    std::optional<ContingutBaixat> treure(const PartidaGuardada& remota);

    // A save that did not exist here when its batch came was written ahead, with the others
    // of its batch, to a temporary file flushed once for all of them. Puts it in place as
    // `remota`, when it is what `remota` lists now and no file has appeared there since: the
    // hash then agreed on; nothing otherwise, and the save is then to be fetched alone.
    Result<std::optional<std::string>> posar(const PartidaGuardada& remota);

private:
    PartidesGuardadesAPI& m_api;
    std::string m_videojoc;
    std::set<std::string> m_provades;
    std::map<std::string, Pujada> m_pujades;
    std::map<std::string, ContingutBaixat> m_baixades;
    PrewrittenFiles m_nous;
    std::map<std::string, std::string> m_hash_nous;
};

// Whether the action uploads or downloads the save as it stands, which batches can carry.
bool es_pujada(Accio accio);
bool es_baixada(Accio accio);

}  // namespace rovak
