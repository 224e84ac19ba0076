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

// A configuration file the window cannot use: said once, with its path and line, and not
// read again until it changes or the user asks (see vigilar_configuracio).
Aplicacio configuracio_fallida(const std::optional<std::string>& config_path, std::string missatge) {
    return [error = feina::error_configuracio(config_path, std::move(missatge))](RkGUI& app) {
        app.error_configuracio = error;
    };
}

Aplicacio set_activitat(std::string text) {
    return [text = std::move(text)](RkGUI& app) { app.activitat = text; };
}

// A synchronisation may open a conflict or carry a settled one away.
Aplicacio sync_acabada(std::string text) {
    return [text = std::move(text)](RkGUI& app) {
        app.mostrar_informe(text);
        app.carregar_conflictes();
    };
}

}  // namespace

CommandWorker& RkGUI::commands() {
    if (!command_worker) command_worker = std::make_unique<CommandWorker>();
    return *command_worker;
}

void RkGUI::afegir_joc(std::string path, std::string nom, bool recursiu) {
    std::string linia = "Afegint '" + nom + "'…";
    commands().post({CommandKind::Canvi, std::move(linia),
                     [config_path = config_path, path = std::move(path), nom = std::move(nom),
                      recursiu](CommandProgress&) {
                         return set_activitat(feina::afegir_joc(config_path, path, nom, recursiu));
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

void RkGUI::editar_joc(std::string path, std::string nom, bool recursiu) {
    if (!joc_editat) return;
    commands().post({CommandKind::Canvi, "Desant '" + nom + "'…",
                     [config_path = config_path, joc = *joc_editat, path = std::move(path),
                      nom = std::move(nom), recursiu](CommandProgress&) -> Aplicacio {
                         EdicioJoc edicio = feina::editar_joc(config_path, joc, path, nom, recursiu);
                         return [edicio = std::move(edicio)](RkGUI& app) {
                             app.activitat = edicio.text;
                             if (!edicio.feta) {
                                 // The form stays open with the reason, so the user can change it.
                                 app.avis_edicio = edicio.text;
                                 return;
                             }
                             app.joc_editat.reset();
                             app.avis_edicio.clear();
                             app.nou_videojoc_path.clear();
                             app.nou_videojoc_nom.clear();
                             app.nou_videojoc_recursiu = false;
                             if (app.pantalla == Pantalla::EditarJoc) app.pantalla = Pantalla::Dashboard;
                         };
                     }});
}

void RkGUI::guardar_configuracio(std::string url, std::string usuari, std::string contrasenya,
                                 Storage* storage) {
    FormulariConfig editat{
        std::move(url), std::move(usuari), std::move(contrasenya),
        HistorialConfig{static_cast<std::uint32_t>(config_historial_versions), config_historial_mib}};
    commands().post({CommandKind::Canvi, "Desant la configuració…",
                     [config_path = config_path, editat = std::move(editat), llegit = config_llegida,
                      storage](CommandProgress&) mutable -> Aplicacio {
                         std::optional<std::string> error =
                             feina::guardar_servidor(config_path, editat, llegit);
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
    // The form's fields come from the file on the file thread, so they are there at once even
    // while the test waits for a slow server.
    carregar_formulari();
    commands().post({CommandKind::ProvaConnexio, "Comprovant la connexió amb el servidor…",
                     [config_path = config_path](CommandProgress&) -> Aplicacio {
                         auto estat = feina::probar_servidor(config_path);
                         if (estat) {
                             return [estat = std::move(*estat)](RkGUI& app) { app.estat_servidor = estat; };
                         }
                         return configuracio_fallida(config_path, estat.error().message);
                     }});
}

void RkGUI::carregar_formulari() {
    commands().post({CommandKind::Formulari, "", [config_path = config_path](CommandProgress&) -> Aplicacio {
                         auto formulari = feina::llegir_formulari(config_path);
                         if (!formulari) return configuracio_fallida(config_path, formulari.error().message);
                         return [formulari = std::move(*formulari)](RkGUI& app) {
                             app.config_url = formulari.url;
                             app.config_usuari = formulari.usuari;
                             app.config_contrasenya = formulari.contrasenya;
                             app.config_historial_versions = formulari.historial.versions_per_partida;
                             app.config_historial_mib = formulari.historial.mida_maxima_mib;
                             app.config_llegida = formulari;
                         };
                     }});
}

void RkGUI::tornar_a_llegir_configuracio() {
    error_configuracio.reset();
    // Everything read from the file is read again: the dashboard's list (an empty one is
    // reloaded), the connection test with the form, and the add-game screen's lists.
    estat_servidor.clear();
    videojocs_habilitats.clear();
    jocs_carregats = false;
    if (pantalla == Pantalla::EditarJoc) setup_editar_joc_prehook();
}

void RkGUI::vigilar_configuracio() {
    if (!error_configuracio || commands().pending(CommandKind::ComprovarConfiguracio) > 0) return;
    const auto ara = std::chrono::steady_clock::now();
    if (ara - error_configuracio_mirat < std::chrono::seconds(1)) return;
    error_configuracio_mirat = ara;
    // Only the file's identity is looked at, never its contents. The result, even "unchanged",
    // gives the idle window the frame that looks again a second later.
    commands().post({CommandKind::ComprovarConfiguracio, "",
                     [error = *error_configuracio](CommandProgress&) -> Aplicacio {
                         if (!feina::configuracio_canviada(error)) return [](RkGUI&) {};
                         return [path = error.path](RkGUI& app) {
                             if (app.error_configuracio && app.error_configuracio->path == path)
                                 app.tornar_a_llegir_configuracio();
                         };
                     }});
}

void RkGUI::setup_dashboard_prehook() {
    // Quick and frequent (every frame while the list is empty): no line of its own.
    commands().post(
        {CommandKind::JocsHabilitats, "", [config_path = config_path](CommandProgress&) -> Aplicacio {
             auto jocs = feina::jocs_habilitats(config_path);
             if (!jocs) {
                 return [fallida = configuracio_fallida(config_path, jocs.error().message)](RkGUI& app) {
                     // Nothing read from a file that no longer loads is offered any more.
                     app.videojocs_habilitats.clear();
                     app.conflictes.clear();
                     fallida(app);
                 };
             }
             return [jocs = std::move(jocs)](RkGUI& app) mutable {
                 app.videojocs_habilitats.clear();
                 app.jocs_carregats = true;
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
    // The disk is walked on the file thread: Steam's libraries and prefixes can take a moment.
    if (commands().pending(CommandKind::Descobriment) == 0) {
        commands().post({CommandKind::Descobriment, "Buscant carpetes de partides…",
                         [config_path = config_path](CommandProgress&) -> Aplicacio {
                             auto carpetes = feina::carpetes_descobertes(config_path);
                             return [carpetes = std::move(carpetes)](RkGUI& app) mutable {
                                 // Nothing to offer is no failure of the form: the list stays empty.
                                 if (carpetes) {
                                     app.carpetes_descobertes = std::move(*carpetes);
                                 } else {
                                     app.carpetes_descobertes.clear();
                                 }
                             };
                         }});
    }
    commands().post({CommandKind::JocsRemots, "Carregant els jocs del núvol…",
                     [config_path = config_path](CommandProgress&) -> Aplicacio {
                         auto remots = feina::jocs_remots(config_path);
                         return [remots = std::move(remots)](RkGUI& app) mutable {
                             if (!remots) {
                                 // The form works without the server; only the list stays empty.
                                 app.videojocs_remots.clear();
                                 app.activitat = remots.error().text_complet();
                                 return;
                             }
                             app.videojocs_remots = std::move(*remots);
                         };
                     }});
}

}  // namespace rovak::gui
