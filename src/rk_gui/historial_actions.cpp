// The history screen's actions. Like the others they post their work to the
// command worker; the screen only draws what they load.
#include <string>
#include <utility>

#include "rk_gui/actions.h"
#include "rk_gui/client.h"
#include "rk_gui/command_worker.h"
#include "rk_gui/progress.h"
#include "rk_gui/rk_gui.h"
#include "rovak/rovak.h"

namespace rovak::gui {

namespace feina {

Result<VersionsJoc> historial_joc(const std::optional<std::string>& config_path, const std::string& joc) {
    RK_TRY_ASSIGN(Rovak rovak, Rovak::default_(config_path, registre_consola()));
    VersionsJoc out;
    RK_TRY_ASSIGN(out.versions, rovak.versions_joc(joc, &out.avis));
    return out;
}

std::string restaurar_versio(const std::optional<std::string>& config_path, const std::string& joc,
                             const VersioPartida& versio) {
    std::string text;
    auto rovak = client_or_report(config_path, text);
    if (!rovak) return text;
    // The full hash names the very version shown, wherever it is kept.
    auto fet = rovak->restaurar(joc, versio.nom, versio.hash);
    if (!fet) return fet.error().message;
    if (fet->refus) return *fet->refus;
    return "'" + versio.nom + "' restaurada correctament (" + versio.id() + ")";
}

}  // namespace feina

void RkGUI::obrir_historial(const Videojoc& joc) {
    historial_joc = joc.nom;
    historial_versions.clear();
    pantalla = Pantalla::Historial;
    carregar_historial();
}

void RkGUI::carregar_historial() {
    commands().post({CommandKind::Historial, "Carregant l'historial de " + historial_joc + "…",
                     [config_path = config_path, joc = historial_joc](CommandProgress&) -> Aplicacio {
                         auto carregat = feina::historial_joc(config_path, joc);
                         return [joc, carregat = std::move(carregat)](RkGUI& app) mutable {
                             // A list for a game the screen no longer shows is dropped.
                             if (app.historial_joc != joc) return;
                             if (!carregat) {
                                 app.historial_versions.clear();
                                 app.activitat = carregat.error().message;
                                 return;
                             }
                             app.historial_versions = std::move(carregat->versions);
                             // The local versions are still listed when the server cannot be asked.
                             if (!carregat->avis.empty()) app.activitat = std::move(carregat->avis);
                         };
                     }});
}

void RkGUI::restaurar_versio(const VersioPartida& versio) {
    // On the files' thread, after any synchronisation already posted; the list is
    // reloaded afterwards, as the restore kept the save's former content.
    commands().post({CommandKind::Canvi, "Restaurant '" + versio.nom + "'…",
                     [config_path = config_path, joc = historial_joc, versio](CommandProgress&) -> Aplicacio {
                         std::string text = feina::restaurar_versio(config_path, joc, versio);
                         return [text = std::move(text)](RkGUI& app) {
                             app.activitat = text;
                             app.carregar_historial();
                         };
                     }});
}

}  // namespace rovak::gui
