#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <variant>

#include "base/hash.h"
#include "base/text.h"
#include "rovak/rovak.h"
#include "rovak/sync_lock.h"

namespace rovak {
namespace {

const VideojocConfig* find_joc(const RovakConfig& config, const std::string& nom) {
    const auto& list = config.videojocs_habilitats.list;
    auto found =
        std::find_if(list.begin(), list.end(), [&](const VideojocConfig& c) { return c.nom == nom; });
    return found == list.end() ? nullptr : &*found;
}

// The version the user named by the start of its hash, or the newest one
// whose content differs from the save's current content.
std::variant<const VersioPartida*, std::string> triar(const std::vector<VersioPartida>& versions,
                                                      const std::string& nom,
                                                      const std::optional<std::string>& actual,
                                                      const std::optional<std::string>& demanada) {
    if (!demanada) {
        for (const VersioPartida& versio : versions)
            if (!actual || versio.hash != *actual) return &versio;
        if (versions.empty()) return fill(tr("No hi ha cap versió anterior desada de {}."), {nom});
        return fill(tr("No hi ha cap versió de {} diferent de la que hi ha ara."), {nom});
    }
    std::set<std::string> hashes;
    const VersioPartida* triada = nullptr;
    for (const VersioPartida& versio : versions) {
        if (demanada->empty() || !versio.hash.starts_with(*demanada)) continue;
        if (hashes.insert(versio.hash).second && triada == nullptr) triada = &versio;
    }
    if (hashes.size() > 1) return fill(tr("\"{}\" correspon a més d'una versió de {}."), {*demanada, nom});
    if (triada == nullptr) return fill(tr("No hi ha cap versió \"{}\" de {}."), {*demanada, nom});
    return triada;
}

}  // namespace

Result<std::vector<VersioPartida>> Rovak::versions_joc(const std::string& videojoc, std::string* avis) {
    RK_TRY_ASSIGN(HistorialLocal local, historial());
    RK_TRY_ASSIGN(std::vector<VersioLocal> locals, local.versions(videojoc));
    std::vector<VersioPartida> versions;
    for (VersioLocal& v : locals)
        versions.push_back({std::move(v.nom), std::move(v.hash), v.mida, v.temps_s, OnEsDesa::Local, 0});
    auto remotes = api->get_versions(videojoc);
    if (!remotes) {
        if (avis != nullptr)
            *avis = fill(tr("No s'ha pogut consultar l'historial del servidor: {}"),
                         {remotes.error().text_complet()});
    } else if (*remotes) {
        for (VersioAPI& v : **remotes)
            versions.push_back(
                {std::move(v.nom), std::move(v.hash), v.mida, v.creat, OnEsDesa::Servidor, v.id});
    }
    // Newest first; at equal times the local copy first, as it needs no server.
    std::stable_sort(versions.begin(), versions.end(), [](const VersioPartida& a, const VersioPartida& b) {
        return a.temps_s != b.temps_s ? a.temps_s > b.temps_s : a.on < b.on;
    });
    return versions;
}

Result<Restauracio> Rovak::restaurar(const std::string& videojoc, const std::string& nom,
                                     std::optional<std::string> versio) {
    const VideojocConfig* joc = find_joc(config, videojoc);
    if (joc == nullptr)
        return Restauracio{fill(tr("\"{}\" no era un joc habilitat."), {videojoc}), std::nullopt};
    // Only a plain file name may become a path inside the game's folder, or a path inside it for
    // a game that includes its subfolders.
    if (!es_nom_de_partida(nom, joc->recursiu))
        return Restauracio{fill(tr("\"{}\" no és el nom d'una partida."), {nom}), std::nullopt};
    struct stat st {};
    if (::stat(joc->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Restauracio{fill(tr("\"{}\" no existeix."), {joc->path}), std::nullopt};

    // A synchronisation running now would otherwise act on a state that the
    // restore is about to change.
    RK_TRY_ASSIGN(SyncLock lock, SyncLock::acquire(config_path));
    (void)lock;

    std::string avis;
    RK_TRY_ASSIGN(std::vector<VersioPartida> totes, versions_joc(videojoc, &avis));
    std::erase_if(totes, [&](const VersioPartida& v) { return v.nom != nom; });

    PartidaGuardada desti;
    desti.videojoc = videojoc;
    desti.nom = nom;
    desti.path = joc->path + "/" + nom;
    std::optional<std::string> actual;
    if (::stat(desti.path.c_str(), &st) == 0) actual = PartidaGuardada::hash_file(desti.path);

    auto triada = triar(totes, nom, actual, versio);
    if (auto* refus = std::get_if<std::string>(&triada)) {
        if (!avis.empty()) *refus += "\n" + avis;
        return Restauracio{std::move(*refus), std::nullopt};
    }
    const VersioPartida triat = *std::get<const VersioPartida*>(triada);

    RK_TRY_ASSIGN(HistorialLocal local, historial());
    // A save of a subfolder that is gone gets its subfolder back; never through a link.
    RK_TRY_ASSIGN(std::optional<std::string> no_apte, preparar_subcarpetes(joc->path, nom));
    if (no_apte) return Restauracio{fill(tr("No es pot restaurar {}: {}."), {nom, *no_apte}), std::nullopt};
    // The version goes into a file beside the save first, a piece at a time from the history.
    RK_TRY_ASSIGN(Replacement fitxer, desti.preparar_substitut());
    auto a_local = std::find_if(totes.begin(), totes.end(), [&](const VersioPartida& v) {
        return v.hash == triat.hash && v.on == OnEsDesa::Local;
    });
    if (a_local != totes.end()) {
        RK_TRY_VOID(local.copiar_contingut(videojoc, triat.hash, fitxer.temp.fd(), fitxer.temp.path()));
    } else {
        RK_TRY_ASSIGN(std::optional<Contingut> remot,
                      api->get_contingut_versio(videojoc, nom, triat.id_servidor));
        if (!remot)
            return make_error(fill(tr("El servidor ja no té la versió {} de {}."), {triat.id(), nom}));
        if (sha256_hex(*remot) != triat.hash)
            return make_error(fill(
                tr("El servidor ha enviat per a la versió {} de {} un contingut que no coincideix amb el seu "
                   "hash."),
                {triat.id(), nom}));
        RK_TRY_VOID(write_all(fitxer.temp.fd(),
                              std::string_view(reinterpret_cast<const char*>(remot->data()), remot->size()),
                              fitxer.temp.path()));
    }

    // What the save holds now goes into the history first; without that copy
    // the save is not touched.
    RK_TRY_VOID(local.guardar(videojoc, nom, desti.path, motiu::RESTAURACIO));
    RK_TRY_VOID(desti.posar(std::move(fitxer)));
    return Restauracio{std::nullopt, triat};
}

}  // namespace rovak
