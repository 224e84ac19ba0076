#include "rovak/conflictes.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "base/durable_file.h"
#include "base/text.h"
#include "rovak/rovak.h"
#include "rovak/sync_lock.h"
#include "videojoc/backup_name.h"
#include "videojoc/historial.h"

namespace rovak {
namespace {

struct Fitxer {
    std::uintmax_t mida = 0;
    std::string data;
    std::int64_t modificat_ns = 0;
};

constexpr std::int64_t NS_PER_S = 1'000'000'000;

// A backup's stamp (local time of the machine that made it) in nanoseconds since the epoch,
// read as this machine's local time; nothing when it is not a time.
std::optional<std::int64_t> ns_del_stamp(std::string_view stamp) {
    if (stamp.size() != 23) return std::nullopt;
    const auto number = [&](std::size_t from, std::size_t digits) {
        int value = 0;
        for (std::size_t i = from; i < from + digits; ++i) value = value * 10 + (stamp[i] - '0');
        return value;
    };
    std::tm local{};
    local.tm_year = number(0, 4) - 1900;
    local.tm_mon = number(4, 2) - 1;
    local.tm_mday = number(6, 2);
    local.tm_hour = number(8, 2);
    local.tm_min = number(10, 2);
    local.tm_sec = number(12, 2);
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * NS_PER_S + number(14, 9);
}

std::string data_local(const timespec& quan) {
    std::tm local{};
    ::localtime_r(&quan.tv_sec, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The regular files of a folder (links followed, as the scan does), by name.
Result<std::map<std::string, Fitxer>> fitxers(const std::string& carpeta) {
    std::map<std::string, Fitxer> out;
    DIR* dir = ::opendir(carpeta.c_str());
    if (dir == nullptr) return system_error(tr("No es pot llegir la carpeta"), carpeta);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string nom = entry->d_name;
        if (nom == "." || nom == ".." || is_temp_file_name(nom)) continue;
        struct stat st {};
        if (::stat((carpeta + "/" + nom).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out[nom] = Fitxer{static_cast<std::uintmax_t>(st.st_size), data_local(st.st_mtim),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * NS_PER_S + st.st_mtim.tv_nsec};
    }
    ::closedir(dir);
    return out;
}

// The names of the saves the game knew at its last synchronisation.
std::vector<std::string> noms_coneguts(const Videojoc& joc) {
    std::vector<std::string> out;
    for (const auto& [path, partida] : joc.partides_guardades)
        out.push_back(std::filesystem::path(path).filename().string());
    return out;
}

// The same, of the saves in the subfolder `sub` of a game that includes its subfolders, by their
// file names there.
std::vector<std::string> noms_coneguts_a(const Videojoc& joc, const std::string& sub) {
    std::vector<std::string> out;
    const std::string prefix = sub + "/";
    for (const auto& [path, partida] : joc.partides_guardades) {
        const std::string nom = joc.nom_de_clau(path);
        if (nom.rfind(prefix, 0) == 0 && nom.find('/', prefix.size()) == std::string::npos)
            out.push_back(nom.substr(prefix.size()));
    }
    return out;
}

// The open conflicts of a game: those of its folder and, for a game that includes its
// subfolders, of each subfolder that holds saves, named by their paths in the game's folder.
Result<std::vector<Conflicte>> conflictes_del_joc(const Videojoc& joc) {
    RK_TRY_ASSIGN(auto out, conflictes_de_carpeta(joc.nom, joc.path, noms_coneguts(joc)));
    if (!joc.recursiu) return out;
    RK_TRY_ASSIGN(std::vector<std::string> paths, joc.paths_partides());
    std::set<std::string> subcarpetes;
    for (const std::string& path : paths) {
        const std::string nom = joc.nom_de_clau(path);
        if (const auto slash = nom.rfind('/'); slash != std::string::npos)
            subcarpetes.insert(nom.substr(0, slash));
    }
    for (const std::string& sub : subcarpetes) {
        RK_TRY_ASSIGN(auto dins,
                      conflictes_de_carpeta(joc.nom, joc.path + "/" + sub, noms_coneguts_a(joc, sub)));
        for (Conflicte& conflicte : dins) {
            conflicte.carpeta = joc.path;
            conflicte.partida = sub + "/" + conflicte.partida;
            for (CopiaConflicte& copia : conflicte.copies) copia.nom = sub + "/" + copia.nom;
            out.push_back(std::move(conflicte));
        }
    }
    return out;
}

// Every file that a resolution removes or replaces is first kept, durably,
// in the local history as a version of the save it belongs to. A resolution
// is the player's word against one of two versions; should it be the wrong
// word, the version it dropped is still there to restore.
Result<void> guardar_copia(HistorialLocal& historial, const Conflicte& conflicte, const std::string& nom) {
    return historial.guardar(conflicte.joc, conflicte.partida, conflicte.carpeta + "/" + nom,
                             motiu::CONFLICTE);
}

Result<std::string> llegir_fitxer(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return system_error(tr("No es pot llegir"), path);
    std::string contingut((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return system_error(tr("No es pot llegir"), path);
    return contingut;
}

Result<void> eliminar_durablement(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error("No es pot eliminar", path);
    return fsync_parent_folder(path);
}

// Renames without ever replacing a file that is already there.
Result<bool> reanomenar_sense_trepitjar(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return system_error(tr("No es pot reanomenar"), from);
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return system_error(tr("No es pot reanomenar"), from);
    }
    if (::unlink(from.c_str()) != 0) return system_error("No es pot eliminar", from);
    return true;
}

Result<void> keep_local(HistorialLocal& historial, const Conflicte& conflicte) {
    for (const CopiaConflicte& copia : conflicte.copies) {
        RK_TRY_VOID(guardar_copia(historial, conflicte, copia.nom));
        RK_TRY_VOID(eliminar_durablement(conflicte.carpeta + "/" + copia.nom));
    }
    return {};
}

Result<void> keep_server(HistorialLocal& historial, const Conflicte& conflicte) {
    const CopiaConflicte& newest = conflicte.copies.back();
    const std::string save = conflicte.carpeta + "/" + conflicte.partida;
    const std::string backup = conflicte.carpeta + "/" + newest.nom;
    if (conflicte.mida) RK_TRY_VOID(guardar_copia(historial, conflicte, conflicte.partida));
    struct stat st {};
    if (::lstat(save.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A save that is a link is written through, as a synchronisation writes it: the link
        // stays and its target gets the server's version.
        RK_TRY_ASSIGN(std::string contingut, llegir_fitxer(backup));
        RK_TRY_VOID(write_file_durably(save, contingut, 0644));
        RK_TRY_VOID(eliminar_durablement(backup));
    } else {
        // A rename replaces the save in one step: a crash leaves the old or the new one, whole.
        if (::rename(backup.c_str(), save.c_str()) != 0) return system_error("No es pot reanomenar", backup);
        RK_TRY_VOID(fsync_parent_folder(save));
    }
    for (std::size_t i = 0; i + 1 < conflicte.copies.size(); ++i) {
        RK_TRY_VOID(guardar_copia(historial, conflicte, conflicte.copies[i].nom));
        RK_TRY_VOID(eliminar_durablement(conflicte.carpeta + "/" + conflicte.copies[i].nom));
    }
    return {};
}

Result<void> keep_both(const Conflicte& conflicte) {
    for (const CopiaConflicte& copia : conflicte.copies) {
        const std::string base = nom_conservat(conflicte.partida, copia.data);
        const std::string from = conflicte.carpeta + "/" + copia.nom;
        bool fet = false;
        for (int n = 1; !fet; ++n) {
            std::string nom = base;
            if (n > 1) nom = nom_conservat(conflicte.partida, copia.data + " " + std::to_string(n));
            RK_TRY_ASSIGN(fet, reanomenar_sense_trepitjar(from, conflicte.carpeta + "/" + nom));
        }
        RK_TRY_VOID(fsync_parent_folder(from));
    }
    return {};
}

}  // namespace

std::string text_conflicte_resolt(const std::string& partida) {
    return fill(tr("Conflicte de {} resolt: la propera sincronització ho portarà al servidor."), {partida});
}

std::optional<Resolucio> llegir_resolucio(std::string_view text) {
    if (text == "keep-local") return Resolucio::KeepLocal;
    if (text == "keep-server") return Resolucio::KeepServer;
    if (text == "keep-both") return Resolucio::KeepBoth;
    return std::nullopt;
}

std::string nom_conservat(std::string_view partida, std::string_view data) {
    std::string quan(data);
    std::replace(quan.begin(), quan.end(), ':', '.');
    // A leading dot marks a hidden file, not an extension.
    const auto dot = partida.rfind('.');
    const bool te_extensio = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = te_extensio ? partida.substr(0, dot) : partida;
    const std::string_view ext = te_extensio ? partida.substr(dot) : std::string_view{};
    std::string out(stem);
    out += " (" + quan + ")";
    out += ext;
    return out;
}

Result<std::vector<Conflicte>> conflictes_de_carpeta(const std::string& joc, const std::string& carpeta,
                                                     const std::vector<std::string>& coneguts) {
    RK_TRY_ASSIGN(auto files, fitxers(carpeta));
    std::vector<std::string> partides = coneguts;
    for (const auto& [nom, fitxer] : files)
        if (!llegir_nom_backup(nom)) partides.push_back(nom);
    std::map<std::string, Conflicte> per_partida;
    for (const auto& [nom, fitxer] : files) {
        auto backup = llegir_nom_backup(nom);
        if (!backup) continue;
        Conflicte& conflicte =
            per_partida[partida_del_backup(backup->partida, partides).value_or(backup->partida)];
        conflicte.copies.push_back(
            {nom, data_del_stamp(backup->stamp), fitxer.mida, fitxer.data, fitxer.modificat_ns});
    }
    std::vector<Conflicte> out;
    for (auto& [partida, conflicte] : per_partida) {
        conflicte.joc = joc;
        conflicte.carpeta = carpeta;
        conflicte.partida = partida;
        if (auto save = files.find(partida); save != files.end()) {
            conflicte.mida = save->second.mida;
            conflicte.data = save->second.data;
            conflicte.modificat_ns = save->second.modificat_ns;
        }
        // Names with equal-length stamps sort by time.
        std::sort(conflicte.copies.begin(), conflicte.copies.end(),
                  [](const CopiaConflicte& a, const CopiaConflicte& b) { return a.nom < b.nom; });
        out.push_back(std::move(conflicte));
    }
    return out;
}

OrigenConflicte origen_conflicte(const Conflicte& conflicte, const std::vector<VersioLocal>& versions,
                                 const std::string& hash_copia) {
    if (conflicte.copies.empty()) return OrigenConflicte::Desconegut;
    if (!hash_copia.empty()) {
        for (const VersioLocal& versio : versions)
            if (versio.nom == conflicte.partida && versio.hash == hash_copia)
                return OrigenConflicte::CopiaAquestaMaquina;
    }
    // A backup in a subfolder is named by its path: its stamp is in its file name.
    const auto backup = llegir_nom_backup(last_path_component(conflicte.copies.back().nom));
    const auto resolt_ns = backup ? ns_del_stamp(backup->stamp) : std::nullopt;
    if (conflicte.mida && resolt_ns && conflicte.modificat_ns < *resolt_ns)
        return OrigenConflicte::PartidaAquestaMaquina;
    return OrigenConflicte::Desconegut;
}

Result<std::vector<Conflicte>> conflictes_oberts(Rovak& rovak) {
    rovak.load_local_jocs();
    // Without its history a machine can still list its conflicts; it only cannot tell whose
    // version is whose as often.
    auto historial = rovak.historial();
    std::vector<Conflicte> out;
    for (const Videojoc& joc : rovak.jocs) {
        RK_TRY_ASSIGN(auto conflictes, conflictes_del_joc(joc));
        if (conflictes.empty()) continue;
        std::vector<VersioLocal> versions;
        if (historial) {
            if (auto llegides = historial->versions(joc.nom)) versions = std::move(*llegides);
        }
        for (auto& conflicte : conflictes) {
            const std::string hash_copia =
                PartidaGuardada::hash_file(conflicte.carpeta + "/" + conflicte.copies.back().nom);
            conflicte.origen = origen_conflicte(conflicte, versions, hash_copia);
            out.push_back(std::move(conflicte));
        }
    }
    return out;
}

Result<UserOutcome> resoldre_conflicte_obert(Rovak& rovak, const std::string& joc, const std::string& partida,
                                             Resolucio resolucio) {
    RK_TRY_ASSIGN(SyncLock lock, SyncLock::acquire(rovak.config_path));
    if (lock.waited()) {
        RK_TRY_ASSIGN(rovak.config, load_config(rovak.config_path));
    }
    rovak.load_local_jocs();
    const auto found = std::find_if(rovak.jocs.begin(), rovak.jocs.end(),
                                    [&](const Videojoc& candidat) { return candidat.nom == joc; });
    if (found == rovak.jocs.end()) return UserOutcome(fill(tr("\"{}\" no era un joc habilitat."), {joc}));
    const std::string sense_conflicte = fill(tr("\"{}\" no té cap conflicte obert a {}."), {partida, joc});
    if (!es_nom_de_partida(partida, found->recursiu)) return UserOutcome(sense_conflicte);

    RK_TRY_ASSIGN(auto conflictes, conflictes_del_joc(*found));
    const auto conflicte = std::find_if(conflictes.begin(), conflictes.end(),
                                        [&](const Conflicte& c) { return c.partida == partida; });
    if (conflicte == conflictes.end()) return UserOutcome(sense_conflicte);
    // Keeping a local save that is not there would keep nothing at all.
    if (resolucio == Resolucio::KeepLocal && !conflicte->mida)
        return UserOutcome(
            fill(tr("\"{}\" no existeix a {}: tria keep-server o keep-both."), {partida, found->path}));
    RK_TRY_ASSIGN(HistorialLocal historial, rovak.historial());
    switch (resolucio) {
        case Resolucio::KeepLocal:
            RK_TRY_VOID(keep_local(historial, *conflicte));
            break;
        case Resolucio::KeepServer:
            RK_TRY_VOID(keep_server(historial, *conflicte));
            break;
        case Resolucio::KeepBoth:
            RK_TRY_VOID(keep_both(*conflicte));
            break;
    }
    return UserOutcome();
}

}  // namespace rovak
