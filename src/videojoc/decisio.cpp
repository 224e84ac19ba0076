#include "videojoc/decisio.h"

#include <cstdio>
#include <ctime>

namespace rovak {
namespace {

// The longest file name that Linux file systems take, in bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr std::string_view BACKUP_PREFIX = "bck_";
constexpr std::size_t STAMP_BYTES = 23;
// What stands for the bytes taken out of the middle of a name too long for its backup.
constexpr std::string_view CUT_MARK = "~";

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// `nom` with bytes taken from its middle so that it fits `limit` bytes: its start and its end,
// extension included, stay, and no UTF-8 character is cut in two.
std::string shorten_middle(std::string_view nom, std::size_t limit) {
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

bool same(const std::string& hash, const std::string* known) {
    return known != nullptr && hash == *known;
}

}  // namespace

std::optional<Accio> decide(const PartidaGuardada* local, const PartidaGuardada* remota,
                            const std::string* known) {
    if (local != nullptr && remota != nullptr) {
        if (local->hash == remota->hash) return Accio::PartidaOk;
        if (same(local->hash, known)) return Accio::DescarregarRemotModificat;
        if (same(remota->hash, known)) return Accio::PujarLocalModificat;
        return Accio::Conflicte;
    }
    if (local != nullptr) return same(local->hash, known) ? Accio::EliminarLocal : Accio::PujarLocal;
    if (remota != nullptr) return same(remota->hash, known) ? Accio::EliminarRemot : Accio::DescarregarRemota;
    return std::nullopt;
}

std::string report_line(Accio accio, std::string_view nom) {
    std::string_view prefix;
    switch (accio) {
        case Accio::PartidaOk:
            prefix = "    ✔ Partida OK: ";
            break;
        case Accio::DescarregarRemotModificat:
            prefix = "    ⬇ Descarregar (remot modificat): ";
            break;
        case Accio::PujarLocalModificat:
            prefix = "    ⬆ Pujar partida local (local modificat): ";
            break;
        case Accio::Conflicte:
            prefix = "    ⚠ Conflicte: ";
            break;
        case Accio::EliminarLocal:
            prefix = "    ❌ Eliminar local: ";
            break;
        case Accio::PujarLocal:
            prefix = "    ⬆ Pujar partida local: ";
            break;
        case Accio::EliminarRemot:
            prefix = "    ❌ Eliminar remot: ";
            break;
        case Accio::DescarregarRemota:
            prefix = "    ⬇ Descarregar partida remota: ";
            break;
    }
    std::string line(prefix);
    line += nom;
    line += '\n';
    return line;
}

std::string nom_backup(std::chrono::system_clock::time_point quan, std::string_view nom) {
    using namespace std::chrono;
    const auto segons = floor<seconds>(quan);
    const auto nanos = duration_cast<nanoseconds>(quan - segons).count();
    const std::time_t t = system_clock::to_time_t(segons);
    std::tm local{};
    ::localtime_r(&t, &local);

    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    char fraction[16] = {};
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));

    std::string name(BACKUP_PREFIX);
    name += stamp;
    name += fraction;
    name += '_';
    // A name near the limit would make its backup's name too long for the file system, and
    // the conflict would then fail on every run.
    name += shorten_middle(nom, NAME_MAX_BYTES - BACKUP_PREFIX.size() - STAMP_BYTES - 1);
    return name;
}

}  // namespace rovak
