// The user's actions and the screens' preparation steps as the window calls
// them: each posts its work to the command worker and returns at once; the
// outcome replaces the activity text (or the list it loaded) at the start of a
// later frame, in the order the actions were taken.
#include <string>
#include <utility>

#include "rk_gui/actions.h"
#include "rk_gui/app_state.h"
#include "rk_gui/command_worker.h"
#include "rk_gui/progress.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/storage.h"

namespace rovak::gui {

namespace {

Aplicacio set_activitat(std::string text) {
    return [text = std::move(text)](RkGUI& app) { app.activitat = text; };
}

// A synchronisation may open a conflict or carry a settled one away.
Aplicacio sync_acabada(std::string text) {
    return [text = std::move(text)](RkGUI& app) {
        app.activitat = text;
        app.carregar_conflictes();
    };
}

}  // namespace

CommandWorker& RkGUI::commands() {
    if (!command_worker) command_worker = std::make_unique<CommandWorker>();
    return *command_worker;
}

void RkGUI::afegir_joc(std::string path, std::string nom) {
    std::string linia = "Afegint '" + nom + "'…";
    commands().post(
        {CommandKind::Canvi, std::move(linia),
         [config_path = config_path, path = std::move(path), nom = std::move(nom)](CommandProgress&) {
             return set_activitat(feina::afegir_joc(config_path, path, nom));
         }});
}

void RkGUI::eliminar_joc(const Videojoc& joc) {
    commands().post({CommandKind::Canvi, "Eliminant '" + joc.nom + "'…",
                     [config_path = config_path, nom = joc.nom](CommandProgress&) {
                         return set_activitat(feina::eliminar_joc(config_path, nom));
                     }});
}

void RkGUI::sincronitzar_joc(const Videojoc& joc) {
    commands().post({CommandKind::Sincronitzacio, "Sincronitzant " + joc.nom + "…",
                     [config_path = config_path, joc = Videojoc::from(joc)](CommandProgress& progress) {
                         return sync_acabada(feina::sincronitzar_joc(config_path, joc, &progress));
                     }});
}

void RkGUI::sincronitzar_tots() {
    commands().post({CommandKind::Sincronitzacio, "Sincronitzant…",
                     [config_path = config_path](CommandProgress& progress) {
                         return sync_acabada(static_sincronitzar_tots(config_path, &progress));
                     }});
}

void RkGUI::eliminar_joc_remot(const std::string& nom) {
    commands().post({CommandKind::EliminarRemot, "Eliminant '" + nom + "' del núvol…",
                     [config_path = config_path, nom](CommandProgress&) {
                         return set_activitat(feina::eliminar_joc_remot(config_path, nom));
                     }});
}

void RkGUI::guardar_configuracio(std::string url, std::string usuari, std::string contrasenya,
                                 Storage* storage) {
    commands().post(
        {CommandKind::Canvi, "Desant la configuració…",
         [config_path = config_path, url = std::move(url), usuari = std::move(usuari),
          contrasenya = std::move(contrasenya), storage,
          historial = HistorialConfig{static_cast<std::uint32_t>(config_historial_versions),
                                      config_historial_mib}](CommandProgress&) mutable -> Aplicacio {
             std::optional<std::string> error = feina::guardar_servidor(
                 config_path, std::move(url), std::move(usuari), std::move(contrasenya), historial);
             return [error = std::move(error), storage](RkGUI& app) {
                 if (error) app.activitat = *error;
                 // The window's own options are saved even when the configuration
                 // file is unusable: they do not depend on it.
                 app.save(storage);
                 if (storage != nullptr) app.flush_storage(*storage);
             };
         }});
}

void RkGUI::flush_storage(const Storage& storage, bool visible) {
    // The file is written from a copy, off the frame. A save the user asked for
    // shows while it runs and reports a failure in the activity text; the
    // periodic one runs unseen and reports on standard error.
    commands().post({CommandKind::Canvi, visible ? "Desant la configuració…" : "",
                     [copia = storage, visible](CommandProgress&) {
                         auto flushed = copia.flush();
                         if (flushed) return Aplicacio();
                         if (visible) return set_activitat(flushed.error().message);
                         print_error_line(flushed.error().message);
                         return Aplicacio();
                     }});
}

void RkGUI::probar_servidor() {
    commands().post({CommandKind::ProvaConnexio, "Comprovant la connexió amb el servidor…",
                     [config_path = config_path](CommandProgress&) -> Aplicacio {
                         auto estat = feina::probar_servidor(config_path);
                         return [estat = std::move(estat)](RkGUI& app) mutable {
                             if (!estat) {
                                 // The status stays empty, so the dashboard tries again once the file is
                                 // fixed.
                                 app.activitat = estat.error().message;
                                 return;
                             }
                             app.estat_servidor = std::move(estat->estat);
                             app.config_url = std::move(estat->url);
                             app.config_usuari = std::move(estat->usuari);
                             app.config_contrasenya = std::move(estat->contrasenya);
                             app.config_historial_versions = estat->historial.versions_per_partida;
                             app.config_historial_mib = estat->historial.mida_maxima_mib;
                         };
                     }});
}

void RkGUI::setup_dashboard_prehook() {
    // Quick and frequent (every frame while the list is empty): no line of its own.
    commands().post(
        {CommandKind::JocsHabilitats, "", [config_path = config_path](CommandProgress&) -> Aplicacio {
             auto jocs = feina::jocs_habilitats(config_path);
             return [jocs = std::move(jocs)](RkGUI& app) mutable {
                 app.videojocs_habilitats.clear();
                 app.jocs_carregats = true;
                 if (!jocs) {
                     app.activitat = jocs.error().message;
                     return;
                 }
                 app.videojocs_habilitats = std::move(*jocs);
                 // Without a game there is no folder to look in (and the list is reloaded every frame then).
                 if (app.videojocs_habilitats.empty()) {
                     app.conflictes.clear();
                 } else {
                     app.carregar_conflictes();
                 }
             };
         }});
}

void RkGUI::setup_editar_joc_prehook() {
    // The configured games come from the file alone, so the form's name-clash
    // notice does not wait for a slow server.
    commands().post(
        {CommandKind::JocsConfigurats, "", [config_path = config_path](CommandProgress&) -> Aplicacio {
             auto jocs = feina::jocs_configurats(config_path);
             return [jocs = std::move(jocs)](RkGUI& app) mutable {
                 // A file that cannot be read is reported with the server's list.
                 if (jocs) {
                     app.jocs_configurats = std::move(*jocs);
                 } else {
                     app.jocs_configurats.clear();
                 }
                 app.avis_nom_calculat_per.reset();
             };
         }});
    commands().post({CommandKind::JocsRemots, "Carregant els jocs del núvol…",
                     [config_path = config_path](CommandProgress&) -> Aplicacio {
                         auto remots = feina::jocs_remots(config_path);
                         return [remots = std::move(remots)](RkGUI& app) mutable {
                             if (!remots) {
                                 // The form works without the server; only the list stays empty.
                                 app.videojocs_remots.clear();
                                 app.activitat = remots.error().message;
                                 return;
                             }
                             app.videojocs_remots = std::move(*remots);
                         };
                     }});
}

}  // namespace rovak::gui
