#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "rovak/config.h"
#include "rovak/conflictes.h"
#include "rovak/versions.h"
#include "videojoc/mod.h"
#include "videojoc/sync_progress.h"

// The work of the user's actions, as the command worker runs it. Each builds a
// fresh client core from the configuration file at `config_path` (the default
// location when absent), so the window never holds stale configuration, and
// returns the text the action reports. None of them ends the program on failure.
namespace rovak::gui::feina {

std::string afegir_joc(const std::optional<std::string>& config_path, const std::string& path,
                       const std::string& nom);
std::string eliminar_joc(const std::optional<std::string>& config_path, const std::string& nom);
// The trimmed report of one game's synchronisation, under the sync lock.
std::string sincronitzar_joc(const std::optional<std::string>& config_path, const Videojoc& joc,
                             SyncProgress* progress);
// The same for the enabled game called `nom`, as the configuration file has it now.
std::string sincronitzar_joc_per_nom(const std::optional<std::string>& config_path, const std::string& nom);
std::string eliminar_joc_remot(const std::optional<std::string>& config_path, const std::string& nom);
// Writes the server settings and the history's limits to the configuration file; the
// failure's text, if any.
std::optional<std::string> guardar_servidor(const std::optional<std::string>& config_path, std::string url,
                                            std::string usuari, std::string contrasenya,
                                            HistorialConfig historial);

// The dashboard's connection test: the status line, and the server settings and
// history limits the configuration file holds.
struct ProvaServidor {
    std::string estat;
    std::string url;
    std::string usuari;
    std::string contrasenya;
    HistorialConfig historial;
};
Result<ProvaServidor> probar_servidor(const std::optional<std::string>& config_path);

// The enabled games whose folder exists, in configuration order.
Result<std::vector<Videojoc>> jocs_habilitats(const std::optional<std::string>& config_path);
// The configured games as the file lists them, for the add-game form's name-clash notice.
Result<std::vector<VideojocConfig>> jocs_configurats(const std::optional<std::string>& config_path);
// The server's games that are not enabled here.
Result<std::vector<std::string>> jocs_remots(const std::optional<std::string>& config_path);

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
