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

}  // namespace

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
Result<std::vector<std::string>> Videojoc::paths_partides(std::vector<std::string>* descartades) const {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return folder_unreadable(path, errno);

    std::vector<std::string> paths;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return folder_unreadable(path, errno);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // What an interrupted durable write left behind is not a save.
        if (is_temp_file_name(name)) continue;

        std::string full = (std::filesystem::path(path) / std::string(name)).string();
        // The listing's own type spares a stat for plain files; a link is followed to see what
        // it points at, and a file system that gives no type is asked.
        if (entry->d_type != DT_REG && !is_regular_file_following_links(full)) continue;
        if (!utf8_valid(name)) {
            if (descartades != nullptr) descartades->push_back(std::move(full));
            continue;
        }
        paths.push_back(std::move(full));
    }
    return paths;
}

Result<void> Videojoc::load_partides_locals() {
    RK_TRY_ASSIGN(PartidesPendents pendents, load_partides_locals({}));
    return completar_totes(pendents);
}

Result<PartidesPendents> Videojoc::load_partides_locals(const Diferible& diferible) {
    partides_locals.clear();
    partides_descartades.clear();
    RK_TRY_ASSIGN(std::vector<std::string> paths, paths_partides(&partides_descartades));
    std::vector<bool> despres(paths.size(), false);
    if (diferible) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // The name first: only a save that may wait is looked at again for its size.
            if (!diferible(last_path_component(paths[i]))) continue;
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
            pendent.nom = last_path_component(paths[i]);
            pendent.path = paths[i];
            pendents.per_nom[pendent.nom] = {i, trobades.size()};
            trobades.push_back(std::move(pendent));
            continue;
        }
        RK_TRY_ASSIGN(PartidaGuardada partida, pendents.escaneig->take(i));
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
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return;
    bool removed = false;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (!is_temp_file_name(name)) continue;
        // Only plain files: never what a link points at, never a folder of the user's.
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // A name of this form could still have been chosen by someone else: what goes is kept
        // in the history first, and stays where it is when it cannot be kept.
        const std::string full = (std::filesystem::path(path) / std::string(name)).string();
        if (!historial.guardar(nom, std::string(name), full, motiu::ELIMINACIO).ok()) continue;
        removed = ::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0 || removed;
    }
    // Best effort: a leftover that stays is skipped by every scan anyway.
    if (removed) ::fsync(::dirfd(dir.get()));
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
