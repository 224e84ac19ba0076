#include "cli/complete_command.h"

#include <algorithm>
#include <ostream>

#include "rovak/config.h"
#include "rovak/rovak.h"
#include "videojoc/mod.h"
#include "videojoc/partida_guardada.h"

namespace rovak::cli {
namespace {

std::vector<std::string> noms_jocs(const RovakConfig& config) {
    std::vector<std::string> noms;
    for (const VideojocConfig& joc : config.videojocs_habilitats.list) {
        if (std::find(noms.begin(), noms.end(), joc.nom) == noms.end()) noms.push_back(joc.nom);
    }
    return noms;
}

// The saves a synchronisation would see in each folder enabled under that name (one name may
// stand for several folders).
std::vector<std::string> noms_partides(const RovakConfig& config, const std::string& nom_joc) {
    std::vector<std::string> noms;
    for (const VideojocConfig& entrada : config.videojocs_habilitats.list) {
        if (entrada.nom != nom_joc) continue;
        auto joc = Videojoc::new_(entrada.path);
        if (!joc) continue;
        joc->recursiu = entrada.recursiu;
        auto paths = joc->paths_partides();
        if (!paths) continue;
        for (const std::string& path : *paths) noms.push_back(joc->nom_de_clau(path));
    }
    std::sort(noms.begin(), noms.end());
    noms.erase(std::unique(noms.begin(), noms.end()), noms.end());
    return noms;
}

}  // namespace

int run_complete(const std::vector<std::string>& request, std::ostream& out) {
    auto path = Rovak::get_config_path();
    if (!path) return 0;
    auto config = read_config_if_any(*path);
    if (!config) return 0;
    std::vector<std::string> noms;
    if (request.size() == 1 && request[0] == "games") {
        noms = noms_jocs(*config);
    } else if (request.size() == 2 && request[0] == "saves") {
        noms = noms_partides(*config, request[1]);
    }
    for (const std::string& nom : noms) {
        // A name with a line break would read as two; no completion can offer it.
        if (nom.find('\n') == std::string::npos) out << nom << '\n';
    }
    return 0;
}

}  // namespace rovak::cli
