#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rovak/config.h"
#include "rovak/conflictes.h"
#include "rovak/descobrir.h"
#include "rovak/editar_joc.h"
#include "rovak/versions.h"
#include "videojoc/mod.h"
#include "videojoc/sync_progress.h"

namespace rovak::gui {

// The settings form's server fields and history limits as the configuration file held them
// when the form read it. Saving writes only what differs from these, so a field the user
// did not touch keeps whatever the file holds by then.
struct FormulariConfig {
    std::string url;
    std::string usuari;
    std::string contrasenya;
    HistorialConfig historial;

    bool operator==(const FormulariConfig&) const = default;
};

// A configuration file that the window could not use. It is not read again until it
// changes (`fitxer` is its state when it failed) or the user asks.
struct ErrorConfiguracio {
    std::string missatge;
    std::string path;
    IdentitatFitxer fitxer;
};

// What waits for a game's next synchronisation: saves changed here (new, changed or deleted
// on this machine), saves changed on the server, and saves changed on both sides (the
// conflicts the player settles on the conflict card).
struct Pendents {
    int aqui = 0;
    int servidor = 0;
    int conflictes = 0;

    bool operator==(const Pendents&) const = default;
};

// The count of a run's per-save decisions, as a test-mode run gives them.
Pendents comptar_pendents(const std::vector<ResultatPartida>& partides);

// A game row's line: "Sincronitzat fa 5 min · 1 canvi aquí · 2 canvis al servidor · 1 conflicte", from its
// last run (seconds since the epoch) and what waits, each left out when unknown; "res pendent"
// when nothing waits. Empty when both are unknown.
std::string text_estat_joc(std::optional<std::int64_t> darrera, const std::optional<Pendents>& pendents,
                           std::int64_t ara);

// The enabled game that the add-game form edits, as the configuration file names it.
struct JocEditat {
    std::string nom;
    std::string path;
};

}  // namespace rovak::gui

// The work of the user's actions, as the command worker runs it. Each builds a
// fresh client core from the configuration file at `config_path` (the default
// location when absent), so the window never holds stale configuration, and
// returns the text the action reports. None of them ends the program on failure.
namespace rovak::gui::feina {

std::string afegir_joc(const std::optional<std::string>& config_path, const std::string& path,
                       const std::string& nom, bool recursiu = false);
std::string eliminar_joc(const std::optional<std::string>& config_path, const std::string& nom);
// The trimmed report of one game's synchronisation, under the sync lock.
std::string sincronitzar_joc(const std::optional<std::string>& config_path, const Videojoc& joc,
                             SyncProgress* progress);
// The same for the enabled game called `nom`, as the configuration file has it now.
std::string sincronitzar_joc_per_nom(const std::optional<std::string>& config_path, const std::string& nom);
std::string eliminar_joc_remot(const std::optional<std::string>& config_path, const std::string& nom);
// Writes the settings form to the configuration file: each field of `editat` that differs
// from what the form was filled from (`llegit`), and only those, so every other key and table
// stays as the file holds it now. Without `llegit` the three server fields are written as
// given and the history's limits are left alone. The failure's text, if any.
std::optional<std::string> guardar_servidor(const std::optional<std::string>& config_path,
                                            const FormulariConfig& editat,
                                            const std::optional<FormulariConfig>& llegit);
// The settings form's fields as the configuration file holds them; reads no server.
Result<FormulariConfig> llegir_formulari(const std::optional<std::string>& config_path);

// The dashboard's connection test: the status line.
Result<std::string> probar_servidor(const std::optional<std::string>& config_path);

// A configuration that could not be used, with the file's path and its state now.
ErrorConfiguracio error_configuracio(const std::optional<std::string>& config_path, std::string missatge);
// Whether the file behind `error` is no longer in the state it failed in.
bool configuracio_canviada(const ErrorConfiguracio& error);

// Gives the enabled game `joc` the folder `path`, the name `nom` and whether it includes its
// subfolders (rovak::editar_joc); the text to report, and whether the configuration file changed.
EdicioJoc editar_joc(const std::optional<std::string>& config_path, const JocEditat& joc,
                     const std::string& path, const std::string& nom, bool recursiu = false);

// The enabled games whose folder exists, in configuration order.
Result<std::vector<Videojoc>> jocs_habilitats(const std::optional<std::string>& config_path);
// The configured games as the file lists them, for the add-game form's name-clash notice.
Result<std::vector<VideojocConfig>> jocs_configurats(const std::optional<std::string>& config_path);
// The server's games that are not enabled here.
Result<std::vector<std::string>> jocs_remots(const std::optional<std::string>& config_path);
// The folders of this machine that look like a game's saves, those already enabled marked; the
// configuration file is only read.
Result<std::vector<CarpetaDescoberta>> carpetes_descobertes(const std::optional<std::string>& config_path);

// What waits for each enabled game, by name: a test-mode run of every game, which changes
// nothing on disk or on the server. A game the run left out has no entry.
Result<std::map<std::string, Pendents>> pendents_jocs(const std::optional<std::string>& config_path);

// The open conflicts of the enabled games, for the dashboard's card.
Result<std::vector<Conflicte>> conflictes_oberts(const std::optional<std::string>& config_path);
// Settles one conflict as `--resolve` does; the text the action reports.
std::string resoldre_conflicte(const std::optional<std::string>& config_path, const Conflicte& conflicte,
                               Resolucio resolucio);
// Every former version of the game's saves, local and on the server, newest first, and the
// notice when the server could not be asked (its versions are then missing).
struct VersionsJoc {
    std::vector<VersioPartida> versions;
    std::string avis;
};
Result<VersionsJoc> historial_joc(const std::optional<std::string>& config_path, const std::string& joc);
// Puts that version of its save back into the game's folder; the text to report.
std::string restaurar_versio(const std::optional<std::string>& config_path, const std::string& joc,
                             const VersioPartida& versio);

}  // namespace rovak::gui::feina
