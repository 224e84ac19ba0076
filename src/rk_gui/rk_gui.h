#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rk_gui/channel.h"
#include "rk_gui/sync_command.h"
#include "rovak/config.h"
#include "videojoc/mod.h"

namespace rovak::gui {

enum class ConfigTancarAplicacio { BackgroundApp, CloseApp };
enum class Pantalla { Dashboard, EditarJoc, Configuracio };

// The toolkit's key-value store (the "app" record lives under the key "app").
class Storage;

// The window's whole state. Only the main thread touches it. Actions are plain
// member functions so tests can call them without a display; the screens read
// these fields and call the actions.
struct RkGUI {
    std::optional<Sender<SyncCommand>> sync_sender;
    std::optional<Receiver<std::string>> sync_receiver;
    std::string estat_servidor;
    std::string activitat;
    std::string nou_videojoc_path;
    std::string nou_videojoc_nom;
    std::vector<std::string> videojocs_remots;
    // The games configured when the add-game screen was entered, and the
    // notice the form shows when its name already belongs to another folder,
    // worked out once per change of the form (it may look at the disk).
    std::vector<VideojocConfig> jocs_configurats;
    std::string avis_nom;
    std::optional<std::pair<std::string, std::string>> avis_nom_calculat_per;
    std::vector<Videojoc> videojocs_habilitats;
    std::string config_url;
    std::string config_usuari;
    std::string config_contrasenya;
    std::optional<std::string> config_path;
    std::uint64_t config_sincronitzar_cada_x_minuts = 0;
    bool forcar_tancament = false;
    bool instancia_unica_iniciada = false;
    bool sync_thread_iniciat = false;
    ConfigTancarAplicacio config_tancar_aplicacio = ConfigTancarAplicacio::BackgroundApp;
    bool config_sincronitzar_al_tancar = false;
    Pantalla pantalla = Pantalla::Dashboard;
    Pantalla pantalla_anterior = Pantalla::Dashboard;

    // Shell (window, persistence, worker).
    void save(Storage* storage);
    void start_sync_thread();
    void config_sync_thread();

    // Actions reached from the screens; each reports through `activitat`.
    void afegir_joc(std::string path, std::string nom);
    void eliminar_joc(const Videojoc& joc);
    void sincronitzar_joc(Videojoc& joc);
    void sincronitzar_tots();
    void eliminar_joc_remot(const std::string& nom);
    void guardar_configuracio(std::string url, std::string usuari, std::string contrasenya, Storage* storage);

    // Screens: `_prehook` prepares state, `setup_` draws.
    void setup_dashboard_prehook();
    void setup_dashboard(Storage* storage);
    void setup_editar_joc_prehook();
    void setup_editar_joc(Storage* storage);
    void setup_configuracio(Storage* storage);
};

// Runs the whole synchronisation through a fresh client core; returns the
// trimmed report, or the failure's message in its place.
std::string static_sincronitzar_tots(std::optional<std::string> config_path);

// Runs the desktop application; returns when the window has closed for good.
// A non-empty result is an error message for standard error.
Result<void> start_rk_gui(std::optional<std::string> persistence_path);

}  // namespace rovak::gui
