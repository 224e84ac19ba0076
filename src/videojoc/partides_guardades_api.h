#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "videojoc/partida_guardada.h"

namespace rovak {

class Videojoc;

// The saved-games server as the rest of the program sees it.
class PartidesGuardadesAPI {
public:
    virtual ~PartidesGuardadesAPI() = default;

    virtual bool probar_connexio() = 0;
    virtual Result<std::vector<std::string>> get_videojocs() = 0;
    virtual Result<void> delete_videojoc(std::string id) = 0;
    virtual Result<std::vector<PartidaGuardada>> get_partides_guardades(const Videojoc& videojoc) = 0;
    // Success, or the server's refusal as the text to show; transport failures are errors.
    virtual Result<UserOutcome> post_partida_guardada(const PartidaGuardada& partida) = 0;
    virtual Result<Contingut> get_partida_guardada(const PartidaGuardada& partida) = 0;
    virtual Result<void> delete_partida_guardada(const PartidaGuardada& partida) = 0;
};

}  // namespace rovak
