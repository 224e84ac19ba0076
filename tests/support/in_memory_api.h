#pragma once

#include <map>
#include <string>
#include <vector>

#include "videojoc/partides_guardades_api.h"

namespace rovak::test {

// A saved-games server held in memory: game name -> (save name -> content).
// Tests read and change `jocs` directly; every request is logged.
class InMemoryAPI : public PartidesGuardadesAPI {
public:
    enum class Peticio {
        ProbarConnexio,
        GetVideojocs,
        DeleteVideojoc,
        GetPartidesGuardades,
        PostPartidaGuardada,
        GetPartidaGuardada,
        DeletePartidaGuardada,
    };
    struct Registre {
        Peticio peticio;
        std::string nom;  // the save's name, or the game's for game requests
    };

    using Partides = std::map<std::string, std::string>;
    std::map<std::string, Partides> jocs;
    std::vector<Registre> peticions;
    bool connectat = true;

    // Uploads of a save with this name are refused with `text`; an empty text accepts them again.
    void refuse_upload(std::string nom, std::string text);
    // Downloads of a save with this name fail with `text`, as a lost connection would.
    void fail_download(std::string nom, std::string text);
    // The listing reports `hash` for this save instead of the hash of its content.
    void report_hash(std::string joc, std::string nom, std::string hash);

    int count(Peticio peticio) const;
    // True when no request but listings was sent.
    bool only_listings() const;

    bool probar_connexio() override;
    Result<std::vector<std::string>> get_videojocs() override;
    Result<void> delete_videojoc(std::string id) override;
    Result<std::vector<PartidaGuardada>> get_partides_guardades(const Videojoc& videojoc) override;
    Result<UserOutcome> post_partida_guardada(const PartidaGuardada& partida,
                                              const Precondicio& esperat = {}) override;
    Result<Contingut> get_partida_guardada(const PartidaGuardada& partida) override;
    Result<void> delete_partida_guardada(const PartidaGuardada& partida,
                                         const Precondicio& esperat = {}) override;

private:
    Result<void> check(const PartidaGuardada& partida, const Precondicio& esperat) const;

    std::map<std::string, std::string> m_refusals;
    std::map<std::string, std::string> m_download_failures;
    std::map<std::pair<std::string, std::string>, std::string> m_reported_hashes;
};

}  // namespace rovak::test
