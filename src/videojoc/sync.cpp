#include <chrono>
#include <map>
#include <set>

#include "rk_api/partides_guardades_api.h"
#include "videojoc/decisio.h"
#include "videojoc/mod.h"

namespace rovak {
namespace {

Result<void> descarregar(const PartidaGuardada& remota, PartidesGuardadesAPI& api) {
    RK_TRY_ASSIGN(Contingut contingut, api.get_partida_guardada(remota));
    return remota.write_file_sync(contingut);
}

// A refusal by the server ends the run just as a transport failure does.
Result<void> pujar(const PartidaGuardada& partida, PartidesGuardadesAPI& api) {
    RK_TRY_ASSIGN(UserOutcome refus, api.post_partida_guardada(partida));
    if (refus) return make_error(std::move(*refus));
    return {};
}

// A record for the file `nom` beside `base` in the same folder.
PartidaGuardada germana(const PartidaGuardada& base, const std::string& nom) {
    PartidaGuardada partida = PartidaGuardada::from_partida_guardada(base);
    std::string_view path = partida.path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string folder;
    if (slash != std::string_view::npos) folder = path.substr(0, slash + 1);
    partida.path = folder + nom;
    partida.nom = nom;
    return partida;
}

template <typename T>
const T* find_or_null(const std::map<std::string, const T*>& lookup, const std::string& nom) {
    auto it = lookup.find(nom);
    return it == lookup.end() ? nullptr : it->second;
}

Result<void> executar(Videojoc& joc, Accio accio, const PartidaGuardada* local, const PartidaGuardada* remota,
                      PartidesGuardadesAPI& api) {
    switch (accio) {
        case Accio::PartidaOk: return {};
        case Accio::DescarregarRemotModificat:
        case Accio::DescarregarRemota: return descarregar(*remota, api);
        case Accio::PujarLocalModificat:
        case Accio::PujarLocal: return pujar(*local, api);
        case Accio::Conflicte: return joc.resoldre_conflicte(*local, *remota, api);
        case Accio::EliminarLocal: return local->eliminar_fitxer();
        case Accio::EliminarRemot: return api.delete_partida_guardada(*remota);
    }
    return {};
}

}  // namespace

Result<std::string> Videojoc::sync(PartidesGuardadesAPI& api, bool test) {
    RK_TRY_VOID(load_partides_locals());
    RK_TRY_VOID(fetch_partides_remotes(api));

    // Later entries win on equal names, as the lists are walked in order.
    std::map<std::string, const PartidaGuardada*> locals;
    for (const auto& partida : partides_locals) locals.insert_or_assign(partida.nom, &partida);
    std::map<std::string, const PartidaGuardada*> remotes;
    for (const auto& partida : partides_remotes) remotes.insert_or_assign(partida.nom, &partida);
    std::map<std::string, const std::string*> known;
    for (const auto& [key, entry] : partides_guardades) {
        std::string nom = last_path_component(key);
        if (!nom.empty()) known.insert_or_assign(std::move(nom), &entry.hash);
    }

    // std::string orders by unsigned bytes, so "B.sav" < "a.sav" < "b.sav".
    std::set<std::string> noms;
    for (const auto& [nom, partida] : locals) noms.insert(nom);
    for (const auto& [nom, partida] : remotes) noms.insert(nom);

    std::string report;
    for (const auto& nom : noms) {
        const PartidaGuardada* local = find_or_null(locals, nom);
        const PartidaGuardada* remota = find_or_null(remotes, nom);
        const std::string* hash_conegut = find_or_null(known, nom);
        std::optional<Accio> accio = decide(local, remota, hash_conegut);
        if (!accio) continue;
        if (!test) RK_TRY_VOID(executar(*this, *accio, local, remota, api));
        report += report_line(*accio, nom);
    }

    RK_TRY_VOID(actualitzar_partides_guardades());
    return report;
}

// Both branches keep the losing copy under the backup name on both sides, so
// that the next run neither loses it nor takes it for a deleted save.
Result<void> Videojoc::resoldre_conflicte(const PartidaGuardada& local, const PartidaGuardada& remota,
                                          PartidesGuardadesAPI& api) {
    const std::string backup = nom_backup(std::chrono::system_clock::now(), remota.nom);

    if (local.modificat_ns < remota.modificat_ns) {
        // The server's copy becomes the save; the local one is kept as the backup.
        RK_TRY_VOID(local.duplicar_fitxer(backup));
        RK_TRY_VOID(descarregar(remota, api));
        // Uploaded too: a backup only in the folder would be recorded as known
        // and then taken for a save deleted on the server by the next run.
        PartidaGuardada copia_local = germana(local, backup);
        return pujar(copia_local, api);
    }

    // The local copy stays the save; the server's former content becomes the backup.
    RK_TRY_ASSIGN(Contingut contingut_remot, api.get_partida_guardada(remota));
    PartidaGuardada copia_remota = germana(remota, backup);
    RK_TRY_VOID(copia_remota.write_file_sync(contingut_remot));
    RK_TRY_VOID(pujar(copia_remota, api));
    return pujar(local, api);
}

}  // namespace rovak
