#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/registre.h"
#include "base/result.h"
#include "videojoc/decisio.h"
#include "videojoc/escaneig.h"
#include "videojoc/partida_guardada.h"
#include "videojoc/partida_guardada_config.h"
#include "videojoc/partides_guardades_api.h"

namespace rovak {

class HistorialLocal;
class SyncProgress;

// What a synchronisation run is told besides the game itself.
struct OpcionsSync {
    bool test = false;
    // The store identity and revision that this client's last run saw from the server, if any.
    // A listing from another store, or from an older revision of it, means the server lost
    // changes: the run then trusts none of the known hashes, so no local save is deleted or
    // overwritten on the server's word.
    std::optional<EstatServidor> servidor_vist;
    // What this client saw at the other addresses it has synchronised with, when it has no
    // record for this one: the same server reached by a new name is matched by its store
    // identity, and a store seen at no address stands for one that lost changes too.
    std::vector<EstatServidor> servidors_altres_adreces;
    // Where the run's warnings for the user go (a save left out for its name, say).
    Registre registre;
    // The folder is no longer on the file system it was on at the end of the last run, as
    // when the drive that held it is not mounted.
    bool carpeta_en_un_altre_disc = false;
    // The user confirmed that saves missing from the folder were really deleted.
    bool permetre_eliminacions = false;
    // Hears which save the run has come to; it only informs and may be null.
    SyncProgress* progress = nullptr;
    // Where every local content the run replaces or deletes is kept before it does so; a save
    // whose copy fails is left untouched and reported, and the run goes on. None: no history.
    HistorialLocal* historial = nullptr;
    // By save name, hashes both sides held at the end of transfers that an earlier run finished
    // but could not record as known, because it ended early. They count as known on top of the
    // game's own known saves: without them, a save changed on one side since would look
    // changed on both and the older copy could win the conflict. None: there are none.
    const std::map<std::string, std::string>* acordades_abans = nullptr;
    // Where the run leaves, by save name, the hash both sides hold for each save it has handled,
    // whether it ends well or not, so that what it finished survives an early end.
    std::map<std::string, std::string>* acordades = nullptr;
    // Hears, as soon as the run reaches it, each hash both sides hold for a save that differs
    // from the known one, so that it can be written down before the run ends. May be empty.
    std::function<void(const std::string& nom, const std::string& hash)> en_acordar;
};

// How one save's decision ended in a run.
enum class Desenllac {
    Fet,                  // carried out; in test mode, what a real run would do
    Retinguda,            // a deletion held back (see ResultatSync::eliminacions_omeses)
    LlocNoApte,           // where the download would land holds no save file; nothing was asked
    SenseCopia,           // the local history could not keep the save's content: left untouched
    ConservatSenseCopia,  // the same once the save was replaced: the game's write is a backup beside it
    EnEscriptura,         // the game was writing it: left for the next run
};

// One save's line of the report, as a front end that shows more than text reads it.
struct ResultatPartida {
    std::string nom;
    Accio accio = Accio::PartidaOk;  // what the run decided for it
    Desenllac desenllac = Desenllac::Fet;
    // The report's line for it, without its indentation and line break; empty when it has none.
    std::string text;

    bool operator==(const ResultatPartida&) const = default;
};

struct ResultatSync {
    std::string report;
    // The same run save by save, in the report's order.
    std::vector<ResultatPartida> partides;
    // The report's line on held-back deletions, as a text of its own; empty when there is none.
    std::string text_eliminacions_omeses;
    // The listing came from a server that lost changes (see OpcionsSync::servidor_vist).
    bool servidor_ha_perdut_dades = false;
    // The subfolders the scan did not enter although they hold files (see
    // Videojoc::subcarpetes_omeses); the report does not name them, its caller tells the user.
    std::vector<std::string> subcarpetes_omeses;
    // The game includes its subfolders but the server keeps plain file names only: the saves in
    // subfolders were left as they are on both sides.
    bool subcarpetes_sense_servidor = false;
    // Deletions were held back, because the folder moved to another file system or every known
    // save (of two or more) was missing at once.
    bool eliminacions_omeses = false;
};

// Which saves, by name, a scan may leave hashing if they are large.
using Diferible = std::function<bool(const std::string& nom)>;

// The saves a scan left hashing, by name: where each is in the scan and in partides_locals.
struct PartidesPendents {
    std::unique_ptr<Escaneig> escaneig;
    std::map<std::string, std::pair<std::size_t, std::size_t>> per_nom;
};

// One enabled game: its folder, what the folder and the server hold, and the
// saves as they stood at the end of the last synchronisation.
class Videojoc {
public:
    std::string nom;
    std::string path;
    std::vector<PartidaGuardada> partides_locals;
    std::vector<PartidaGuardada> partides_remotes;
    std::map<std::string, PartidaGuardadaConfig> partides_guardades;
    // The saves in the folder's subfolders are the game's too: each is named by its path in the
    // folder, with "/" between the parts ("profile1/slot.sav").
    bool recursiu = false;
    // Full paths of the files the last scan left out because their names are
    // not UTF-8 text: such a name cannot travel to the server or into the
    // configuration file unchanged.
    std::vector<std::string> partides_descartades;
    // The subfolders, by name, that the last scan did not enter although they hold files: the
    // scan reads one level, and their files are not synchronised. In byte order.
    std::vector<std::string> subcarpetes_omeses;

    static Result<Videojoc> new_(std::string path);
    static Videojoc from(const Videojoc& other);
    Videojoc with_partides_guardades_list(const std::vector<PartidaGuardadaConfig>& list) &&;

    // The save's name for a path in the folder (a known save's key): the path inside the folder
    // for a game that includes its subfolders, the file name otherwise. Empty for a path in a
    // subfolder of a game that does not include them: such a save is not this game's now.
    std::string nom_de_clau(std::string_view clau) const;

    // Scans the folder into partides_locals, every save hashed.
    Result<void> load_partides_locals();
    // The same, except that the large saves `diferible` accepts may still be hashing when it
    // returns: their entries hold only their names and paths until `completar` fills them in.
    // The vector is not resized meanwhile.
    Result<PartidesPendents> load_partides_locals(const Diferible& diferible);
    Result<void> completar(PartidesPendents& pendents, const std::string& nom_partida);
    Result<void> completar_totes(PartidesPendents& pendents);
    // The full paths of the saves in the folder now, without reading them; names that are not
    // UTF-8 text go to `descartades` instead, when given, and the names of the subfolders that
    // hold files (at any depth) to `subcarpetes`, when given.
    Result<std::vector<std::string>> paths_partides(std::vector<std::string>* descartades = nullptr,
                                                    std::vector<std::string>* subcarpetes = nullptr) const;
    Result<void> fetch_partides_remotes(PartidesGuardadesAPI& api);
    Result<void> actualitzar_partides_guardades();
    // The saves under `carpeta` into `paths`, entering subfolders `fondaria` levels deep; with
    // `subcarpetes`, the subfolders not entered that hold files are named there.
    Result<void> paths_a(const std::string& carpeta, int fondaria, std::vector<std::string>& paths,
                         std::vector<std::string>* descartades,
                         std::vector<std::string>* subcarpetes = nullptr) const;
    // Removes the temporary files that interrupted durable writes left in the folder, each kept
    // in `historial` first. Only for a caller that holds the sync lock, so that no write of this
    // program is under way there.
    void eliminar_temporals(HistorialLocal& historial) const;
    // The same in `carpeta`, whose saves' names start with `prefix`, and its subfolders
    // `fondaria` levels deep.
    void eliminar_temporals_a(HistorialLocal& historial, const std::string& carpeta,
                              const std::string& prefix, int fondaria) const;

    // One synchronisation run; returns the report, one line per save.
    Result<std::string> sync(PartidesGuardadesAPI& api, bool test);
    Result<ResultatSync> sync(PartidesGuardadesAPI& api, const OpcionsSync& opcions);
    Result<void> resoldre_conflicte(const PartidaGuardada& local, const PartidaGuardada& remota,
                                    PartidesGuardadesAPI& api, HistorialLocal* historial = nullptr);

    std::vector<PartidaGuardadaConfig> partides_guardades_list() const;
};

// A report line as a text of its own: without its indentation and its line break.
std::string text_de_linia(std::string_view line);

// Whether `nom` names a save inside a game's folder without ever leaving it: parts separated by
// "/", none empty, "." or "..", no NUL, UTF-8 text. With `subcarpetes` false, one part only.
bool es_nom_de_partida(std::string_view nom, bool subcarpetes);

// Makes sure the folders of the save `nom` (a path in the game's folder `carpeta`) are there,
// creating those missing, each made durable in its parent before the next. Nothing is followed:
// a part that is a link or a file is refused, with the reason for the user, so that a save never
// lands outside the game's folder.
Result<std::optional<std::string>> preparar_subcarpetes(const std::string& carpeta, std::string_view nom);

// The subfolders of `path` that hold files at any depth, by name and in byte order; a link to a
// folder is not followed. Nothing when the folder cannot be listed.
std::vector<std::string> subcarpetes_amb_fitxers(const std::string& path);

// What the user is told, once per game and run, when the game's folder has subfolders that hold
// files the synchronisation leaves out; it says how to include them.
std::string avis_subcarpetes_omeses(std::string_view videojoc, std::string_view path,
                                    const std::vector<std::string>& subcarpetes);

// What adding the folder `path` says when it has such subfolders: only its own files will be
// synchronised, and how to include the subfolders.
std::string avis_subcarpetes_en_afegir(std::string_view path, const std::vector<std::string>& subcarpetes);

// What the user is told when a game that includes its subfolders meets a server that keeps plain
// file names only.
std::string avis_subcarpetes_sense_servidor(std::string_view videojoc);

// The line that tells the user a file was left out of the synchronisation
// because its name is not UTF-8 text; the path is shown with such bytes escaped.
std::string avis_nom_no_utf8(std::string_view path);

}  // namespace rovak
