#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/result.h"
#include "protocol/records.h"
#include "videojoc/partida_guardada.h"

namespace rovak {

class Videojoc;

// Told while a request moves a body: bytes sent or received so far, of the
// total (0 when the total is not known).
using TransferProgress = std::function<void(std::uint64_t fets, std::uint64_t total)>;

// What a write expects the server to hold under the save's name, so that a save another
// machine changed after this one listed it is never overwritten or deleted unseen. Sent as
// If-Match / If-None-Match; a server that ignores them takes the write as it stands.
struct Precondicio {
    enum class Tipus {
        Cap,     // no expectation
        Absent,  // the save must not exist
        Hash,    // the save must hold the content of `hash`
    };
    Tipus tipus = Tipus::Cap;
    std::string hash;

    static Precondicio absent() { return {Tipus::Absent, {}}; }
    static Precondicio amb_hash(std::string hash) { return {Tipus::Hash, std::move(hash)}; }
};

// One save of a batched upload, and what the server must hold for it to be written.
struct PujadaLot {
    const PartidaGuardada* partida = nullptr;
    Precondicio esperat;
};

// A downloaded save's content and its hash.
struct ContingutBaixat {
    Contingut contingut;
    std::string hash;
};

// Who the server's store is and how far it has come, as its answers last said.
struct EstatServidor {
    std::string identitat;
    long long revisio = 0;

    bool operator==(const EstatServidor&) const = default;
};

// The saved-games server as the rest of the program sees it. The engine, the client core and
// the window reach the server only through this port: `RkAPI` speaks it over HTTP, the engine's
// tests use an in-memory server.
//
// Every operation blocks until it is complete, and an object is used by one thread at a time.
// A failure is an Error whose message is worded for the user (what failed and what to try);
// nothing throws. Nothing is retried here: a caller that wants another attempt makes it.
class PartidesGuardadesAPI {
public:
    virtual ~PartidesGuardadesAPI() = default;

    // Whether the server answers with these credentials. Never fails: a server that cannot be
    // reached, or refuses the login, is false.
    virtual bool probar_connexio() = 0;
    // Whether the server, as its last answer said, keeps saves named by a path inside the game's
    // folder ("profile1/slot.sav"). Until it says so, only plain file names are sent or taken.
    virtual bool accepta_subcarpetes() const { return false; }
    // The names of the games the account holds, in the server's order.
    virtual Result<std::vector<std::string>> get_videojocs() = 0;
    // Deletes the game `id` and every save of it on the server. A game the server does not
    // hold is no failure.
    virtual Result<void> delete_videojoc(std::string id) = 0;
    // One record per save the server holds for the game: `videojoc` the game's name, `nom` the
    // save's, `hash` the server's hash, `path` the game's folder joined with the name.
    virtual Result<std::vector<PartidaGuardada>> get_partides_guardades(const Videojoc& videojoc) = 0;
    // Uploads the file at `partida.path` under `partida.nom`. Success, or the server's refusal
    // as the text to show; transport failures are errors. A write whose precondition no longer
    // holds fails with ErrorKind::PreconditionFailed, and nothing is written.
    virtual Result<UserOutcome> post_partida_guardada(const PartidaGuardada& partida,
                                                      const Precondicio& esperat = {}) = 0;
    // The save's content as the server stores it. A save the server no longer holds is an
    // error that says so.
    virtual Result<Contingut> get_partida_guardada(const PartidaGuardada& partida) = 0;
    // The same with the content's hash, which a transport may take while the bytes arrive.
    virtual Result<ContingutBaixat> get_partida_guardada_amb_hash(const PartidaGuardada& partida) {
        RK_TRY_ASSIGN(Contingut contingut, get_partida_guardada(partida));
        std::string hash = sha256_hex(std::span<const std::uint8_t>(contingut));
        return ContingutBaixat{std::move(contingut), std::move(hash)};
    }
    // The same written to `fd` (the file `desti`) as it arrives, so that a transport that can
    // never holds a large save whole; the hash of the bytes written. On failure what was written
    // is no save, and the caller drops it.
    virtual Result<std::string> get_partida_guardada_a(const PartidaGuardada& partida, int fd,
                                                       const std::string& desti) {
        RK_TRY_ASSIGN(ContingutBaixat baixat, get_partida_guardada_amb_hash(partida));
        RK_TRY_VOID(write_all(
            fd,
            std::string_view(reinterpret_cast<const char*>(baixat.contingut.data()), baixat.contingut.size()),
            desti));
        return std::move(baixat.hash);
    }
    // Deletes the save on the server. A save the server does not hold is no failure; one that
    // no longer matches `esperat` fails with ErrorKind::PreconditionFailed and stays.
    virtual Result<void> delete_partida_guardada(const PartidaGuardada& partida,
                                                 const Precondicio& esperat = {}) = 0;

    // Small saves in batches, for a server that takes them: one request and one commit for
    // many saves. Only a faster transport, never the only one: a batch that fails as a whole
    // stores or brings nothing, and the caller then sends what is left one save at a time,
    // which also tells why. A server that does not speak batches is not asked.
    //
    // Whether each save was stored, in order.
    virtual std::vector<bool> post_partides_guardades(const std::string& videojoc,
                                                      const std::vector<PujadaLot>& partides) {
        (void)videojoc;
        return std::vector<bool>(partides.size(), false);
    }
    // The contents of those of the listed saves `noms` that fit one answer, in the order asked.
    virtual std::vector<PartidaGuardadaContingutAPI> get_continguts(const std::string& videojoc,
                                                                    const std::vector<std::string>& noms) {
        (void)videojoc, (void)noms;
        return {};
    }

    // The store's identity and revision from the last answer that carried them (listings
    // and writes of rovak-server do), when the server sends them.
    virtual std::optional<EstatServidor> estat_servidor() const { return std::nullopt; }

    // Where to tell the progress of large transfers; an empty function tells
    // nothing. A server without transfers worth telling ignores it.
    virtual void set_transfer_progress(TransferProgress progress) { (void)progress; }

    // The server's history, which not every server keeps: nothing (rather than
    // an error) when it has none, and then only the local history is used.
    // Every former version of every save of the game, newest first.
    virtual Result<std::optional<std::vector<VersioAPI>>> get_versions(const std::string& videojoc) {
        (void)videojoc;
        return std::optional<std::vector<VersioAPI>>();
    }
    virtual Result<std::optional<Contingut>> get_contingut_versio(const std::string& videojoc,
                                                                  const std::string& nom, std::int64_t id) {
        (void)videojoc, (void)nom, (void)id;
        return std::optional<Contingut>();
    }
};

}  // namespace rovak
