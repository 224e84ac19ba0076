#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "videojoc/partida_guardada.h"
#include "videojoc/partida_guardada_config.h"

namespace rovak {

class PartidesGuardadesAPI;

// One enabled game: its folder, what the folder and the server hold, and the
// saves as they stood at the end of the last synchronisation.
class Videojoc {
public:
    std::string nom;
    std::string path;
    std::vector<PartidaGuardada> partides_locals;
    std::vector<PartidaGuardada> partides_remotes;
    std::map<std::string, PartidaGuardadaConfig> partides_guardades;

    static Result<Videojoc> new_(std::string path);
    static Videojoc from(const Videojoc& other);
    Videojoc with_partides_guardades_list(const std::vector<PartidaGuardadaConfig>& list) &&;

    Result<void> load_partides_locals();
    Result<void> fetch_partides_remotes(PartidesGuardadesAPI& api);
    Result<void> actualitzar_partides_guardades();

    // One synchronisation run; returns the report, one line per save.
    Result<std::string> sync(PartidesGuardadesAPI& api, bool test);
    Result<void> resoldre_conflicte(const PartidaGuardada& local, const PartidaGuardada& remota,
                                    PartidesGuardadesAPI& api);

    std::vector<PartidaGuardadaConfig> partides_guardades_list() const;
};

}  // namespace rovak
