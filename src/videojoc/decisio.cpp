/*
 * Settles what happens to one save by comparing content hashes, words that outcome for the report,
 * and names the backup file of a conflict. The three functions share no state and touch no files:
 * each result depends on the arguments, plus the translation in use for the report and the local
 * time zone for the backup name. Backup names must stay readable by `llegir_nom_backup`, so
 * prefix, stamp width and separator have to agree with it.
 */
#include "videojoc/decisio.h"

#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "videojoc/backup_name.h"

namespace rovak {
namespace {

constexpr std::string_view BACKUP_PREFIX = "bck_";

bool same(const std::string& hash, const std::string* known) {
    return known != nullptr && hash == *known;
}

}  // namespace

std::optional<Accio> decide(const PartidaGuardada* local, const PartidaGuardada* remota,
                            const std::string* known) {
    if (local != nullptr && remota != nullptr) {
        // Tested before the known hash, so the same change made on both sides is no conflict, even
        // when K is absent or out of date.
        if (local->hash == remota->hash) return Accio::PartidaOk;
        if (same(local->hash, known)) return Accio::DescarregarRemotModificat;
        if (same(remota->hash, known)) return Accio::PujarLocalModificat;
        return Accio::Conflicte;
    }
    // Deletion needs proof that the surviving copy is the one last synchronised; with no known
    // hash, a save on one side is copied across instead.
    if (local != nullptr) return same(local->hash, known) ? Accio::EliminarLocal : Accio::PujarLocal;
    if (remota != nullptr) return same(remota->hash, known) ? Accio::EliminarRemot : Accio::DescarregarRemota;
    return std::nullopt;
}

std::string report_line(Accio accio, std::string_view nom) {
    // The indentation and the symbol frame the words, which a translation changes.
    std::string_view simbol;
    // Stays null for a value outside the enumerators; the check below then appends an empty text,
    // as appending a null pointer is undefined.
    const char* text = nullptr;
    switch (accio) {
        case Accio::PartidaOk:
            simbol = "✔";
            text = tr("Partida OK");
            break;
        case Accio::DescarregarRemotModificat:
            simbol = "⬇";
            text = tr("Descarregar (remot modificat)");
            break;
        case Accio::PujarLocalModificat:
            simbol = "⬆";
            text = tr("Pujar partida local (local modificat)");
            break;
        case Accio::Conflicte:
            simbol = "⚠";
            text = tr("Conflicte");
            break;
        case Accio::EliminarLocal:
            simbol = "❌";
            text = tr("Eliminar local");
            break;
        case Accio::PujarLocal:
            simbol = "⬆";
            text = tr("Pujar partida local");
            break;
        case Accio::EliminarRemot:
            simbol = "❌";
            text = tr("Eliminar remot");
            break;
        case Accio::DescarregarRemota:
            simbol = "⬇";
            text = tr("Descarregar partida remota");
            break;
    }
    std::string line = "    ";
    line += simbol;
    line += ' ';
    line += text == nullptr ? "" : text;
    line += ": ";
    line += nom;
    line += '\n';
    return line;
}

std::string nom_backup(std::chrono::system_clock::time_point quan, std::string_view nom) {
    using namespace std::chrono;
    // Rounding down keeps the remainder within 0 to 999999999, even before the epoch: -0.25 s
    // gives second -1 and 750000000 ns, with no minus sign.
    const auto segons = floor<seconds>(quan);
    const auto nanos = duration_cast<nanoseconds>(quan - segons).count();
    const std::time_t t = system_clock::to_time_t(segons);
    std::tm local{};
    ::localtime_r(&t, &local);

    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    char fraction[16] = {};
    // Zero padding keeps the width fixed: 5000000 ns becomes "005000000", and 14 + 9 digits make
    // the 23 that `llegir_nom_backup` expects.
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));

    // A save in a subfolder keeps its backup beside it, in the same subfolder.
    const std::size_t slash = nom.rfind('/');
    // The folder part is copied before `nom` is cut, since `slash` indexes the uncut name.
    std::string name(slash == std::string_view::npos ? std::string_view() : nom.substr(0, slash + 1));
    if (slash != std::string_view::npos) nom.remove_prefix(slash + 1);
    name += BACKUP_PREFIX;
    name += stamp;
    name += fraction;
    name += '_';
    // A name near the limit would make its backup's name too long for the file system, and
    // the conflict would then fail on every run.
    name += nom_partida_a_backup(nom);
    return name;
}

}  // namespace rovak
