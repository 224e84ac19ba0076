#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rovak {

// What a conflict's backup name says: "bck_" + a 23-digit local time stamp
// (%Y%m%d%H%M%S and nine digits of nanoseconds) + "_" + the save's name.
struct NomBackup {
    std::string stamp;    // the 23 digits
    std::string partida;  // the save the backup was made for
};

// The parts of a backup name, or nothing when `nom` is not one.
std::optional<NomBackup> llegir_nom_backup(std::string_view nom);

// The stamp as "YYYY-MM-DD HH:MM:SS" (local time, as it was written).
std::string data_del_stamp(std::string_view stamp);

}  // namespace rovak
