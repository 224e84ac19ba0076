#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base/fd_guard.h"
#include "base/hash.h"
#include "base/text.h"
#include "videojoc/decisio.h"
#include "videojoc/historial.h"
#include "videojoc/lots.h"
#include "videojoc/mod.h"
#include "videojoc/partides_guardades_api.h"
#include "videojoc/sync_progress.h"

namespace rovak {
namespace {

// For each name the run handled, the hash that both sides held once it was
// handled. Only these become the known saves: a file the game wrote or
// created while the run was going was never compared with the server, and
// recording it as agreed would make the next run delete or overwrite it.
// Each one is also told as it is reached, so it can be written down before the run ends.
class Acords {
public:
    using Avis = std::function<void(const std::string& nom, const std::string& hash)>;

    explicit Acords(Avis avis = {}) : m_avis(std::move(avis)) {}

    void acordar(const std::string& nom, const std::string& hash) {
        m_hashes[nom] = hash;
        if (m_avis) m_avis(nom, hash);
    }
    const std::map<std::string, std::string>& hashes() const { return m_hashes; }

private:
    std::map<std::string, std::string> m_hashes;
    Avis m_avis;
};

// Keeps what a local save holds in the history before the run replaces or
// deletes it. When the copy cannot be made the failure is remembered, so the
// run can leave that save as it is and go on with the others.
struct Preservar {
    HistorialLocal* historial;
    const std::string& videojoc;
    std::optional<Error> fallada;
    // When the copy failed after the save had already been replaced or moved aside: the name of
    // the backup beside the save that holds what the game had written into it.
    std::optional<std::string> conservat_a;

    Result<void> operator()(const PartidaGuardada& partida, std::string_view motiu) {
        if (historial == nullptr) return {};
        auto guardat = historial->guardar(videojoc, partida.nom, partida.path, motiu);
        if (!guardat) fallada = guardat.error();
        return guardat;
    }
};

std::string report_line_sense_copia(std::string_view nom, std::string_view missatge) {
    return "    ❌ " + fill(tr("Sense còpia a l'historial, no s'ha tocat: {} ({})"), {nom, missatge}) + "\n";
}

std::string report_line_conservat_sense_copia(std::string_view nom, std::string_view backup,
                                              std::string_view missatge) {
    return "    ❌ " +
           fill(tr("No s'ha pogut desar a l'historial el que el joc acabava d'escriure a {}: és a {}, a la "
                   "mateixa carpeta, i es pujarà al servidor a la propera sincronització ({})"),
                {nom, backup, missatge}) +
           "\n";
}

std::string report_line_en_escriptura(std::string_view nom) {
    return "    ⏳ " +
           fill(tr("El joc l'està escrivint, es deixa per a la propera sincronització: {}"), {nom}) + "\n";
}

std::string report_line_no_sincronitzada(std::string_view nom, std::string_view motiu) {
    return "    ❌ " + fill(tr("No s'ha sincronitzat: {} ({})"), {nom, motiu}) + "\n";
}

// Why a download cannot land at `path`, found in the folder itself before any request: the
// place holds something that is not a save file, or a link to nowhere.
std::optional<std::string> lloc_no_apte(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) != 0)
            return std::string(tr("és un enllaç a un fitxer que no existeix; corregeix o esborra l'enllaç"));
    }
    if (!S_ISREG(st.st_mode))
        return std::string(tr("al seu lloc hi ha una carpeta o un fitxer especial, no un fitxer normal"));
    return std::nullopt;
}

std::string_view as_text(const Contingut& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether a file just taken out from under a save's name may still change: some process (the
// game) holds it open for writing, and may write into it after any look. Nobody can open it
// anew, as only this run knows its temporary name, so once no writer holds it what it holds is
// final. A read lease is refused exactly while the file is open for writing anywhere; where
// leases cannot be taken, nothing is known.
std::optional<bool> obert_per_escriure(const std::string& path) {
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::nullopt;
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return false;
    }
    if (errno == EAGAIN) return true;
    return std::nullopt;
}

// What a file taken out from under a save's name holds for good, or nothing while a writer
// holds it: then it is to be kept whatever it holds now. The check of writers comes first, so
// the hash read after it is the last word.
std::optional<std::string> contingut_final(const std::string& path) {
    if (obert_per_escriure(path).value_or(false)) return std::nullopt;
    return PartidaGuardada::hash_file(path);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// How many times one run lists a game again after the server refused a write because another
// machine changed the save since the listing; past that the refusal ends the run.
constexpr int MAX_RELISTINGS = 5;

// What a write expects the server to hold, from the server's record the decision was made on:
// nothing there when there was no record. A listed hash that is empty promises nothing.
Precondicio segons(const PartidaGuardada* remota) {
    if (remota == nullptr) return Precondicio::absent();
    if (remota->hash.empty()) return {};
    return Precondicio::amb_hash(remota->hash);
}

// A refusal by the server ends the run just as a transport failure does.
Result<void> pujar(const PartidaGuardada& partida, PartidesGuardadesAPI& api, const Precondicio& esperat) {
    RK_TRY_ASSIGN(UserOutcome refus, api.post_partida_guardada(partida, esperat));
    if (refus) return make_error(std::move(*refus));
    return {};
}

// A record for the file `nom` beside `base` in the same folder. In a game that includes its
// subfolders `nom` is a path in the game's folder; its file is beside `base` all the same.
PartidaGuardada germana(const PartidaGuardada& base, const std::string& nom) {
    PartidaGuardada partida = PartidaGuardada::from_partida_guardada(base);
    std::string_view path = partida.path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    std::string folder;
    if (slash != std::string_view::npos) folder = path.substr(0, slash + 1);
    const std::size_t fitxer = nom.rfind('/');
    partida.path = folder + (fitxer == std::string::npos ? nom : nom.substr(fitxer + 1));
    partida.nom = nom;
    return partida;
}

// The history copy of content the game wrote into a save the run has already replaced or moved,
// and which now lives in the backup `backup`: a failure says where it is.
Result<void> preservar_conservat(Preservar& preservar, const PartidaGuardada& origen,
                                 const std::string& backup) {
    Result<void> guardat = preservar(origen, motiu::CONFLICTE);
    if (!guardat) preservar.conservat_a = backup;
    return guardat;
}

// Copies what the file at `font` (by default the save itself) holds now to a backup name
// beside the save on both sides, so that content nobody has compared yet survives what comes next.
Result<void> guardar_copia(const PartidaGuardada& partida, PartidesGuardadesAPI& api, Acords& acords,
                           Preservar& preservar, const std::string* font = nullptr) {
    const std::string backup = nom_backup(std::chrono::system_clock::now(), partida.nom);
    PartidaGuardada copia = germana(partida, backup);
    PartidaGuardada origen = PartidaGuardada::from_partida_guardada(partida);
    if (font != nullptr) origen.path = *font;
    RK_TRY_VOID(preservar(copia, motiu::CONFLICTE));
    RK_TRY_ASSIGN(Replacement fitxer, copia.preparar_substitut());
    RK_TRY_ASSIGN(std::string hash, origen.copiar_en(fitxer.temp.fd(), fitxer.temp.path()));
    RK_TRY_VOID(copia.posar(std::move(fitxer)));
    // A file taken out from under the save's name goes once the caller is done with it: its
    // content is in the backup before anything (the history copy included) may fail.
    if (font != nullptr) RK_TRY_VOID(preservar_conservat(preservar, origen, backup));
    copia.hash = hash;
    RK_TRY_VOID(pujar(copia, api, Precondicio::absent()));
    acords.acordar(backup, hash);
    return {};
}

// Keeps a file taken out from under the save's name (by an exchange or a move aside) that holds
// content nobody has compared yet: the file itself, not a copy, becomes the backup beside the
// save, so a write the game still makes through a descriptor it opened before lands in a file
// that stays. It goes to the history and the server as `guardar_copia`'s copy does.
Result<void> conservar_tret(TempFile& tret, const PartidaGuardada& partida, PartidesGuardadesAPI& api,
                            Acords& acords, Preservar& preservar) {
    const std::string backup = nom_backup(std::chrono::system_clock::now(), partida.nom);
    PartidaGuardada copia = germana(partida, backup);
    RK_TRY_ASSIGN(bool posat, tret.keep_as_new(copia.path));
    // A name made meanwhile, or a file system that cannot promise not to replace one: a copy.
    if (!posat) return guardar_copia(partida, api, acords, preservar, &tret.path());
    // In the history under the save's own name, as the copy would be.
    PartidaGuardada origen = PartidaGuardada::from_partida_guardada(partida);
    origen.path = copia.path;
    RK_TRY_VOID(preservar_conservat(preservar, origen, backup));
    RK_TRY_ASSIGN(std::string hash, copia.hash_llegit());
    copia.hash = hash;
    RK_TRY_VOID(pujar(copia, api, Precondicio::absent()));
    acords.acordar(backup, hash);
    return {};
}

// A save's content brought from the server into a file beside where it goes, and its hash.
struct Baixada {
    Replacement fitxer;
    std::string hash;
};

// The content of `remota` in a file ready to take the place of `desti`: from `lots` when a batch
// brought it already, otherwise straight from the server into the file as it arrives.
Result<Baixada> baixar(const PartidaGuardada& remota, const PartidaGuardada& desti, PartidesGuardadesAPI& api,
                       Lots* lots) {
    RK_TRY_ASSIGN(Replacement fitxer, desti.preparar_substitut());
    if (auto baixada = lots != nullptr ? lots->treure(remota) : std::nullopt) {
        RK_TRY_VOID(write_all(fitxer.temp.fd(), as_text(baixada->contingut), fitxer.temp.path()));
        return Baixada{std::move(fitxer), std::move(baixada->hash)};
    }
    RK_TRY_ASSIGN(std::string hash, api.get_partida_guardada_a(remota, fitxer.temp.fd(), fitxer.temp.path()));
    return Baixada{std::move(fitxer), std::move(hash)};
}

// Puts `fitxer` in place of the save, which held `vist` when last looked at. The exchange
// hands back the file it took out, so a write by the game after that look is kept as a backup
// (in the folder, the history and on the server) instead of going with the old file. Returns
// whether that happened.
Result<bool> reemplacar(const PartidaGuardada& partida, Replacement fitxer, const std::string& vist,
                        PartidesGuardadesAPI& api, Acords& acords, Preservar& preservar) {
    RK_TRY_ASSIGN(std::optional<TempFile> anterior, partida.intercanviar(fitxer));
    if (anterior) {
        if (contingut_final(anterior->path()) == vist) return false;
        RK_TRY_VOID(conservar_tret(*anterior, partida, api, acords, preservar));
        return true;
    }
    // The file system cannot exchange two names (or the save is gone): the save is looked at
    // once more right before the rename, which leaves only that instant for a write to go unseen.
    bool canviat = false;
    if (PartidaGuardada::hash_file(partida.path) != vist) {
        RK_TRY_VOID(guardar_copia(partida, api, acords, preservar));
        canviat = true;
    }
    RK_TRY_VOID(partida.posar(std::move(fitxer)));
    return canviat;
}

// Downloads the server's copy over the local file. `esperat` is the hash the
// local file had when the run decided (null when there was none); if the file
// no longer has it, the game wrote it since, and that content is kept under a
// backup name first. Returns whether that happened.
// `lots`, when given, may hold the content already, brought by a batch, or even a
// new save's file, written ahead.
Result<bool> descarregar(const PartidaGuardada& remota, const std::string* esperat, PartidesGuardadesAPI& api,
                         Acords& acords, Preservar& preservar, std::string_view motiu, Lots* lots = nullptr) {
    if (lots != nullptr && !file_exists(remota.path)) {
        // Written ahead with its batch and already on disk: it only needs its name.
        RK_TRY_ASSIGN(std::optional<std::string> posada, lots->posar(remota));
        if (posada) {
            acords.acordar(remota.nom, *posada);
            return false;
        }
    }
    RK_TRY_ASSIGN(Baixada baixada, baixar(remota, remota, api, lots));
    const std::string& hash = baixada.hash;
    const bool reemplaca = file_exists(remota.path);
    // Content that is not what the listing promised never replaces anything;
    // an empty listed hash promises nothing, which is enough only for a new file.
    if ((reemplaca || !remota.hash.empty()) && hash != remota.hash)
        return make_error(
            tr("ha canviat al servidor des que s'ha llistat (potser l'ha desat un altre "
               "ordinador mentrestant)"));

    if (!reemplaca) {
        RK_TRY_VOID(remota.posar(std::move(baixada.fitxer)));
        acords.acordar(remota.nom, hash);
        return false;
    }
    bool canviat = false;
    const std::string vist = PartidaGuardada::hash_file(remota.path);
    if (esperat == nullptr || vist != *esperat) {
        RK_TRY_VOID(guardar_copia(remota, api, acords, preservar));
        canviat = true;
    }
    RK_TRY_VOID(preservar(remota, motiu));
    RK_TRY_ASSIGN(bool escrit_despres,
                  reemplacar(remota, std::move(baixada.fitxer), vist, api, acords, preservar));
    acords.acordar(remota.nom, hash);
    return canviat || escrit_despres;
}

// The server deleted the save and the local copy was unchanged at the scan.
// A copy the game changed since is uploaded instead of being deleted. The save is moved aside
// before it is looked at, so a write by the game can no longer land in a file about to go.
Result<Accio> eliminar_local(const PartidaGuardada& local, PartidesGuardadesAPI& api, Acords& acords,
                             Preservar& preservar) {
    if (!file_exists(local.path)) return Accio::EliminarLocal;
    RK_TRY_VOID(preservar(local, motiu::ELIMINACIO));
    RK_TRY_ASSIGN(TempFile apartat, local.apartar_fitxer());
    const std::optional<std::string> definitiu = contingut_final(apartat.path());
    if (definitiu == local.hash) {
        RK_TRY_VOID(apartat.remove());
        return Accio::EliminarLocal;
    }
    // Put back, unless the game made a new file under the name meanwhile: then the one moved
    // aside is kept as a backup and the new one is the save.
    RK_TRY_ASSIGN(bool tornat, apartat.keep_flushed_as_new(local.path));
    if (!tornat) {
        RK_TRY_VOID(conservar_tret(apartat, local, api, acords, preservar));
        if (!file_exists(local.path)) return Accio::Conflicte;
    }
    // Uploaded as it is now: what the scan saw is gone.
    PartidaGuardada pujada = local;
    pujada.hash = tornat && definitiu ? *definitiu : std::string();
    RK_TRY_VOID(pujar(pujada, api, Precondicio::absent()));
    // What was put back is what the next run compares with; a file made under the name
    // meanwhile, or one the game was still writing, is left unknown, to be compared then.
    if (tornat && definitiu) acords.acordar(local.nom, *definitiu);
    return Accio::PujarLocal;
}

// Both sides changed the save since the last run, and both versions are always kept: one under
// the save's own name, the other under a backup name on both sides, so no rule of this program
// ever has to guess which one the player wants to let go. Comparing `modificat_ns` only picks
// which one keeps the name, and it is not a comparison of ages: it is the nanosecond part of the
// local file's modification time alone, and the server's record takes it from the same local
// file: from the scan's own stat when the scan has read the file, so the two are then equal,
// and from a stat of its own for a large file still being read (when the game wrote it in
// between, either may win). The usual outcome is that the local copy keeps the name and the
// server's content becomes the backup.
Result<void> resoldre(const PartidaGuardada& local, const PartidaGuardada& remota, PartidesGuardadesAPI& api,
                      Acords& acords, Preservar& preservar) {
    const std::string backup = nom_backup(std::chrono::system_clock::now(), remota.nom);

    if (local.modificat_ns < remota.modificat_ns) {
        // The server's copy becomes the save; the local one is kept as the backup.
        PartidaGuardada copia_local = germana(local, backup);
        RK_TRY_VOID(preservar(copia_local, motiu::CONFLICTE));
        RK_TRY_ASSIGN(Replacement fitxer, copia_local.preparar_substitut());
        RK_TRY_ASSIGN(const std::string hash_copia, local.copiar_en(fitxer.temp.fd(), fitxer.temp.path()));
        RK_TRY_VOID(copia_local.posar(std::move(fitxer)));
        copia_local.hash = hash_copia;
        RK_TRY_VOID(descarregar(remota, &hash_copia, api, acords, preservar, motiu::CONFLICTE));
        // Uploaded too: a backup only in the folder would be recorded as known
        // and then taken for a save deleted on the server by the next run.
        RK_TRY_VOID(pujar(copia_local, api, Precondicio::absent()));
        acords.acordar(backup, hash_copia);
        return {};
    }

    // The local copy stays the save; the server's former content becomes the backup.
    PartidaGuardada copia_remota = germana(remota, backup);
    RK_TRY_ASSIGN(Baixada baixada, baixar(remota, copia_remota, api, nullptr));
    RK_TRY_VOID(preservar(copia_remota, motiu::CONFLICTE));
    RK_TRY_VOID(copia_remota.posar(std::move(baixada.fitxer)));
    const std::string hash_remot = baixada.hash;
    copia_remota.hash = hash_remot;
    RK_TRY_VOID(pujar(copia_remota, api, Precondicio::absent()));
    acords.acordar(backup, hash_remot);
    // Only over the very version just kept as the backup: a newer one is never replaced unseen.
    RK_TRY_VOID(pujar(local, api, Precondicio::amb_hash(hash_remot)));
    acords.acordar(local.nom, local.hash);
    return {};
}

template <typename T>
const T* find_or_null(const std::map<std::string, const T*>& lookup, const std::string& nom) {
    auto it = lookup.find(nom);
    return it == lookup.end() ? nullptr : it->second;
}

// Carries out the action; the action really taken, which differs when the
// folder changed since the scan. `hash_local` makes sure the local save's hash is at hand: a
// new save may still be hashing while it is uploaded.
Result<Accio> executar(Accio accio, const PartidaGuardada* local, const PartidaGuardada* remota,
                       PartidesGuardadesAPI& api, Acords& acords, Preservar& preservar, Lots& lots,
                       const std::function<Result<void>()>& hash_local) {
    switch (accio) {
        case Accio::PartidaOk:
            acords.acordar(local->nom, local->hash);
            return accio;
        case Accio::DescarregarRemotModificat:
        case Accio::DescarregarRemota: {
            RK_TRY_ASSIGN(bool canviat, descarregar(*remota, local ? &local->hash : nullptr, api, acords,
                                                    preservar, motiu::DESCARREGA, &lots));
            return canviat ? Accio::Conflicte : accio;
        }
        case Accio::PujarLocalModificat:
        case Accio::PujarLocal:
            RK_TRY_VOID(pujar(*local, api, segons(remota)));
            RK_TRY_VOID(hash_local());
            acords.acordar(local->nom, local->hash);
            return accio;
        case Accio::Conflicte:
            RK_TRY_VOID(resoldre(*local, *remota, api, acords, preservar));
            return accio;
        case Accio::EliminarLocal:
            return eliminar_local(*local, api, acords, preservar);
        case Accio::EliminarRemot:
            RK_TRY_VOID(api.delete_partida_guardada(*remota, segons(remota)));
            return accio;
    }
    return accio;
}

// An empty listing would have every unchanged local save deleted as "deleted
// on the server". When the server does not even know the game, that is a
// server that lost its data or another account, not a user who deleted the
// saves: the known hashes are then set aside and the saves uploaded again.
Result<bool> servidor_ha_oblidat_el_joc(const Videojoc& joc, PartidesGuardadesAPI& api) {
    RK_TRY_ASSIGN(std::vector<std::string> jocs, api.get_videojocs());
    return std::find(jocs.begin(), jocs.end(), joc.nom) == jocs.end();
}

// Whether the store behind this listing lost changes that an earlier run saw.
bool ha_tornat_enrere(const std::optional<EstatServidor>& vist, const std::optional<EstatServidor>& ara) {
    if (!vist || !ara) return false;
    return ara->identitat != vist->identitat || ara->revisio < vist->revisio;
}

// The same for an address this client never synchronised with, while it did with others: the
// user gave the server a new name, or put a restored copy of it at a new address. The known
// hashes came from one of those stores, so a store none of them was is treated as one that lost
// changes, as is an older revision of one of them; the same store, as far as it was seen, is not.
bool ha_tornat_enrere_a_una_altra_adreca(const std::vector<EstatServidor>& vistos,
                                         const std::optional<EstatServidor>& ara) {
    if (vistos.empty() || !ara) return false;
    for (const EstatServidor& vist : vistos)
        if (vist.identitat == ara->identitat && ara->revisio >= vist.revisio) return false;
    return true;
}

// Every known save, of two or more, missing from the folder at once is a folder that is not
// what it was (an unmounted drive leaves an empty mount point), not a player who deleted them.
bool falten_totes(const std::map<std::string, const std::string*>& known,
                  const std::map<std::string, const PartidaGuardada*>& locals) {
    if (known.size() < 2) return false;
    return std::none_of(known.begin(), known.end(),
                        [&](const auto& parell) { return locals.contains(parell.first); });
}

std::string eliminacions_omeses_line(const std::string& nom) {
    return "    ⚠ " +
           fill(tr("Eliminacions omeses: la carpeta no té les partides de l'última sincronització o és "
                   "en un altre disc (potser no està muntat). Si les has esborrat tu, confirma-ho amb "
                   "--allow-deletes {}"),
                {nom}) +
           "\n";
}

// One synchronisation run of one game, a method per step: index the three views, guard an
// empty listing, decide each name, offer batches ahead, carry each decision out, and record
// the known saves. It lives for one run and works on the game it was given.
class ExecucioSync {
public:
    ExecucioSync(Videojoc& joc, PartidesGuardadesAPI& api, const OpcionsSync& opcions)
        : m_joc(joc),
          m_api(api),
          m_opcions(opcions),
          m_acords([this](const std::string& nom, const std::string& hash) { avisar_acord(nom, hash); }),
          m_preservar{opcions.historial, joc.nom, std::nullopt, std::nullopt},
          m_lots(api, joc.nom) {}
    ExecucioSync(const ExecucioSync&) = delete;
    ExecucioSync& operator=(const ExecucioSync&) = delete;

    Result<ResultatSync> sincronitzar() {
        Result<ResultatSync> fet = executar_run();
        // Also when the run ends early: what it finished must not look unknown to the next.
        if (m_opcions.acordades != nullptr && !m_opcions.test) *m_opcions.acordades = m_acords.hashes();
        return fet;
    }

private:
    Result<ResultatSync> executar_run() {
        if (m_opcions.progress != nullptr) m_opcions.progress->joc(m_joc.nom);
        RK_TRY_VOID(indexar());
        RK_TRY_VOID(vigilar_llistat_buit());
        m_protegir = !m_opcions.permetre_eliminacions &&
                     (m_opcions.carpeta_en_un_altre_disc || falten_totes(m_known, m_locals));
        for (auto it = m_noms.begin(); it != m_noms.end();) {
            RK_TRY_ASSIGN(Pas pas, tractar(it));
            if (pas == Pas::Seguent) {
                ++it;
                ++m_fets;
            }
        }
        // Every local name was reached above; this only makes that plain.
        RK_TRY_VOID(m_joc.completar_totes(m_pendents));
        if (m_resultat.eliminacions_omeses) {
            const std::string line = eliminacions_omeses_line(m_joc.nom);
            m_report += line;
            m_resultat.text_eliminacions_omeses = text_de_linia(line);
        }
        RK_TRY_VOID(registrar());
        m_resultat.report = std::move(m_report);
        return std::move(m_resultat);
    }

    // A hash already known needs no word: the known saves hold it whenever the run ends.
    void avisar_acord(const std::string& nom, const std::string& hash) const {
        if (!m_opcions.en_acordar || m_opcions.test) return;
        const std::string* conegut = find_or_null(m_known, nom);
        if (conegut == nullptr || *conegut != hash) m_opcions.en_acordar(nom, hash);
    }

    // The save's line in the report, and the same outcome for a front end that reads it whole.
    void anotar(const std::string& nom, Accio accio, Desenllac desenllac, const std::string& line) {
        m_report += line;
        m_resultat.partides.push_back({nom, accio, desenllac, text_de_linia(line)});
    }

    // Whether the loop goes on to the next name or decides this one again.
    enum class Pas { Seguent, Repetir };

    // The folder, the server's listing and the known saves, each by save name.
    Result<void> indexar() {
        for (const auto& [key, entry] : m_joc.partides_guardades) {
            std::string nom = m_joc.nom_de_clau(key);
            if (!nom.empty()) m_known.insert_or_assign(std::move(nom), &entry.hash);
        }
        if (m_opcions.acordades_abans != nullptr) {
            for (const auto& [nom, hash] : *m_opcions.acordades_abans) m_known.insert_or_assign(nom, &hash);
        }
        // A large save this machine has not synchronised yet may still be hashing when the
        // run goes on: unless the server has it too, it is uploaded whatever its hash, and the
        // hash is waited for only once the save is on the server, rather than before the
        // first save leaves.
        RK_TRY_ASSIGN(m_pendents, m_joc.load_partides_locals([this](const std::string& nom_partida) {
            return !m_known.contains(nom_partida);
        }));
        // Told once per run, here and not at the second scan; the report itself stays one
        // line per save.
        if (m_opcions.registre.avis)
            for (const std::string& descartada : m_joc.partides_descartades)
                m_opcions.registre.avis(avis_nom_no_utf8(descartada));
        m_resultat.subcarpetes_omeses = m_joc.subcarpetes_omeses;
        RK_TRY_VOID(m_joc.fetch_partides_remotes(m_api));
        // A server that keeps plain file names only cannot take the saves in subfolders: the
        // folder's own files are synchronised, and those are left as they are on both sides,
        // known hashes included, until a server takes them.
        const bool subcarpetes = m_joc.recursiu && m_api.accepta_subcarpetes();
        if (m_joc.recursiu && !subcarpetes) {
            std::erase_if(m_known,
                          [](const auto& parell) { return parell.first.find('/') != std::string::npos; });
            for (const auto& [key, entry] : m_joc.partides_guardades)
                if (m_joc.nom_de_clau(key).find('/') != std::string::npos) m_retinguts.push_back(entry);
            for (const auto& partida : m_joc.partides_locals)
                if (partida.nom.find('/') != std::string::npos) m_resultat.subcarpetes_sense_servidor = true;
        }
        // Later entries win on equal names, as the lists are walked in order.
        for (const auto& partida : m_joc.partides_locals) {
            if (!subcarpetes && partida.nom.find('/') != std::string::npos) continue;
            m_locals.insert_or_assign(partida.nom, &partida);
        }
        indexar_remotes();
        // std::string orders by unsigned bytes, so "B.sav" < "a.sav" < "b.sav".
        for (const auto& [nom, partida] : m_locals) m_noms.insert(nom);
        for (const auto& [nom, partida] : m_remotes) m_noms.insert(nom);
        m_resultat.servidor_ha_perdut_dades =
            m_opcions.servidor_vist ? ha_tornat_enrere(m_opcions.servidor_vist, m_api.estat_servidor())
                                    : ha_tornat_enrere_a_una_altra_adreca(m_opcions.servidors_altres_adreces,
                                                                          m_api.estat_servidor());
        if (m_resultat.servidor_ha_perdut_dades) m_known.clear();
        return {};
    }

    void indexar_remotes() {
        m_remotes.clear();
        for (const auto& partida : m_joc.partides_remotes) m_remotes.insert_or_assign(partida.nom, &partida);
    }

    // An empty listing would have every unchanged local save deleted as "deleted on the
    // server". When the server does not even know the game, that is a server that lost its
    // data or another account, not a user who deleted the saves: the known hashes are then
    // set aside and the saves uploaded again.
    Result<void> vigilar_llistat_buit() {
        if (!m_remotes.empty()) return {};
        const bool esborraria = std::any_of(m_locals.begin(), m_locals.end(), [&](const auto& parell) {
            const std::string* hash = find_or_null(m_known, parell.first);
            return hash != nullptr && *hash == parell.second->hash;
        });
        if (!esborraria) return {};
        RK_TRY_ASSIGN(bool oblidat, servidor_ha_oblidat_el_joc(m_joc, m_api));
        if (oblidat) m_known.clear();
        return {};
    }

    std::optional<Accio> decidir(const std::string& nom) const {
        return decide(find_or_null(m_locals, nom), find_or_null(m_remotes, nom), find_or_null(m_known, nom));
    }

    // Offers the small uploads or downloads among the names from `from` on to batches, so
    // that they are on the server, or at hand, by the time the loop reaches them.
    void oferir_lots(std::set<std::string>::const_iterator from, bool pujades) {
        std::vector<PujadaLot> a_pujar;
        std::vector<Accio> accions;
        std::vector<const PartidaGuardada*> a_baixar;
        for (std::size_t vistes = 0; from != m_noms.end() && vistes < 4 * Lots::MAX_PARTIDES;
             ++from, ++vistes) {
            // Still hashing, and far too large for a batch anyway.
            if (m_lots.provada(*from) || m_pendents.per_nom.contains(*from)) continue;
            const std::optional<Accio> accio = decidir(*from);
            if (!accio) continue;
            if (pujades && es_pujada(*accio)) {
                a_pujar.push_back(
                    PujadaLot{find_or_null(m_locals, *from), segons(find_or_null(m_remotes, *from))});
                accions.push_back(*accio);
            } else if (!pujades && es_baixada(*accio) && from->find('/') == std::string::npos) {
                // A save in a subfolder comes alone, once its subfolder is made.
                a_baixar.push_back(find_or_null(m_remotes, *from));
                // One answer's worth at a time: what a batch brings is held until the loop
                // reaches it.
                if (a_baixar.size() == Lots::MAX_PARTIDES) break;
            }
        }
        if (pujades) {
            m_lots.pujar(a_pujar, accions);
        } else {
            m_lots.descarregar(a_baixar);
        }
    }

    // Decides the name at `it` and carries the decision out, adding its report line.
    Result<Pas> tractar(std::set<std::string>::const_iterator it) {
        const std::string& nom = *it;
        if (m_opcions.progress != nullptr && m_avisat != &nom)
            m_opcions.progress->partida(nom, m_fets + 1, m_noms.size());
        // A name decided again (after a batch or a new listing) is told once.
        m_avisat = &nom;
        if (auto pujada = m_lots.pujada(nom)) {
            // A batch already stored it.
            m_acords.acordar(nom, pujada->hash);
            anotar(nom, pujada->accio, Desenllac::Fet, report_line(pujada->accio, nom));
            return Pas::Seguent;
        }
        const PartidaGuardada* local = find_or_null(m_locals, nom);
        const PartidaGuardada* remota = find_or_null(m_remotes, nom);
        const std::string* hash_conegut = find_or_null(m_known, nom);
        // A save still hashing that only this folder has is uploaded whatever its hash. Any
        // other is compared, so its hash is waited for first (a new listing may list it).
        if (m_opcions.test || remota != nullptr || hash_conegut != nullptr)
            RK_TRY_VOID(m_joc.completar(m_pendents, nom));
        std::optional<Accio> accio = decide(local, remota, hash_conegut);
        if (m_protegir && (accio == Accio::EliminarRemot || accio == Accio::EliminarLocal)) {
            retenir(nom, *accio, local);
            return Pas::Seguent;
        }
        if (!accio) return Pas::Seguent;
        if (m_opcions.test) {
            anotar(nom, *accio, Desenllac::Fet, report_line(*accio, nom));
            return Pas::Seguent;
        }
        if (accio == Accio::Conflicte || es_baixada(*accio)) {
            // A save in a subfolder lands in its own subfolder, made for it when missing.
            std::optional<std::string> motiu;
            RK_TRY_ASSIGN(motiu, preparar_subcarpetes(m_joc.path, nom));
            if (!motiu) motiu = lloc_no_apte(remota != nullptr ? remota->path : local->path);
            // Nothing to ask the server about: this save alone waits, the others go on.
            if (motiu) {
                anotar(nom, *accio, Desenllac::LlocNoApte, report_line_no_sincronitzada(nom, *motiu));
                if (hash_conegut != nullptr) m_acords.acordar(nom, *hash_conegut);
                return Pas::Seguent;
            }
        }
        if (!m_lots.provada(nom) && (es_pujada(*accio) || es_baixada(*accio))) {
            oferir_lots(it, es_pujada(*accio));
            if (m_lots.pujada(nom)) return Pas::Repetir;
        }
        Result<Accio> fet = executar(*accio, local, remota, m_api, m_acords, m_preservar, m_lots,
                                     [&] { return m_joc.completar(m_pendents, nom); });
        if (!fet.ok() && m_preservar.fallada) {
            // Nothing replaced or deleted this save: it keeps its known hash, so the next run
            // decides the same way again. Unless it was replaced already: then the game's write
            // is a backup the next run finds unknown and uploads, and the save's own content is
            // one the server has.
            if (m_preservar.conservat_a) {
                anotar(nom, *accio, Desenllac::ConservatSenseCopia,
                       report_line_conservat_sense_copia(nom, *m_preservar.conservat_a,
                                                         m_preservar.fallada->message));
            } else {
                anotar(nom, *accio, Desenllac::SenseCopia,
                       report_line_sense_copia(nom, m_preservar.fallada->message));
            }
            m_preservar.fallada.reset();
            m_preservar.conservat_a.reset();
            if (hash_conegut != nullptr) m_acords.acordar(nom, *hash_conegut);
            return Pas::Seguent;
        }
        if (!fet.ok() && fet.error().kind == ErrorKind::ChangedWhileRead) {
            // The game is writing this save: what was read may be torn, so nothing of it is
            // recorded as agreed and the next run takes it up again.
            anotar(nom, *accio, Desenllac::EnEscriptura, report_line_en_escriptura(nom));
            if (hash_conegut != nullptr) m_acords.acordar(nom, *hash_conegut);
            return Pas::Seguent;
        }
        if (!fet.ok()) {
            // Another machine changed this save after the listing: list again and decide this
            // name afresh, so its version survives as the save or as a backup. Names the new
            // listing adds are left for the next run, which finds them unknown.
            if (fet.error().kind != ErrorKind::PreconditionFailed || m_relistings == MAX_RELISTINGS)
                return error_de_partida(nom, fet.take_error());
            ++m_relistings;
            RK_TRY_VOID(m_joc.fetch_partides_remotes(m_api));
            indexar_remotes();
            return Pas::Repetir;
        }
        anotar(nom, *fet, Desenllac::Fet, report_line(*fet, nom));
        return Pas::Seguent;
    }

    // A failed request ends the run; the user is told which save it was and why.
    Error error_de_partida(const std::string& nom, Error error) const {
        error.message = fill(tr("No s'ha pogut sincronitzar la partida {} del joc {}: {}. La sincronització "
                                "s'ha aturat; les partides que ja s'havien transferit queden anotades. "
                                "Torna-ho a provar quan el problema estigui resolt."),
                             {nom, m_joc.nom, error.message});
        return error;
    }

    // A deletion held back: the save stays known, so the deletion is decided again once the
    // folder is back.
    void retenir(const std::string& nom, Accio accio, const PartidaGuardada* local) {
        m_resultat.eliminacions_omeses = true;
        m_resultat.partides.push_back({nom, accio, Desenllac::Retinguda, {}});
        if (local != nullptr) m_acords.acordar(nom, local->hash);
        for (const auto& [key, entry] : m_joc.partides_guardades) {
            if (m_joc.nom_de_clau(key) == nom) m_retinguts.push_back(entry);
        }
    }

    Result<void> registrar() {
        if (m_opcions.test) {
            RK_TRY_VOID(m_joc.actualitzar_partides_guardades());
        } else {
            // The saves in the folder now, each with the hash both sides held once it was
            // handled. Files that changed or appeared since their name was handled are left
            // unknown (or keep the agreed hash), so the next run compares them again. Nothing
            // is read again for this: only the agreed hashes are recorded.
            RK_TRY_ASSIGN(std::vector<std::string> paths, m_joc.paths_partides());
            m_joc.partides_guardades.clear();
            for (std::string& path : paths) {
                auto acord = m_acords.hashes().find(m_joc.nom_de_clau(path));
                if (acord == m_acords.hashes().end()) continue;
                PartidaGuardadaConfig entry{path, acord->second};
                m_joc.partides_guardades.insert_or_assign(std::move(path), std::move(entry));
            }
        }
        for (const auto& entry : m_retinguts) m_joc.partides_guardades.insert_or_assign(entry.path, entry);
        return {};
    }

    Videojoc& m_joc;
    PartidesGuardadesAPI& m_api;
    const OpcionsSync& m_opcions;
    ResultatSync m_resultat;

    // The three views by save name. `m_known` points into the game's known saves, which
    // stay as they are until registrar.
    std::map<std::string, const std::string*> m_known;
    std::map<std::string, const PartidaGuardada*> m_locals;
    std::map<std::string, const PartidaGuardada*> m_remotes;
    std::set<std::string> m_noms;
    PartidesPendents m_pendents;

    // Deletions are held back: the folder moved to another drive or lost every known save.
    bool m_protegir = false;
    std::vector<PartidaGuardadaConfig> m_retinguts;

    std::string m_report;
    Acords m_acords;
    Preservar m_preservar;
    Lots m_lots;
    int m_relistings = 0;
    // Names already decided, for the progress observer, and the one last told.
    std::size_t m_fets = 0;
    const std::string* m_avisat = nullptr;
};

}  // namespace

std::string text_de_linia(std::string_view line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return std::string(line);
}

Result<std::string> Videojoc::sync(PartidesGuardadesAPI& api, bool test) {
    OpcionsSync opcions;
    opcions.test = test;
    RK_TRY_ASSIGN(ResultatSync resultat, sync(api, opcions));
    return std::move(resultat.report);
}

Result<ResultatSync> Videojoc::sync(PartidesGuardadesAPI& api, const OpcionsSync& opcions) {
    return ExecucioSync(*this, api, opcions).sincronitzar();
}

Result<void> Videojoc::resoldre_conflicte(const PartidaGuardada& local, const PartidaGuardada& remota,
                                          PartidesGuardadesAPI& api, HistorialLocal* historial) {
    Acords acords;
    Preservar preservar{historial, nom, std::nullopt, std::nullopt};
    return resoldre(local, remota, api, acords, preservar);
}

}  // namespace rovak
