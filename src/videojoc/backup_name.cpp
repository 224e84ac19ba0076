#include "videojoc/backup_name.h"

#include <algorithm>

namespace rovak {
namespace {

constexpr std::string_view PREFIX = "bck_";
constexpr std::size_t STAMP_DIGITS = 23;

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<NomBackup> llegir_nom_backup(std::string_view nom) {
    if (nom.size() <= PREFIX.size() + STAMP_DIGITS + 1 || !nom.starts_with(PREFIX)) return std::nullopt;
    const std::string_view stamp = nom.substr(PREFIX.size(), STAMP_DIGITS);
    if (!all_digits(stamp) || nom[PREFIX.size() + STAMP_DIGITS] != '_') return std::nullopt;
    return NomBackup{std::string(stamp), std::string(nom.substr(PREFIX.size() + STAMP_DIGITS + 1))};
}

std::string data_del_stamp(std::string_view stamp) {
    if (stamp.size() < 14) return std::string(stamp);
    std::string out;
    out.reserve(19);
    out.append(stamp.substr(0, 4)).append("-").append(stamp.substr(4, 2)).append("-");
    out.append(stamp.substr(6, 2)).append(" ").append(stamp.substr(8, 2)).append(":");
    out.append(stamp.substr(10, 2)).append(":").append(stamp.substr(12, 2));
    return out;
}

}  // namespace rovak
