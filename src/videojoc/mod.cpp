#include "videojoc/mod.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/durable_file.h"
#include "base/utf8.h"
#include "videojoc/partides_guardades_api.h"
#include "videojoc/stat_cache.h"

namespace rovak {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

Error folder_unreadable(const std::string& path, int error_number) {
    return make_error("No es pot llegir la carpeta " + path + ": " + std::strerror(error_number));
}

bool is_regular_file_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<Videojoc> Videojoc::new_(std::string path) {
    std::string nom = last_path_component(path);
    if (nom.empty()) return make_error("La ruta " + path + " no és correcte!");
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
        if (name.starts_with(TEMP_FILE_PREFIX)) continue;

        std::string full = (std::filesystem::path(path) / std::string(name)).string();
        if (!is_regular_file_following_links(full)) continue;
        if (!utf8_valid(name)) {
            if (descartades != nullptr) descartades->push_back(std::move(full));
            continue;
        }
        paths.push_back(std::move(full));
    }
    return paths;
}

namespace {

// The records of the files at `paths`, in that order, hashed on up to four threads: hashing
// is the whole cost of a scan of files the cache does not know, and the files are independent.
std::vector<Result<PartidaGuardada>> hash_partides(const std::vector<std::string>& paths) {
    std::vector<std::optional<Result<PartidaGuardada>>> fetes(paths.size());
    std::atomic<std::size_t> next{0};
    StatCache* cache = installed_stat_cache();
    auto work = [&] {
        std::optional<StatCacheScope> scope;
        if (cache != nullptr) scope.emplace(*cache);
        for (std::size_t i = next++; i < paths.size(); i = next++) fetes[i] = PartidaGuardada::new_(paths[i]);
    };
    const unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < cores && t < paths.size(); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to be had: this one does the rest
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    std::vector<Result<PartidaGuardada>> out;
    out.reserve(fetes.size());
    for (auto& feta : fetes) out.push_back(std::move(*feta));
    return out;
}

}  // namespace

Result<void> Videojoc::load_partides_locals() {
    partides_locals.clear();
    partides_descartades.clear();
    RK_TRY_ASSIGN(std::vector<std::string> paths, paths_partides(&partides_descartades));
    std::vector<PartidaGuardada> trobades;
    trobades.reserve(paths.size());
    for (Result<PartidaGuardada>& partida : hash_partides(paths)) {
        if (!partida.ok()) return partida.take_error();
        trobades.push_back(std::move(*partida).with_videojoc(*this));
    }
    partides_locals = std::move(trobades);
    return {};
}

void Videojoc::eliminar_temporals() const {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return;
    bool removed = false;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (!name.starts_with(TEMP_FILE_PREFIX)) continue;
        // Only plain files: never what a link points at, never a folder of the user's.
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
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
    return "S'ha deixat fora de la sincronització el fitxer " + utf8_escaped(path) +
           ": el seu nom no és text UTF-8 vàlid. Canvieu-li el nom per sincronitzar-lo.";
}

std::vector<PartidaGuardadaConfig> Videojoc::partides_guardades_list() const {
    std::vector<PartidaGuardadaConfig> list;
    list.reserve(partides_guardades.size());
    for (const auto& [key, entry] : partides_guardades) list.push_back(entry);
    return list;
}

}  // namespace rovak
