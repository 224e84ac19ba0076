#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "videojoc/partida_guardada.h"

namespace rovak {

// What a synchronisation does with one save. `decide` reads the rows top to
// bottom and takes the first that matches; L, R and K are the local, remote
// and known hashes, "-" an absent one (an absent K equals no hash at all):
//
//   row  local  remote  condition            action
//   1    yes    yes     L == R               PartidaOk
//   2    yes    yes     L == K               DescarregarRemotModificat
//   3    yes    yes     R == K               PujarLocalModificat
//   4    yes    yes     otherwise            Conflicte
//   5    yes    -       L == K               EliminarLocal
//   6    yes    -       otherwise            PujarLocal
//   7    -      yes     R == K               EliminarRemot
//   8    -      yes     otherwise            DescarregarRemota
enum class Accio {
    PartidaOk,                  // both sides hold the same content
    DescarregarRemotModificat,  // only the server's copy changed since the last run
    PujarLocalModificat,        // only the local copy changed since the last run
    Conflicte,                  // both changed, or never synchronised and different
    EliminarLocal,              // deleted on the server, local copy unchanged
    PujarLocal,                 // new locally
    EliminarRemot,              // deleted locally, server's copy unchanged
    DescarregarRemota,          // new on the server
};

// Picks the action for one save from its local record, the server's record
// and the hash it had at the end of the last run (null when absent; an absent
// known hash equals no hash, not even an empty one). Nothing when neither side
// holds the save.
std::optional<Accio> decide(const PartidaGuardada* local, const PartidaGuardada* remota,
                            const std::string* known);

// The report line of an action for the save `nom`, line break included.
std::string report_line(Accio accio, std::string_view nom);

// "bck_" + local time as %Y%m%d%H%M%S and nine digits of nanoseconds + "_" + `nom`. A name
// whose backup name would pass the file system's 255 bytes loses bytes from its middle
// (marked by "~"), keeping its start and its end with the extension. A save in a subfolder
// ("profile1/slot.sav") gets its backup in that subfolder ("profile1/bck_…_slot.sav").
std::string nom_backup(std::chrono::system_clock::time_point quan, std::string_view nom);

}  // namespace rovak
