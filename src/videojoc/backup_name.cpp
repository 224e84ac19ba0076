#include "videojoc/backup_name.h"

#include <algorithm>

namespace rovak {
namespace {

constexpr std::string_view PREFIX = "bck_";
constexpr std::size_t STAMP_DIGITS = 23;
// The longest file name that Linux file systems take, in bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;
// What stands for the bytes taken out of the middle of a name too long for its backup.
constexpr std::string_view CUT_MARK = "~";

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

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

std::string nom_partida_a_backup(std::string_view nom) {
    const std::size_t limit = NAME_MAX_BYTES - PREFIX.size() - STAMP_DIGITS - 1;
    if (nom.size() <= limit) return std::string(nom);
    const std::size_t keep = limit - CUT_MARK.size();
    std::size_t head = keep / 2;
    while (head > 0 && is_continuation_byte(nom[head])) --head;
    std::size_t tail_start = nom.size() - (keep - keep / 2);
    while (tail_start < nom.size() && is_continuation_byte(nom[tail_start])) ++tail_start;
    std::string out(nom.substr(0, head));
    out += CUT_MARK;
    out += nom.substr(tail_start);
    return out;
}

std::optional<std::string> partida_del_backup(std::string_view partida,
                                              const std::vector<std::string>& noms) {
    std::optional<std::string> found;
    for (const std::string& nom : noms) {
        if (nom == partida) return nom;
        if (nom_partida_a_backup(nom) != partida) continue;
        // Two long names alike at both ends: which one the backup was for cannot be told.
        if (found && *found != nom) return std::nullopt;
        found = nom;
    }
    return found;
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
