#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rk_gui/actions.h"
#include "rk_gui/channel.h"
#include "rk_gui/command_worker.h"
#include "rk_gui/sync_command.h"
#include "rovak/config.h"
#include "rovak/conflictes.h"
#include "rovak/descobrir.h"
#include "rovak/versions.h"
#include "videojoc/historial.h"
#include "videojoc/mod.h"
#include "videojoc/sync_progress.h"

namespace rovak::gui {

enum class ConfigTancarAplicacio { BackgroundApp, CloseApp };
enum class Pantalla { Dashboard, EditarJoc, Configuracio, Historial };

// The toolkit's key-value store (the "app" record lives under the key "app").
class Storage;

// The window's whole state. Only the main thread touches it. Actions are plain
// member functions so tests can call them without a display; the screens read
// these fields and call the actions. An action that needs the disk or the
// server posts a command to `command_worker` and returns at once; its outcome
// reaches these fields at the start of a later frame.
struct RkGUI {
    // Shows `report`, a synchronisation's, as the activity, dated now.
    void mostrar_informe(std::string report);

    std::optional<Sender<SyncCommand>> sync_sender;
    std::optional<Receiver<std::string>> sync_receiver;
    std::string estat_servidor;
    std::string activitat;
    // When a synchronisation's report became `activitat` ("2026-12-15 09:30:12"), and the
    // report it dates: the activity card shows the time while that report is the one shown.
    std::string informe_hora;
    std::string informe_datat;
    // The activity text the card drew last (its hash): a new one opens at its top.
    std::size_t activitat_dibuixada = 0;
    // The speed and time left of the transfer the dashboard's bar shows, sampled as it draws.
    RitmeTransferencia ritme_transferencia;
    std::string nou_videojoc_path;
    std::string nou_videojoc_nom;
    // The form's "Inclou les subcarpetes": the game's saves include those in its subfolders.
    bool nou_videojoc_recursiu = false;
    // The name "Fer servir aquí" put in the form for a game the server keeps: choosing the
    // folder then keeps it rather than naming the game after the folder.
    std::string nom_del_nuvol;
    std::vector<std::string> videojocs_remots;
    // The folders of this machine that look like a game's saves, found off the frame each time
    // the add-game screen is entered; the form offers those not enabled yet.
    std::vector<CarpetaDescoberta> carpetes_descobertes;
    // The games configured when the add-game screen was entered, and the
    // notice the form shows when its name already belongs to another folder,
    // worked out once per change of the form (it may look at the disk).
    std::vector<VideojocConfig> jocs_configurats;
    std::string avis_nom;
    std::optional<std::pair<std::string, std::string>> avis_nom_calculat_per;
    std::vector<Videojoc> videojocs_habilitats;
    // Per game name: when a run of it that went well last ended (seconds since the epoch),
    // kept across restarts, and what waits for its next run, from the last test-mode run.
    std::map<std::string, std::int64_t> darreres_sincronitzacions;
    std::map<std::string, Pendents> pendents;
    // The runs ended (ActivitatSync::acabades) that the last check of what waits followed,
    // and when the next check is due even if nothing ran.
    std::uint64_t pendents_despres_de = 0;
    std::chrono::steady_clock::time_point propera_revisio{};
    // The open conflicts the dashboard's conflict card lists; read from the
    // game folders by `carregar_conflictes`, never by the drawing.
    std::vector<Conflicte> conflictes;
    std::string config_url;
    std::string config_usuari;
    std::string config_contrasenya;
    // What the settings form was filled from; absent until the file has been read, and
    // "Desar" waits for it.
    std::optional<FormulariConfig> config_llegida;
    std::optional<ErrorConfiguracio> error_configuracio;
    // When the window last looked whether the broken configuration file changed.
    std::chrono::steady_clock::time_point error_configuracio_mirat{};
    // Set by the dashboard's 🛠: the add-game form then edits that entry instead of adding one,
    // and shows why an edit was refused.
    std::optional<JocEditat> joc_editat;
    // Set by the dashboard's 🗑: the name of the game whose removal from the list
    // waits for the user's answer in the popup.
    std::optional<std::string> joc_a_treure;
    std::string avis_edicio;
    std::optional<std::string> config_path;
    std::uint64_t config_sincronitzar_cada_x_minuts = 0;
    bool forcar_tancament = false;
    bool instancia_unica_iniciada = false;
    bool sync_thread_iniciat = false;
    ConfigTancarAplicacio config_tancar_aplicacio = ConfigTancarAplicacio::BackgroundApp;
    bool config_sincronitzar_al_tancar = false;
    Pantalla pantalla = Pantalla::Dashboard;
    Pantalla pantalla_anterior = Pantalla::Dashboard;
    // `videojocs_habilitats` holds what a finished load found (an empty list
    // then means there is no game, not that the list is still on its way).
    bool jocs_carregats = false;
    // The window really closes once the work it waits for is done.
    bool tancant = false;
    // Runs the actions' work; created with the first command.
    std::unique_ptr<CommandWorker> command_worker;

    CommandWorker& commands();
    // Whether work the user started, or waits for, is queued or running.
    bool treballant() const { return command_worker && command_worker->shows_work(); }
    // Whether a synchronisation is queued or running.
    bool sincronitzant() const {
        return command_worker && command_worker->pending(CommandKind::Sincronitzacio) > 0;
    }
    // The history screen: the game shown and its versions, loaded by the actions.
    std::string historial_joc;
    std::vector<VersioPartida> historial_versions;
    // The history's limits on the settings screen, read from the configuration
    // at the dashboard's probe and written by "Desar".
    std::uint64_t config_historial_versions = LimitsHistorial::VERSIONS_PER_DEFECTE;
    std::uint64_t config_historial_mib = LimitsHistorial::MIB_PER_DEFECTE;

    // Shell (window, persistence, worker).
    void save(Storage* storage);
    void start_sync_thread();
    void config_sync_thread();

    // Actions reached from the screens; each reports through `activitat`.
    void afegir_joc(std::string path, std::string nom, bool recursiu = false);
    void eliminar_joc(const Videojoc& joc);
    void sincronitzar_joc(const Videojoc& joc);
    void sincronitzar_tots();
    void eliminar_joc_remot(const std::string& nom);
    void guardar_configuracio(std::string url, std::string usuari, std::string contrasenya, Storage* storage);
    // Gives the entry `joc_editat` the folder `path`, the name `nom` and whether it includes
    // its subfolders.
    void editar_joc(std::string path, std::string nom, bool recursiu = false);
    // The dashboard's connection test: fills `estat_servidor`, and reads the settings form's
    // fields from the configuration file (not from the test, which may wait on the server).
    void probar_servidor();
    // Fills the settings form's fields and `config_llegida` from the configuration file.
    void carregar_formulari();
    // Forgets a configuration error so that every screen reads the file again.
    void tornar_a_llegir_configuracio();
    // Looks, at most once a second, whether the file behind `error_configuracio` changed,
    // and reads it again when it did.
    void vigilar_configuracio();
    // Writes a copy of the store to its file, off the frame; `visible` shows
    // it as work under way and reports a failure in `activitat`.
    void flush_storage(const Storage& storage, bool visible = true);
    // Reads the open conflicts for the dashboard's card, off the frame.
    void carregar_conflictes();
    // Works out what waits for each game (a test-mode run), off the frame.
    void revisar_pendents();
    // Once a frame on the dashboard: takes the games' latest run times and checks what waits
    // after every run that ended, and every `cada` at least.
    void seguir_pendents(std::chrono::steady_clock::duration cada);
    // Settles one conflict of the card, then reads the conflicts again.
    void resoldre_conflicte(const Conflicte& conflicte, Resolucio resolucio);
    // Opens the history screen on the game, with its versions loaded.
    void obrir_historial(const Videojoc& joc);
    void carregar_historial();
    // Puts that version of its save back into the game's folder, then reloads the list.
    void restaurar_versio(const VersioPartida& versio);

    // Screens: `_prehook` prepares state, `setup_` draws.
    void setup_dashboard_prehook();
    void setup_dashboard(Storage* storage);
    void setup_editar_joc_prehook();
    void setup_editar_joc(Storage* storage);
    void setup_configuracio(Storage* storage);
    void setup_historial(Storage* storage);
};

// Runs the whole synchronisation through a fresh client core; returns the
// trimmed report, or the failure's message in its place. A `progress`
// observer hears which game and save the run has come to.
std::string static_sincronitzar_tots(std::optional<std::string> config_path,
                                     SyncProgress* progress = nullptr);

// Runs the desktop application; returns when the window has closed for good.
// A failure carries the message for standard error.
Result<void> start_rk_gui(std::optional<std::string> persistence_path);

}  // namespace rovak::gui
