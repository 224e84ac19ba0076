#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rovak {

class Rovak;

// One backup copy that a conflict left beside a save.
struct CopiaConflicte {
    std::string nom;   // the backup's file name, "bck_<stamp>_<save>"
    std::string data;  // when the conflict was resolved, from the stamp: "YYYY-MM-DD HH:MM:SS"
    std::uintmax_t mida = 0;
};

// An open conflict: a save of a game with backup copies beside it.
struct Conflicte {
    std::string joc;      // the game's name
    std::string carpeta;  // the game's folder
    std::string partida;  // the save's name
    // The save as it is now; absent when only backups are left.
    std::optional<std::uintmax_t> mida;
    std::string data;                    // its modification time, "YYYY-MM-DD HH:MM:SS"
    std::vector<CopiaConflicte> copies;  // oldest first
};

// How the player settles a conflict.
enum class Resolucio {
    KeepLocal,   // the save stays as it is; the backups go
    KeepServer,  // the newest backup (the server's side) becomes the save; the backups go
    KeepBoth,    // each backup gets a normal name, "<name> (<date>)<ext>", and stays a save
};

std::optional<Resolucio> llegir_resolucio(std::string_view text);

// The open conflicts of one game folder, saves in byte order.
Result<std::vector<Conflicte>> conflictes_de_carpeta(const std::string& joc, const std::string& carpeta);

// The open conflicts of every enabled game whose folder exists, in configuration order.
Result<std::vector<Conflicte>> conflictes_oberts(Rovak& rovak);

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
