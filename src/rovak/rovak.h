#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/registre.h"
#include "base/result.h"
#include "rovak/config.h"
#include "rovak/estat_client.h"
#include "rovak/versions.h"
#include "videojoc/historial.h"
#include "videojoc/mod.h"
#include "videojoc/partides_guardades_api.h"
#include "videojoc/sync_progress.h"

namespace rovak {

class DiariAcords;

// The client object every front end works through. It owns the configuration,
// the server connection and the list of enabled games found on disk.
class Rovak {
public:
    std::vector<Videojoc> jocs;
    RovakConfig config;
    std::string config_path;
    std::unique_ptr<PartidesGuardadesAPI> api;
    // The client's own state file (see EstatClient): in the user's state folder, or beside
    // a configuration file given explicitly.
    std::string state_path;
    // Games (by name) whose missing saves the user confirmed as deleted for this run.
    std::set<std::string> eliminacions_permeses;
    // Every save is read and hashed again in the next runs, whatever the stat cache holds.
    bool rehash = false;
    // What the last sync_all left out and the user should hear of (one line each).
    std::vector<std::string> avisos;

    // Loads (or creates) the configuration and builds the HTTP client from its server section;
    // the client's request lines and warnings go to `registre`.
    static Result<Rovak> default_(std::optional<std::string> config_path = std::nullopt,
                                  Registre registre = {});
    // The same with a server interface of the caller's choosing (tests use an in-memory one).
    static Result<Rovak> with_api(std::optional<std::string> config_path,
                                  std::unique_ptr<PartidesGuardadesAPI> api);

    static Result<std::string> get_config_path();

    // Points this machine at a server. First a real request (the list of the server's games)
    // checks that a Rovak server answers at `server.url` and takes `server.usuari` and
    // `server.contrasenya`; only then are those three written into the configuration file's
    // server section, durably, with everything else (games, known saves, ca_file, history limits)
    // as the file holds it. `server.ca_file`, when empty, is the one the file already names.
    // Success is the server's games. On failure the file is left as it was (not even created)
    // and the error carries the explanation of the failed request. `registre` hears the request
    // lines and warnings.
    static Result<std::vector<std::string>> configurar_servidor(const std::optional<std::string>& config_path,
                                                                ServerConfig server, Registre registre = {});
    // Where the local history lives: $XDG_DATA_HOME/rovak/history, or
    // ~/.local/share/rovak/history. Never inside a game folder.
    static Result<std::string> get_history_path();
    // The local history with the limits of this configuration.
    Result<HistorialLocal> historial() const;
    static Result<void> save_config(const RovakConfig& config,
                                    std::optional<std::string> path = std::nullopt);

    Rovak(Rovak&&) noexcept = default;
    Rovak& operator=(Rovak&&) noexcept = default;
    Rovak(const Rovak&) = delete;
    Rovak& operator=(const Rovak&) = delete;

    // Where the synchronisations of this client tell their progress (the save
    // they have come to, the bytes of a transfer); null tells nothing. The
    // observer must outlive the client's synchronisations.
    void set_progress(SyncProgress* progress);

    // Replaces `jocs` by one game per configured entry whose folder exists now, in the
    // configuration's order, each with its name and the known saves the configuration holds.
    // Reads no folder's contents and never fails: an entry whose folder is missing is left out.
    void load_local_jocs();
    // The names of the games the server holds, in its order; with `filtrar`, less those that
    // are enabled here (by name, after load_local_jocs, which it runs). Fails with the
    // server's error, worded for the user.
    Result<std::vector<std::string>> get_videojocs_remots(bool filtrar);
    // The error is a system failure (the configuration could not be saved);
    // the outcome carries the user-facing refusal text.
    // `recursiu`: the game's saves include those in the folder's subfolders; an entry of the same
    // name and folder that does not include them yet is changed to include them, its known saves
    // kept. Without it, an entry of the same name and folder with no known saves counts as this one.
    Result<UserOutcome> afegir_joc(const std::string& path, std::optional<std::string> nom = std::nullopt,
                                   bool recursiu = false);
    Result<UserOutcome> eliminar_joc(const std::string& nom);
    // One game's run on `joc` with the guards of the client's state, and nothing else: no sync
    // lock, and nothing recorded (neither the known saves nor the client's state), so `joc`
    // holds what the caller must keep. The report is "* {nom}:\n" and the game's lines. Every
    // entry point of the program goes through sincronitzar instead, which does all of that.
    Result<std::string> sync_joc(Videojoc& joc, bool test);

    // What a run of one game leaves: its report, and the failure to write the
    // hashes it learnt back to the configuration file, if that failed.
    struct SyncJoc {
        std::string report;
        std::optional<Error> save_error;
        // What the run left out and the user should hear of (see `avisos`).
        std::vector<std::string> avisos;
    };
    // Synchronises one game on its own: sincronitzar of the first enabled game with `joc`'s
    // name and folder, so it is read from the configuration under the lock (with the latest
    // known saves, not those it was loaded with) and has every guard a whole run has. Fails
    // with the first error before or during the run; `joc` holds the synchronised game.
    // The report is the game's block without its leading line break.
    // `progress` hears how the run goes, as with set_progress.
    static Result<SyncJoc> sync_joc_i_guardar(std::optional<std::string> config_path, Videojoc& joc,
                                              Registre registre = {}, SyncProgress* progress = nullptr);
    // The same for the enabled game called `nom`, looked up in the configuration
    // file; `joc` gets that game. A name that is not enabled is an error.
    static Result<SyncJoc> sync_joc_per_nom(const std::optional<std::string>& config_path,
                                            const std::string& nom, Videojoc& joc, Registre registre = {},
                                            SyncProgress* progress = nullptr);
    // Every enabled game: sincronitzar with no game chosen. Success is the report, one block
    // per game, each starting with "\n"; a failure is the first error of a game's run, or the
    // failure to keep what the run learnt (what was transferred stays; the next run finds
    // both sides equal). In test mode nothing on disk or on the server changes.
    Result<std::string> sync_all(bool test);

    // The one synchronisation behind every entry point (the command line, the window, the
    // background worker, the folder watcher, a wrapped game). Outside test mode it takes the
    // sync lock and rereads the configuration under it. Each game gets the guards of the
    // client's state (a server that went back, a folder on another drive or, for a folder
    // given relative, another folder than at its last run) and the stat cache; the folders
    // written in are flushed once, then the known saves and the client's state are recorded.
    // Games whose folder is missing are left out and named in `avisos`. Fails with the first
    // error of a game's run; what runs finished before stays done and is not recorded.
    struct JocTriat {
        std::string nom;
        // Also the folder as configured, when given.
        std::optional<std::string> path;
    };
    // One game of a run, as a front end that shows more than the report's text reads it.
    struct JocSincronitzat {
        std::string nom;
        std::string path;
        // When the game was left out before anything was asked of the server: its report line,
        // as a text of its own.
        std::optional<std::string> omes;
        // Its run, when it had one (the report, each save's outcome, the held-back deletions).
        ResultatSync resultat;
    };
    struct Sincronitzacio {
        // One block per game synchronised ("\n* {nom}:\n" and its lines).
        std::string report;
        // The same run game by game, in the report's order.
        std::vector<JocSincronitzat> jocs;
        // The report's first line when the server lost changes this client had seen, as a text
        // of its own; empty otherwise.
        std::string text_servidor_enrere;
        // The working copies, as their runs left them.
        std::vector<Videojoc> sincronitzats;
        // The run went well but its known saves or the client's state could not be written.
        std::optional<Error> save_error;
    };
    // `nomes`: only the first enabled game that matches; a game that is not enabled, or whose
    // folder is missing, is then an error.
    Result<Sincronitzacio> sincronitzar(const std::optional<JocTriat>& nomes, bool test);

    // Rereads the configuration file under its edit lock, lets `edit` change it and writes it
    // back when `edit` returns true; `config` then holds what the file holds. Every change of
    // the file goes through here, so no writer puts back what another changed meanwhile.
    Result<void> editar_config(const std::function<bool(RovakConfig&)>& edit);
    // Puts the known saves of the games synchronised (matched by name and folder, in order)
    // into the configuration file, leaving every other entry as the file has it now.
    Result<void> guardar_partides_conegudes(const std::vector<VideojocConfig>& sincronitzats);

    // Every former version of the game's saves, local and on the server (when
    // the server keeps a history), newest first. A server that cannot be asked
    // leaves the local history still usable: its failure is put in `avis`.
    Result<std::vector<VersioPartida>> versions_joc(const std::string& videojoc, std::string* avis = nullptr);
    // Puts a former version of the save `nom` back into the game's folder:
    // the one whose hash starts with `versio`, or without it the newest one
    // that differs from what the save holds now (a deleted save included).
    // What the save holds now is kept in the history first. The restored
    // content is then an ordinary local change for the next synchronisation.
    Result<Restauracio> restaurar(const std::string& videojoc, const std::string& nom,
                                  std::optional<std::string> versio);

private:
    Rovak() = default;
    // Both constructors: the HTTP client (with `registre`) is built only when `api` is null.
    static Result<Rovak> carregar(std::optional<std::string> config_path,
                                  std::unique_ptr<PartidesGuardadesAPI> api, Registre registre);
    OpcionsSync opcions_per(const Videojoc& joc, bool test, const EstatClient& estat) const;
    // What sincronitzar of one chosen game hands back: that game in `joc`, and its block.
    static SyncJoc un_joc(Sincronitzacio fet, Videojoc& joc);
    // A game's synchronisation with the guards of this client's state.
    // `acordades`, when given, receives the hashes agreed for the saves the run handled, even
    // when it ends early.
    // `diari`, when given, has each of them written down as soon as its file is durable.
    Result<ResultatSync> sync_amb_estat(Videojoc& joc, bool test, const EstatClient& estat,
                                        std::map<std::string, std::string>* acordades = nullptr,
                                        DiariAcords* diari = nullptr);
    // The client's state, with the hashes a run that was cut short wrote down as it went.
    EstatClient carregar_estat() const;
    std::string diari_path() const;
    SyncProgress* m_progress = nullptr;
    // Where the client's lines go: the HTTP client's and the synchronisations' warnings.
    Registre m_registre;
};

// The folder of another configured game that already goes by `nom`. Adding
// `path` under that name makes the two folders share one game, and its saves,
// on the server. The same folder spelt another way does not count.
std::optional<std::string> altra_carpeta_amb_el_nom(const std::vector<VideojocConfig>& jocs,
                                                    std::string_view nom, std::string_view path);

// The first sentence of the notice for that case, shared by the command line and the window.
std::string avis_nom_compartit(std::string_view nom, std::string_view altra_carpeta);

// The absolute folder that `path` names from this process's working directory, without
// following links; `path` itself when it is already absolute.
std::string carpeta_absoluta(std::string_view path);

// For a folder given relative: the notice that later runs look it up from their own working
// directory, with the absolute path to give instead. Nothing for an absolute folder.
std::optional<std::string> avis_carpeta_relativa(std::string_view path);

// For a command about to make requests: loads the HTTP library on a thread of its own while
// this object lives, so that it loads while the configuration is read instead of at the first
// request. The loading is waited for when the object goes, so that the process never ends
// while a thread is still inside it.
class PreparacioPeticions {
public:
    PreparacioPeticions();
    ~PreparacioPeticions();
    PreparacioPeticions(const PreparacioPeticions&) = delete;
    PreparacioPeticions& operator=(const PreparacioPeticions&) = delete;

private:
    std::thread m_carrega;
};

}  // namespace rovak
