#include "videojoc/mod.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/durable_file.h"
#include "base/fd_guard.h"
#include "base/text.h"
#include "base/utf8.h"
#include "videojoc/historial.h"
#include "videojoc/partides_guardades_api.h"

namespace rovak {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

Error folder_unreadable(const std::string& path, int error_number) {
    return make_error(fill(tr("No es pot llegir la carpeta {}: {}"), {path, std::strerror(error_number)}));
}

// Saves from this size on may be left hashing: a wait for a thread costs nothing beside their
// hashing, and they are well past what a batch of small saves carries.
constexpr off_t DIFERIR_DES_DE = off_t{1} << 20;

bool is_regular_file_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the folder `fd` (which this takes) holds a regular file at any depth. Links are never
// followed: a link to a folder elsewhere is not part of the game's folder. The depth is bounded
// so that no layout of mounts can keep it going for ever.
bool te_fitxers(int fd, int fondaria) {
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> subcarpetes;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char tipus = entry->d_type;
        if (tipus == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            tipus = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (tipus == DT_REG) return true;
        if (tipus == DT_DIR) subcarpetes.emplace_back(name);
    }
    if (fondaria <= 0) return false;
    for (const std::string& name : subcarpetes) {
        const int sub =
            ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0 && te_fitxers(sub, fondaria - 1)) return true;
    }
    return false;
}

constexpr int FONDARIA_MAXIMA = 64;

// A subfolder entry of the listing `dir`, not a link to one.
bool es_subcarpeta(DIR* dir, const dirent* entry) {
    if (entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool subcarpeta_te_fitxers(DIR* dir, const char* name) {
    const int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 && te_fitxers(fd, FONDARIA_MAXIMA);
}

}  // namespace

bool es_nom_de_partida(std::string_view nom, bool subcarpetes) {
    if (nom.empty() || !utf8_valid(nom) || nom.find('\0') != std::string_view::npos) return false;
    if (!subcarpetes && nom.find('/') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = nom.find('/', start);
        const std::string_view part =
            nom.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

Result<std::optional<std::string>> preparar_subcarpetes(const std::string& carpeta, std::string_view nom) {
    const std::size_t darrera = nom.rfind('/');
    if (darrera == std::string_view::npos) return std::optional<std::string>();
    std::string actual = carpeta;
    std::size_t start = 0;
    while (start < darrera) {
        const std::size_t slash = nom.find('/', start);
        const std::string part(nom.substr(start, slash - start));
        const std::string seguent = (std::filesystem::path(actual) / part).string();
        struct stat st {};
        if (::lstat(seguent.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::optional<std::string>(fill(
                    tr("la subcarpeta {} és un enllaç o un fitxer, no una carpeta; les partides no es desen "
                       "a través d'enllaços"),
                    {nom.substr(0, slash)}));
        } else if (errno != ENOENT) {
            return system_error("lstat", seguent);
        } else {
            if (::mkdir(seguent.c_str(), 0777) != 0 && errno != EEXIST) return system_error("mkdir", seguent);
            // The new folder's name is durable before anything is put in it.
            FdGuard pare(::open(actual.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (pare.get() < 0 || ::fsync(pare.get()) != 0) return system_error("fsync", actual);
        }
        actual = seguent;
        start = slash + 1;
    }
    return std::optional<std::string>();
}

std::vector<std::string> subcarpetes_amb_fitxers(const std::string& path) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (es_subcarpeta(dir.get(), entry) && subcarpeta_te_fitxers(dir.get(), entry->d_name))
            out.emplace_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

std::string noms_de_subcarpetes(const std::vector<std::string>& subcarpetes) {
    std::string noms;
    for (const std::string& subcarpeta : subcarpetes) {
        if (!noms.empty()) noms += ", ";
        noms += utf8_escaped(subcarpeta) + "/";
    }
    return noms;
}

}  // namespace

std::string avis_subcarpetes_en_afegir(std::string_view path, const std::vector<std::string>& subcarpetes) {
    return fill(
        tr("La carpeta {} té fitxers dins de subcarpetes ({}): no se sincronitzaran, només els fitxers "
           "que són directament a la carpeta. Per incloure-hi les subcarpetes: rovak -a \"{}\" "
           "--recursive"),
        {path, noms_de_subcarpetes(subcarpetes), path});
}

std::string avis_subcarpetes_sense_servidor(std::string_view videojoc) {
    return fill(tr("El servidor no accepta partides dins de subcarpetes: del videojoc {} només s'han "
                   "sincronitzat els fitxers que són directament a la seva carpeta, i les partides de les "
                   "subcarpetes s'han deixat com estaven. Actualitzeu el servidor (o inicieu-lo sense "
                   "--no-subfolders) per sincronitzar-les."),
                {videojoc});
}

std::string avis_subcarpetes_omeses(std::string_view videojoc, std::string_view path,
                                    const std::vector<std::string>& subcarpetes) {
    const std::string noms = noms_de_subcarpetes(subcarpetes);
    const std::string ordre =
        "rovak -a \"" + std::string(path) + "\"" +
        (last_path_component(path) == videojoc ? "" : " --name \"" + std::string(videojoc) + "\"") +
        " --recursive";
    return fill(tr("El videojoc {} té fitxers dins de subcarpetes que no es sincronitzen ({}): només se "
                   "sincronitzen els fitxers que són directament a la carpeta {}. Per incloure-hi les "
                   "subcarpetes: {}"),
                {videojoc, noms, path, ordre});
}

Result<Videojoc> Videojoc::new_(std::string path) {
    std::string nom = last_path_component(path);
    if (nom.empty()) return make_error(fill(tr("La ruta {} no és correcte!"), {path}));
    Videojoc joc;
    joc.nom = std::move(nom);
    joc.path = std::move(path);
    return joc;
}

Videojoc Videojoc::from(const Videojoc& other) {
    Videojoc joc;
    joc.nom = other.nom;
    joc.path = other.path;
    joc.recursiu = other.recursiu;
    joc.partides_guardades = other.partides_guardades;
    return joc;
}

Videojoc Videojoc::with_partides_guardades_list(const std::vector<PartidaGuardadaConfig>& list) && {
    partides_guardades.clear();
    for (const auto& entry : list) partides_guardades.insert_or_assign(entry.path, entry);
    return std::move(*this);
}

// A folder that cannot be listed is an error, never an empty folder: the
// synchronisation would otherwise take every known save as deleted locally
// and delete it on the server.
std::string Videojoc::nom_de_clau(std::string_view clau) const {
    const std::string prefix = (std::filesystem::path(path) / "").string();
    if (clau.size() > prefix.size() && clau.substr(0, prefix.size()) == prefix) {
        std::string_view nom = clau.substr(prefix.size());
        if (recursiu) return std::string(nom);
        return nom.find('/') == std::string_view::npos ? std::string(nom) : std::string();
    }
    // A key spelt otherwise than the folder is (by hand, say) is matched by its file name.
    return last_path_component(clau);
}

Result<std::vector<std::string>> Videojoc::paths_partides(std::vector<std::string>* descartades,
                                                          std::vector<std::string>* subcarpetes) const {
    std::vector<std::string> paths;
    // A game that includes its subfolders leaves none out: each is listed as the folder is.
    if (recursiu) {
        RK_TRY_VOID(paths_a(path, FONDARIA_MAXIMA, paths, descartades));
        return paths;
    }
    RK_TRY_VOID(paths_a(path, 0, paths, descartades, subcarpetes));
    if (subcarpetes != nullptr) std::sort(subcarpetes->begin(), subcarpetes->end());
    return paths;
}

Result<void> Videojoc::paths_a(const std::string& carpeta, int fondaria, std::vector<std::string>& paths,
                               std::vector<std::string>* descartades,
                               std::vector<std::string>* subcarpetes) const {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(carpeta.c_str()));
    if (!dir) return folder_unreadable(carpeta, errno);
    std::vector<std::string> a_entrar;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return folder_unreadable(carpeta, errno);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // What an interrupted durable write left behind is not a save.
        if (is_temp_file_name(name)) continue;
        if (fondaria > 0 && es_subcarpeta(dir.get(), entry)) {
            std::string full = (std::filesystem::path(carpeta) / std::string(name)).string();
            if (!utf8_valid(name)) {
                // Every save in it would carry a name that is not text: said once, for the folder.
                if (descartades != nullptr) descartades->push_back(std::move(full));
                continue;
            }
            a_entrar.push_back(std::move(full));
            continue;
        }
        if (subcarpetes != nullptr && es_subcarpeta(dir.get(), entry)) {
            if (subcarpeta_te_fitxers(dir.get(), entry->d_name)) subcarpetes->emplace_back(name);
            continue;
        }

        std::string full = (std::filesystem::path(carpeta) / std::string(name)).string();
        // The listing's own type spares a stat for plain files; a link is followed to see what
        // it points at, and a file system that gives no type is asked.
        if (entry->d_type != DT_REG && !is_regular_file_following_links(full)) continue;
        if (!utf8_valid(name)) {
            if (descartades != nullptr) descartades->push_back(std::move(full));
            continue;
        }
        paths.push_back(std::move(full));
    }
    dir.reset();
    // A subfolder that cannot be read is an error as the folder itself is: its saves would
    // otherwise look deleted.
    for (const std::string& sub : a_entrar) RK_TRY_VOID(paths_a(sub, fondaria - 1, paths, descartades));
    return {};
}

Result<void> Videojoc::load_partides_locals() {
    RK_TRY_ASSIGN(PartidesPendents pendents, load_partides_locals({}));
    return completar_totes(pendents);
}

Result<PartidesPendents> Videojoc::load_partides_locals(const Diferible& diferible) {
    partides_locals.clear();
    partides_descartades.clear();
    subcarpetes_omeses.clear();
    RK_TRY_ASSIGN(std::vector<std::string> paths, paths_partides(&partides_descartades, &subcarpetes_omeses));
    std::vector<bool> despres(paths.size(), false);
    if (diferible) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // The name first: only a save that may wait is looked at again for its size.
            if (!diferible(nom_de_clau(paths[i]))) continue;
            struct stat st {};
            despres[i] = ::stat(paths[i].c_str(), &st) == 0 && st.st_size >= DIFERIR_DES_DE;
        }
    }
    PartidesPendents pendents;
    pendents.escaneig = std::make_unique<Escaneig>(paths, despres);
    std::vector<PartidaGuardada> trobades;
    trobades.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (despres[i]) {
            // Named now, hashed by the time it is completed.
            PartidaGuardada pendent;
            pendent.videojoc = nom;
            pendent.nom = nom_de_clau(paths[i]);
            pendent.path = paths[i];
            pendents.per_nom[pendent.nom] = {i, trobades.size()};
            trobades.push_back(std::move(pendent));
            continue;
        }
        RK_TRY_ASSIGN(PartidaGuardada partida, pendents.escaneig->take(i));
        if (recursiu) partida.nom = nom_de_clau(paths[i]);
        trobades.push_back(std::move(partida).with_videojoc(*this));
    }
    partides_locals = std::move(trobades);
    return pendents;
}

Result<void> Videojoc::completar(PartidesPendents& pendents, const std::string& nom_partida) {
    auto it = pendents.per_nom.find(nom_partida);
    if (it == pendents.per_nom.end()) return {};
    const auto [escanejada, local] = it->second;
    pendents.per_nom.erase(it);
    RK_TRY_ASSIGN(PartidaGuardada partida, pendents.escaneig->take(escanejada));
    if (recursiu) partida.nom = nom_de_clau(partida.path);
    partides_locals[local] = std::move(partida).with_videojoc(*this);
    return {};
}

Result<void> Videojoc::completar_totes(PartidesPendents& pendents) {
    while (!pendents.per_nom.empty()) {
        const std::string nom_partida = pendents.per_nom.begin()->first;
        RK_TRY_VOID(completar(pendents, nom_partida));
    }
    return {};
}

void Videojoc::eliminar_temporals(HistorialLocal& historial) const {
    eliminar_temporals_a(historial, path, "", recursiu ? FONDARIA_MAXIMA : 0);
}

void Videojoc::eliminar_temporals_a(HistorialLocal& historial, const std::string& carpeta,
                                    const std::string& prefix, int fondaria) const {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(carpeta.c_str()));
    if (!dir) return;
    bool removed = false;
    std::vector<std::string> subcarpetes;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A game that includes its subfolders writes in them too; a link to a folder is not entered.
        if (fondaria > 0 && es_subcarpeta(dir.get(), entry)) {
            subcarpetes.emplace_back(name);
            continue;
        }
        if (!is_temp_file_name(name)) continue;
        // Only plain files: never what a link points at, never a folder of the user's.
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // A name of this form could still have been chosen by someone else: what goes is kept
        // in the history first, and stays where it is when it cannot be kept.
        const std::string full = (std::filesystem::path(carpeta) / std::string(name)).string();
        if (!historial.guardar(nom, prefix + std::string(name), full, motiu::ELIMINACIO).ok()) continue;
        removed = ::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0 || removed;
    }
    // Best effort: a leftover that stays is skipped by every scan anyway.
    if (removed) ::fsync(::dirfd(dir.get()));
    dir.reset();
    for (const std::string& sub : subcarpetes)
        eliminar_temporals_a(historial, (std::filesystem::path(carpeta) / sub).string(), prefix + sub + "/",
                             fondaria - 1);
}

Result<void> Videojoc::fetch_partides_remotes(PartidesGuardadesAPI& api) {
    partides_remotes.clear();
    RK_TRY_ASSIGN(partides_remotes, api.get_partides_guardades(*this));
    return {};
}

Result<void> Videojoc::actualitzar_partides_guardades() {
    RK_TRY_VOID(load_partides_locals());
    partides_guardades.clear();
    for (const auto& partida : partides_locals)
        partides_guardades.insert_or_assign(partida.path, PartidaGuardadaConfig{partida.path, partida.hash});
    return {};
}

std::string avis_nom_no_utf8(std::string_view path) {
    return fill(tr("S'ha deixat fora de la sincronització el fitxer {}: el seu nom no és text UTF-8 vàlid. "
                   "Canvieu-li el nom per sincronitzar-lo."),
                {utf8_escaped(path)});
}

std::vector<PartidaGuardadaConfig> Videojoc::partides_guardades_list() const {
    std::vector<PartidaGuardadaConfig> list;
    list.reserve(partides_guardades.size());
    for (const auto& [key, entry] : partides_guardades) list.push_back(entry);
    return list;
}

}  // namespace rovak
