#include "rovak/rovak.h"

#include <sys/stat.h>

#include <algorithm>

#include "rk_api/rk_api.h"
#include "rovak/sync_lock.h"

namespace rovak {

Result<Rovak> Rovak::default_(std::optional<std::string> config_path) {
    return with_api(std::move(config_path), nullptr);
}

Result<Rovak> Rovak::with_api(std::optional<std::string> config_path,
                              std::unique_ptr<PartidesGuardadesAPI> api) {
    Rovak rovak;
    if (config_path) {
        rovak.config_path = std::move(*config_path);
    } else {
        RK_TRY_ASSIGN(rovak.config_path, get_config_path());
    }
    RK_TRY_ASSIGN(rovak.config, load_config(rovak.config_path));
    if (api) {
        rovak.api = std::move(api);
    } else {
        const ServerConfig& server = rovak.config.server;
        rovak.api = std::make_unique<RkAPI>(server.url, server.usuari, server.contrasenya,
                                            std::chrono::seconds(30), server.ca_file);
    }
    return rovak;
}

void Rovak::load_local_jocs() {
    jocs.clear();
    for (const VideojocConfig& entry : config.videojocs_habilitats.list) {
        struct stat st {};
        if (::stat(entry.path.c_str(), &st) != 0) continue;
        auto joc = Videojoc::new_(entry.path);
        // A configured folder with no last component cannot be a game folder.
        if (!joc) continue;
        joc->nom = entry.nom;
        jocs.push_back(std::move(*joc).with_partides_guardades_list(entry.partides_guardades));
    }
}

Result<std::vector<std::string>> Rovak::get_videojocs_remots(bool filtrar) {
    std::vector<std::string> locals;
    if (filtrar) {
        load_local_jocs();
        for (const Videojoc& joc : jocs) locals.push_back(joc.nom);
    }
    RK_TRY_ASSIGN(std::vector<std::string> remots, api->get_videojocs());
    std::erase_if(remots, [&](const std::string& nom) {
        return std::find(locals.begin(), locals.end(), nom) != locals.end();
    });
    return remots;
}

Result<UserOutcome> Rovak::afegir_joc(const std::string& path, std::optional<std::string> nom) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return UserOutcome("\"" + path + "\" no existeix.");
    if (!nom) {
        std::string derived = last_path_component(path);
        if (derived.empty()) return UserOutcome("\"" + path + "\" no té cap nom de carpeta.");
        nom = std::move(derived);
    }
    VideojocConfig entry{std::move(*nom), path, {}};
    auto& list = config.videojocs_habilitats.list;
    if (std::find(list.begin(), list.end(), entry) != list.end()) return UserOutcome();
    list.push_back(std::move(entry));
    auto saved = save_config(config, config_path);
    if (!saved) {
        list.pop_back();
        return saved.take_error();
    }
    return UserOutcome();
}

Result<UserOutcome> Rovak::eliminar_joc(const std::string& nom) {
    auto& list = config.videojocs_habilitats.list;
    auto found =
        std::find_if(list.begin(), list.end(), [&](const VideojocConfig& c) { return c.nom == nom; });
    if (found == list.end()) return UserOutcome("\"" + nom + "\" no era un joc habilitat.");
    VideojocConfig removed = *found;
    auto position = list.erase(found);
    auto saved = save_config(config, config_path);
    if (!saved) {
        list.insert(position, std::move(removed));
        return saved.take_error();
    }
    return UserOutcome();
}

Result<std::string> Rovak::sync_joc(Videojoc& joc, bool test) {
    RK_TRY_ASSIGN(std::string report, joc.sync(*api, test));
    return "* " + joc.nom + ":\n" + report;
}

Result<std::string> Rovak::sync_all(bool test) {
    // --- sync lock: one synchronisation at a time per configuration file ---
    // Two runs at once would race on the same saves and the later writer of the
    // configuration would put back the known hashes of an older state. A run that
    // had to wait reloads the file, which the run before it has just rewritten.
    std::optional<SyncLock> lock;
    if (!test) {
        RK_TRY_ASSIGN(lock, SyncLock::acquire(config_path));
        if (lock->waited()) {
            RK_TRY_ASSIGN(config, load_config(config_path));
        }
    }
    // --- end of sync lock ---
    std::string report;
    RovakConfig nova;
    nova.server = config.server;
    load_local_jocs();
    for (const Videojoc& joc : jocs) {
        Videojoc copia = Videojoc::from(joc);
        RK_TRY_ASSIGN(std::string joc_report, sync_joc(copia, test));
        report += "\n" + joc_report;
        nova.videojocs_habilitats.list.push_back({copia.nom, copia.path, copia.partides_guardades_list()});
    }
    if (!test) RK_TRY_VOID(save_config(nova, config_path));
    config = std::move(nova);
    return report;
}

}  // namespace rovak
