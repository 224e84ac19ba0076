// The conflict inbox's actions: reading the open conflicts and settling one,
// as commands on the worker like every other action. A settled conflict, and
// any synchronisation, reads the conflicts again, so the card never shows one
// that is gone.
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

Result<std::vector<Conflicte>> conflictes_oberts(const std::optional<std::string>& config_path) {
    RK_TRY_ASSIGN(Rovak rovak, Rovak::default_(config_path, registre_consola()));
    return rovak::conflictes_oberts(rovak);
}

std::string resoldre_conflicte(const std::optional<std::string>& config_path, const Conflicte& conflicte,
                               Resolucio resolucio) {
    std::string text;
    auto rovak = client_or_report(config_path, text);
    if (!rovak) return text;
    auto resultat = resoldre_conflicte_obert(*rovak, conflicte.joc, conflicte.partida, resolucio);
    if (!resultat) return resultat.error().message;
    if (*resultat) return **resultat;
    return text_conflicte_resolt(conflicte.partida);
}

}  // namespace feina

void RkGUI::carregar_conflictes() {
    // Quick, and posted after every synchronisation: no line of its own.
    commands().post({CommandKind::Conflictes, "", [config_path = config_path](CommandProgress&) -> Aplicacio {
                         auto oberts = feina::conflictes_oberts(config_path);
                         return [oberts = std::move(oberts)](RkGUI& app) mutable {
                             if (!oberts) {
                                 // A folder that cannot be read keeps the card as it was; the reason is worth
                                 // showing.
                                 app.activitat = oberts.error().message;
                                 return;
                             }
                             app.conflictes = std::move(*oberts);
                         };
                     }});
}

void RkGUI::resoldre_conflicte(const Conflicte& conflicte, Resolucio resolucio) {
    commands().post({CommandKind::Canvi, "Resolent el conflicte de " + conflicte.partida + "…",
                     [config_path = config_path, conflicte, resolucio](CommandProgress&) -> Aplicacio {
                         std::string text = feina::resoldre_conflicte(config_path, conflicte, resolucio);
                         return [text = std::move(text)](RkGUI& app) {
                             app.activitat = text;
                             app.carregar_conflictes();
                         };
                     }});
}

}  // namespace rovak::gui
