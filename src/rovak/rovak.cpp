#include "rovak/rovak.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/durable_file.h"
#include "base/text.h"
#include "rk_api/curl_library.h"
#include "rk_api/rk_api.h"
#include "rovak/diari_acords.h"
#include "rovak/sync_lock.h"
#include "videojoc/stat_cache.h"

namespace rovak {
namespace {

std::optional<unsigned long long> device_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned long long>(st.st_dev);
}

// Beside the client's state file: the hashes of files whose metadata has not moved.
constexpr const char* STAT_CACHE_FILE = "statcache";

// Said once per run, whatever the number of games it concerned; the blank line before it
// parts it from the games' blocks.
std::string servidor_enrere_line() {
    return std::string("\n⚠ ") +
           tr("El servidor ha perdut canvis que aquest ordinador ja havia vist (potser s'ha restaurat una "
              "còpia antiga): en aquesta sincronització no s'ha eliminat ni sobreescrit cap partida local.") +
           "\n";
}

std::string carpeta_canviada_line(const std::string& path, const std::string& ara, const std::string& abans) {
    return "    ⚠ " +
           fill(tr("Carpeta canviada: \"{}\" ara és {}, però a l'última sincronització era {}. No s'ha "
                   "sincronitzat ni eliminat res, per no barrejar-hi les partides d'una altra carpeta. "
                   "Executa rovak des de la carpeta d'abans o posa al joc la ruta absoluta de la carpeta "
                   "bona."),
                {path, ara, abans}) +
           "\n";
}

std::string no_es_carpeta_line(const std::string& path) {
    return "    ❌ " +
           fill(tr("\"{}\" és un fitxer, no una carpeta: no s'ha sincronitzat res d'aquest joc. Corregeix la "
                   "carpeta del joc a la configuració o torna'l a afegir amb la carpeta on desa les "
                   "partides."),
                {path}) +
           "\n";
}

}  // namespace

Result<Rovak> Rovak::default_(std::optional<std::string> config_path, Registre registre) {
    return carregar(std::move(config_path), nullptr, std::move(registre));
}

Result<Rovak> Rovak::with_api(std::optional<std::string> config_path,
                              std::unique_ptr<PartidesGuardadesAPI> api) {
    return carregar(std::move(config_path), std::move(api), {});
}

Result<Rovak> Rovak::carregar(std::optional<std::string> config_path,
                              std::unique_ptr<PartidesGuardadesAPI> api, Registre registre) {
    Rovak rovak;
    if (config_path) {
        rovak.config_path = std::move(*config_path);
    } else {
        RK_TRY_ASSIGN(rovak.config_path, get_config_path());
    }
    RK_TRY_ASSIGN(rovak.config, load_config(rovak.config_path));
    if (config_path) {
        rovak.state_path =
            (std::filesystem::path(rovak.config_path).parent_path() / CLIENT_STATE_FILE).string();
    } else {
        RK_TRY_ASSIGN(std::string state_dir, default_state_dir());
        rovak.state_path = (std::filesystem::path(state_dir) / CLIENT_STATE_FILE).string();
    }
    rovak.m_registre = registre;
    if (api) {
        rovak.api = std::move(api);
    } else {
        const ServerConfig& server = rovak.config.server;
        auto client = std::make_unique<RkAPI>(server.url, server.usuari, server.contrasenya,
                                              std::chrono::seconds(30), server.ca_file);
        client->registre = std::move(registre);
        client->config_path = rovak.config_path;
        rovak.api = std::move(client);
    }
    return rovak;
}

void Rovak::set_progress(SyncProgress* progress) {
    m_progress = progress;
    if (progress == nullptr) {
        api->set_transfer_progress({});
        return;
    }
    api->set_transfer_progress(
        [progress](std::uint64_t fets, std::uint64_t total) { progress->bytes(fets, total); });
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
        joc->recursiu = entry.recursiu;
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

Result<UserOutcome> Rovak::afegir_joc(const std::string& path, std::optional<std::string> nom,
                                      bool recursiu) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return UserOutcome(fill(tr("\"{}\" no existeix."), {path}));
    if (!S_ISDIR(st.st_mode))
        return UserOutcome(
            fill(tr("\"{}\" és un fitxer: afegeix la carpeta on el joc desa les partides."), {path}));
    if (!nom) {
        std::string derived = last_path_component(path);
        if (derived.empty()) return UserOutcome(fill(tr("\"{}\" no té cap nom de carpeta."), {path}));
        nom = std::move(derived);
    }
    VideojocConfig entry{std::move(*nom), path, {}, recursiu};
    RK_TRY_VOID(editar_config([&](RovakConfig& actual) {
        auto& list = actual.videojocs_habilitats.list;
        if (recursiu) {
            for (VideojocConfig& existent : list) {
                if (existent.nom != entry.nom || existent.path != entry.path) continue;
                if (existent.recursiu) return false;
                existent.recursiu = true;
                return true;
            }
        } else if (std::any_of(list.begin(), list.end(), [&](const VideojocConfig& existent) {
                       return existent.nom == entry.nom && existent.path == entry.path &&
                              existent.partides_guardades.empty();
                   })) {
            return false;
        }
        list.push_back(entry);
        return true;
    }));
    // Where a relative folder pointed when it was added: a later run from another working
    // directory, where it points elsewhere, then changes nothing and says so. The game's first
    // synchronisation records it as well, so a state that cannot be written here fails nothing.
    if (avis_carpeta_relativa(path)) {
        EstatClient estat = load_client_state(state_path);
        if (estat.carpetes.try_emplace(path, carpeta_absoluta(path)).second)
            (void)save_client_state(estat, state_path);
    }
    return UserOutcome();
}

Result<UserOutcome> Rovak::eliminar_joc(const std::string& nom) {
    bool found = false;
    RK_TRY_VOID(editar_config([&](RovakConfig& actual) {
        auto& list = actual.videojocs_habilitats.list;
        auto entry =
            std::find_if(list.begin(), list.end(), [&](const VideojocConfig& c) { return c.nom == nom; });
        found = entry != list.end();
        if (found) list.erase(entry);
        return found;
    }));
    if (!found) return UserOutcome(fill(tr("\"{}\" no era un joc habilitat."), {nom}));
    return UserOutcome();
}

Result<HistorialLocal> Rovak::historial() const {
    RK_TRY_ASSIGN(std::string arrel, get_history_path());
    return HistorialLocal(std::move(arrel), LimitsHistorial{config.historial.versions_per_partida,
                                                            config.historial.mida_maxima_mib});
}

Result<void> Rovak::editar_config(const std::function<bool(RovakConfig&)>& edit) {
    RK_TRY_ASSIGN(SyncLock lock, SyncLock::acquire_edit(config_path));
    RK_TRY_ASSIGN(RovakConfig actual, load_config(config_path));
    if (edit(actual)) {
        RK_TRY_VOID(save_config(actual, config_path));
    } else if (struct stat st{}; ::stat(config_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        // Nothing to write, but the file holds the password: a mode loosened by hand since
        // the last save is put back to the owner's alone, as a save would.
        if (::chmod(config_path.c_str(), 0600) != 0) return system_error("chmod", config_path);
    }
    config = std::move(actual);
    return {};
}

Result<void> Rovak::guardar_partides_conegudes(const std::vector<VideojocConfig>& sincronitzats) {
    return editar_config([&](RovakConfig& actual) {
        std::vector<bool> usat(sincronitzats.size(), false);
        bool canviat = false;
        for (VideojocConfig& entry : actual.videojocs_habilitats.list) {
            for (std::size_t i = 0; i < sincronitzats.size(); ++i) {
                if (usat[i] || sincronitzats[i].nom != entry.nom || sincronitzats[i].path != entry.path)
                    continue;
                usat[i] = true;
                canviat = canviat || entry.partides_guardades != sincronitzats[i].partides_guardades;
                entry.partides_guardades = sincronitzats[i].partides_guardades;
                break;
            }
        }
        // A run that changed nothing leaves the file as it is: rewriting it durably would cost
        // two flushes to the disk and say nothing new.
        return canviat;
    });
}

OpcionsSync Rovak::opcions_per(const Videojoc& joc, bool test, const EstatClient& estat) const {
    OpcionsSync opcions;
    opcions.test = test;
    if (auto vist = estat.servidors.find(config.server.url); vist != estat.servidors.end()) {
        opcions.servidor_vist = vist->second;
    } else {
        for (const auto& [url, vist] : estat.servidors) opcions.servidors_altres_adreces.push_back(vist);
    }
    auto recorded = estat.dispositius.find(joc.path);
    auto ara = device_of(joc.path);
    opcions.carpeta_en_un_altre_disc = recorded != estat.dispositius.end() && ara && *ara != recorded->second;
    opcions.permetre_eliminacions = eliminacions_permeses.contains(joc.nom);
    opcions.progress = m_progress;
    opcions.registre = m_registre;
    if (auto acordades = estat.acordades.find(joc.path); acordades != estat.acordades.end())
        opcions.acordades_abans = &acordades->second;
    return opcions;
}

std::string Rovak::diari_path() const {
    return (std::filesystem::path(state_path).parent_path() / DIARI_ACORDS_FILE).string();
}

EstatClient Rovak::carregar_estat() const {
    EstatClient estat = load_client_state(state_path);
    aplicar_diari(diari_path(), estat);
    return estat;
}

Result<ResultatSync> Rovak::sync_amb_estat(Videojoc& joc, bool test, const EstatClient& estat,
                                           std::map<std::string, std::string>* acordades,
                                           DiariAcords* diari) {
    // Only a run holding the sync lock gets here outside test mode: no durable write of this
    // program is under way in the folder, so what an interrupted one left can go.
    RK_TRY_ASSIGN(HistorialLocal historial, this->historial());
    if (!test) joc.eliminar_temporals(historial);
    OpcionsSync opcions = opcions_per(joc, test, estat);
    opcions.historial = &historial;
    opcions.acordades = acordades;
    if (diari != nullptr && !test) {
        opcions.en_acordar = [diari, carpeta = joc.path](const std::string& nom, const std::string& hash) {
            diari->anotar(carpeta, nom, hash);
        };
    }
    return joc.sync(*api, opcions);
}

Result<std::string> Rovak::sync_joc(Videojoc& joc, bool test) {
    RK_TRY_ASSIGN(ResultatSync resultat, sync_amb_estat(joc, test, carregar_estat()));
    std::string report = "* " + joc.nom + ":\n" + resultat.report;
    if (resultat.servidor_ha_perdut_dades) report = servidor_enrere_line().substr(1) + report;
    return report;
}

Rovak::SyncJoc Rovak::un_joc(Sincronitzacio fet, Videojoc& joc) {
    joc = std::move(fet.sincronitzats.front());
    // One game's block reads on its own, without the break that separates blocks.
    if (!fet.report.empty() && fet.report.front() == '\n') fet.report.erase(0, 1);
    return SyncJoc{std::move(fet.report), std::move(fet.save_error), {}};
}

Result<Rovak::SyncJoc> Rovak::sync_joc_i_guardar(std::optional<std::string> config_path, Videojoc& joc,
                                                 Registre registre, SyncProgress* progress) {
    RK_TRY_ASSIGN(Rovak rovak, default_(std::move(config_path), std::move(registre)));
    rovak.set_progress(progress);
    RK_TRY_ASSIGN(Sincronitzacio fet, rovak.sincronitzar(JocTriat{joc.nom, joc.path}, false));
    SyncJoc sync = un_joc(std::move(fet), joc);
    sync.avisos = std::move(rovak.avisos);
    return sync;
}

Result<Rovak::SyncJoc> Rovak::sync_joc_per_nom(const std::optional<std::string>& config_path,
                                               const std::string& nom, Videojoc& joc, Registre registre,
                                               SyncProgress* progress) {
    RK_TRY_ASSIGN(Rovak rovak, default_(config_path, std::move(registre)));
    rovak.set_progress(progress);
    RK_TRY_ASSIGN(Sincronitzacio fet, rovak.sincronitzar(JocTriat{nom, std::nullopt}, false));
    SyncJoc sync = un_joc(std::move(fet), joc);
    sync.avisos = std::move(rovak.avisos);
    return sync;
}

Result<std::string> Rovak::sync_all(bool test) {
    RK_TRY_ASSIGN(Sincronitzacio fet, sincronitzar(std::nullopt, test));
    if (fet.save_error) return std::move(*fet.save_error);
    return std::move(fet.report);
}

Result<Rovak::Sincronitzacio> Rovak::sincronitzar(const std::optional<JocTriat>& nomes, bool test) {
    // --- sync lock: one synchronisation at a time per configuration file ---
    // Two runs at once would race on the same saves and the later writer of the
    // configuration would put back the known hashes of an older state. The file is read
    // again under the lock: a run that ended since this client loaded it has rewritten it.
    std::optional<SyncLock> lock;
    if (!test) {
        RK_TRY_ASSIGN(lock, SyncLock::acquire(config_path, [this] {
                          if (m_registre.avis) m_registre.avis(text_esperant_sincronitzacio());
                      }));
        RK_TRY_ASSIGN(config, load_config(config_path));
    }
    // --- end of sync lock ---
    avisos.clear();
    load_local_jocs();
    auto triat = [&](const std::string& nom, const std::string& path) {
        return !nomes || (nom == nomes->nom && (!nomes->path || path == *nomes->path));
    };
    std::vector<const Videojoc*> a_fer;
    for (const Videojoc& joc : jocs) {
        if (!triat(joc.nom, joc.path)) continue;
        a_fer.push_back(&joc);
        if (nomes) break;
    }
    // A folder that is gone may be a drive that is not mounted: the game keeps its entry and
    // its known saves, so it synchronises again as it was once the folder is back.
    for (const VideojocConfig& entry : config.videojocs_habilitats.list) {
        struct stat st {};
        if (!triat(entry.nom, entry.path) || ::stat(entry.path.c_str(), &st) == 0) continue;
        avisos.push_back(
            fill(tr("S'ha omès el videojoc {}: la carpeta {} no existeix."), {entry.nom, entry.path}));
    }
    if (nomes && a_fer.empty()) {
        if (!avisos.empty()) return make_error(avisos.front());
        return make_error(fill(tr("\"{}\" no era un joc habilitat."), {nomes->nom}));
    }

    EstatClient estat = load_client_state(state_path);
    // What the file holds: a run that leaves the state as it found it does not write it again.
    const EstatClient estat_desat = estat;
    aplicar_diari(diari_path(), estat);
    // Files whose metadata has not moved since the last run are not read again. The cache
    // is only a shortcut: one that cannot be read or written changes nothing else.
    const std::string cache_path =
        (std::filesystem::path(state_path).parent_path() / STAT_CACHE_FILE).string();
    StatCache cache = rehash ? StatCache() : StatCache::load(cache_path);
    StatCacheScope cache_scope(cache);
    Sincronitzacio fet;
    bool servidor_enrere = false;
    std::vector<VideojocConfig> coneguts;
    // Each folder the run writes in is flushed once, at its end, before the known saves say
    // its files are synchronised. Every flush before then also has the journal write down the
    // saves it made durable, so a run cut short leaves them known.
    DiariAcords diari(diari_path());
    std::optional<FolderFlushes> flushes;
    if (!test) {
        flushes.emplace();
        flushes->set_on_flushed([&diari] { diari.escriure(); });
    }
    for (const Videojoc* joc : a_fer) {
        Videojoc copia = Videojoc::from(*joc);
        const std::string carpeta = carpeta_absoluta(copia.path);
        if (auto abans = estat.carpetes.find(copia.path);
            abans != estat.carpetes.end() && abans->second != carpeta) {
            // The same relative text names another folder from this working directory: its
            // saves are another game's, or none, and the known saves describe the other one.
            const std::string line = carpeta_canviada_line(copia.path, carpeta, abans->second);
            fet.report += "\n* " + copia.nom + ":\n" + line;
            fet.jocs.push_back({copia.nom, copia.path, text_de_linia(line), {}});
            fet.sincronitzats.push_back(std::move(copia));
            continue;
        }
        if (struct stat st{}; ::stat(copia.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            // Nothing was asked of the server: this game waits and the others go on.
            const std::string line = no_es_carpeta_line(copia.path);
            fet.report += "\n* " + copia.nom + ":\n" + line;
            fet.jocs.push_back({copia.nom, copia.path, text_de_linia(line), {}});
            fet.sincronitzats.push_back(std::move(copia));
            continue;
        }
        const bool en_un_altre_disc = opcions_per(copia, test, estat).carpeta_en_un_altre_disc;
        std::map<std::string, std::string> acordades;
        Result<ResultatSync> sincronitzat = sync_amb_estat(copia, test, estat, &acordades, &diari);
        if (!sincronitzat) {
            // The run ends and the configuration stays as it was, but the transfers that
            // finished, in this game and in the games before it, are kept for the next run.
            if (!test) {
                for (const auto& [nom, hash] : acordades) estat.acordades[copia.path][nom] = hash;
                for (const VideojocConfig& conegut : coneguts) {
                    auto& anotades = estat.acordades[conegut.path];
                    anotades.clear();
                    Videojoc joc_conegut;
                    joc_conegut.path = conegut.path;
                    joc_conegut.recursiu = conegut.recursiu;
                    for (const PartidaGuardadaConfig& entry : conegut.partides_guardades) {
                        std::string nom = joc_conegut.nom_de_clau(entry.path);
                        if (!nom.empty()) anotades[std::move(nom)] = entry.hash;
                    }
                }
                // The downloads' folders first: a hash recorded here must describe a file on disk.
                // The state then holds all the journal said, and the journal can go.
                if (flushes->flush() && save_client_state(estat, state_path)) (void)diari.eliminar();
            }
            return sincronitzat.take_error();
        }
        ResultatSync resultat = std::move(*sincronitzat);
        fet.report += "\n* " + copia.nom + ":\n" + resultat.report;
        // Said beside the report, which keeps one line per save: the user believes the files in
        // those subfolders are kept on the server, and they are not.
        if (!resultat.subcarpetes_omeses.empty())
            avisos.push_back(avis_subcarpetes_omeses(copia.nom, copia.path, resultat.subcarpetes_omeses));
        if (resultat.subcarpetes_sense_servidor) avisos.push_back(avis_subcarpetes_sense_servidor(copia.nom));
        servidor_enrere = servidor_enrere || resultat.servidor_ha_perdut_dades;
        // The folder's file system is remembered, except while deletions wait for it to come back.
        if (auto dispositiu = device_of(copia.path);
            dispositiu && !(en_un_altre_disc && resultat.eliminacions_omeses))
            estat.dispositius[copia.path] = *dispositiu;
        estat.carpetes[copia.path] = carpeta;
        coneguts.push_back({copia.nom, copia.path, copia.partides_guardades_list(), copia.recursiu});
        fet.jocs.push_back({copia.nom, copia.path, std::nullopt, std::move(resultat)});
        fet.sincronitzats.push_back(std::move(copia));
    }
    if (auto ara = api->estat_servidor()) estat.servidors[config.server.url] = *ara;
    if (servidor_enrere) {
        const std::string line = servidor_enrere_line();
        fet.report = line + fet.report;
        fet.text_servidor_enrere = text_de_linia(std::string_view(line).substr(1));
    }
    if (test) {
        for (VideojocConfig& entry : config.videojocs_habilitats.list) {
            for (const VideojocConfig& conegut : coneguts) {
                if (conegut.nom == entry.nom && conegut.path == entry.path)
                    entry.partides_guardades = conegut.partides_guardades;
            }
        }
        return fet;
    }
    RK_TRY_VOID(flushes->flush());
    flushes.reset();
    if (auto guardat = guardar_partides_conegudes(coneguts); !guardat) {
        fet.save_error = guardat.take_error();
        return fet;
    }
    // Their known saves are in the configuration now, which the next run takes as they are.
    for (const VideojocConfig& conegut : coneguts) estat.acordades.erase(conegut.path);
    Result<void> guardat = estat == estat_desat ? Result<void>{} : save_client_state(estat, state_path);
    if (!guardat) {
        fet.save_error = guardat.take_error();
    } else {
        // The known saves and the state hold all the journal said. Should it stay, its hashes
        // would only be older than the known ones: at worst a conflict copy, never a loss.
        (void)diari.eliminar();
    }
    (void)cache.save(cache_path);
    return fet;
}

std::optional<std::string> altra_carpeta_amb_el_nom(const std::vector<VideojocConfig>& jocs,
                                                    std::string_view nom, std::string_view path) {
    for (const VideojocConfig& joc : jocs) {
        if (joc.nom != nom || joc.path == path) continue;
        std::error_code ec;
        if (std::filesystem::equivalent(joc.path, path, ec)) continue;
        return joc.path;
    }
    return std::nullopt;
}

std::string avis_nom_compartit(std::string_view nom, std::string_view altra_carpeta) {
    return fill(tr("El nom '{}' ja l'utilitza la carpeta {}: totes dues carpetes compartiran les partides "
                   "d'aquest joc al servidor."),
                {nom, altra_carpeta});
}

std::string carpeta_absoluta(std::string_view path) {
    std::error_code ec;
    std::filesystem::path absoluta = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec) return std::string(path);
    std::string text = absoluta.lexically_normal().string();
    // "saves" and "saves/" name one folder.
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::optional<std::string> avis_carpeta_relativa(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    return fill(tr("La carpeta \"{}\" és relativa: cada execució la buscarà des de la seva pròpia carpeta de "
                   "treball, i des d'una altra trobaria una altra carpeta. Per fer servir sempre aquesta, "
                   "afegeix-la amb la ruta absoluta: {}"),
                {path, carpeta_absoluta(path)});
}

PreparacioPeticions::PreparacioPeticions() : m_carrega(start_loading_curl_library()) {}

PreparacioPeticions::~PreparacioPeticions() {
    if (m_carrega.joinable()) m_carrega.join();
}

}  // namespace rovak
