#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovak {

// What a conflict's backup name says: "bck_" + a 23-digit local time stamp
// (%Y%m%d%H%M%S and nine digits of nanoseconds) + "_" + the save's name.
struct NomBackup {
    std::string stamp;    // the 23 digits
    std::string partida;  // the save the backup was made for
};

// The parts of a backup name, or nothing when `nom` is not one.
std::optional<NomBackup> llegir_nom_backup(std::string_view nom);

// What a backup name of the save `nom` holds after its stamp: `nom` itself, or, for a name
// whose backup name would pass the file system's 255 bytes, `nom` with bytes taken from its
// middle (marked by "~"), keeping its start and its end with the extension.
std::string nom_partida_a_backup(std::string_view nom);

// The save, among `noms`, whose backups are named with `partida` (as llegir_nom_backup reads
// it): `partida` itself when it is a save's whole name, or else the one save it is the shortened
// form of; nothing when none or more than one is.
std::optional<std::string> partida_del_backup(std::string_view partida, const std::vector<std::string>& noms);

// The stamp as "YYYY-MM-DD HH:MM:SS" (local time, as it was written).
std::string data_del_stamp(std::string_view stamp);

}  // namespace rovak
