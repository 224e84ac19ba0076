#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "videojoc/historial.h"

namespace rovak {

class Rovak;

// One backup copy that a conflict left beside a save.
struct CopiaConflicte {
    std::string nom;   // the backup's file name, "bck_<stamp>_<save>"
    std::string data;  // when the conflict was resolved, from the stamp: "YYYY-MM-DD HH:MM:SS"
    std::uintmax_t mida = 0;
    // The file's own modification time on this machine, as text and in nanoseconds.
    std::string modificat;
    std::int64_t modificat_ns = 0;
};

// Where the save's version of a conflict was written, as far as this machine can tell.
enum class OrigenConflicte {
    // Neither version can be told apart: the card names them the save and the backup copy.
    Desconegut,
    // The save holds this machine's version and the newest backup the other machine's.
    PartidaAquestaMaquina,
    // The newest backup holds this machine's version and the save the other machine's.
    CopiaAquestaMaquina,
};

// An open conflict: a save of a game with backup copies beside it.
struct Conflicte {
    std::string joc;      // the game's name
    std::string carpeta;  // the game's folder
    std::string partida;  // the save's name
    // The save as it is now; absent when only backups are left.
    std::optional<std::uintmax_t> mida;
    std::string data;                    // its modification time, "YYYY-MM-DD HH:MM:SS"
    std::int64_t modificat_ns = 0;       // the same in nanoseconds
    std::vector<CopiaConflicte> copies;  // oldest first
    OrigenConflicte origen = OrigenConflicte::Desconegut;
};

// How the player settles a conflict.
enum class Resolucio {
    KeepLocal,   // the save stays as it is; the backups go
    KeepServer,  // the newest backup (the server's side) becomes the save; the backups go
    KeepBoth,    // each backup gets a normal name, "<name> (<date>)<ext>", and stays a save
};

std::optional<Resolucio> llegir_resolucio(std::string_view text);

// The open conflicts of one game folder, saves in byte order. A backup whose name holds a
// shortened save name belongs to the save it was shortened from: one in the folder, or
// among `coneguts` (names of saves known to the game) when the save itself is gone.
Result<std::vector<Conflicte>> conflictes_de_carpeta(const std::string& joc, const std::string& carpeta,
                                                     const std::vector<std::string>& coneguts = {});

// The open conflicts of every enabled game whose folder exists, in configuration order, each
// with the origin of its two versions (see origen_conflicte).
Result<std::vector<Conflicte>> conflictes_oberts(Rovak& rovak);

// Which of the conflict's two versions, the save and its newest backup, this machine wrote,
// from what the machine itself keeps. A conflict is found on the machine that synchronises
// second: there its own version stays the save and the server's becomes the backup, and the
// save is then older than the backup's stamp. Every other machine receives both from the
// server, and the download replaces its own version of the save, which the local history
// keeps: when the history holds the backup's content as a former version of the save, the
// backup is this machine's. `versions` is the game's local history, `hash_copia` the newest
// backup's content hash. Anything else, a third machine for one, is Desconegut.
OrigenConflicte origen_conflicte(const Conflicte& conflicte, const std::vector<VersioLocal>& versions,
                                 const std::string& hash_copia);

// The file name keep-both gives a backup of `partida` made at `data`
// ("YYYY-MM-DD HH:MM:SS"): "slot.sav" -> "slot (2024-03-05 14.07.09).sav".
// The time is written with dots, which every file system of a game's
// machine accepts.
std::string nom_conservat(std::string_view partida, std::string_view data);

// What the user is told once a conflict of `partida` is settled.
std::string text_conflicte_resolt(const std::string& partida);

// Settles the conflict of save `partida` of the game `joc` under the sync
// lock, so no synchronisation sees it half done. Everything removed or
// replaced is first kept in the local history as a version of the save.
// The error is a system failure;
// the outcome carries the user-facing refusal (unknown game, no conflict).
Result<UserOutcome> resoldre_conflicte_obert(Rovak& rovak, const std::string& joc, const std::string& partida,
                                             Resolucio resolucio);

}  // namespace rovak
