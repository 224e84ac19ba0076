// What waits for each game on the dashboard's rows: when it last synchronised and what a
// run would carry each way now. The check is a test-mode run on the worker, after every run
// that ends and every few minutes, so the rows follow changes made here and elsewhere.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rk_gui/actions.h"
#include "rk_gui/command_worker.h"
#include "rk_gui/rk_gui.h"
#include "rk_gui/sync_activity.h"

namespace rovak::gui {

void RkGUI::revisar_pendents() {
    // Quiet, like the conflicts: a check of the folders and the server with no line of its own.
    commands().post({CommandKind::Pendents, "", [config_path = config_path](CommandProgress&) -> Aplicacio {
                         auto pendents = feina::pendents_jocs(config_path);
                         return [pendents = std::move(pendents)](RkGUI& app) mutable {
                             // A server out of reach leaves the rows without counts rather than
                             // with stale ones; the connection's status already says why.
                             if (pendents) {
                                 app.pendents = std::move(*pendents);
                             } else {
                                 app.pendents.clear();
                             }
                         };
                     }});
}

void RkGUI::seguir_pendents(std::chrono::steady_clock::duration cada) {
    const ActivitatSync activitat = activitat_sync();
    const auto ara = std::chrono::steady_clock::now();
    if (activitat.acabades == pendents_despres_de && ara < propera_revisio) return;
    // A check under way, or a run that will end in one, goes first.
    if (activitat.en_curs > 0 || commands().pending(CommandKind::Pendents) > 0 || sincronitzant()) return;
    for (const auto& [nom, quan] : jocs_sincronitzats()) {
        std::int64_t& darrera = darreres_sincronitzacions[nom];
        darrera = std::max(darrera, quan);
    }
    pendents_despres_de = activitat.acabades;
    propera_revisio = ara + cada;
    revisar_pendents();
}

namespace {

std::string quant_fa(std::int64_t segons) {
    constexpr std::int64_t MINUT = 60;
    constexpr std::int64_t HORA = 60 * MINUT;
    constexpr std::int64_t DIA = 24 * HORA;
    // A clock set back since is not a run in the future.
    if (segons < MINUT) return "ara mateix";
    if (segons < HORA) return "fa " + std::to_string(segons / MINUT) + " min";
    if (segons < DIA) return "fa " + std::to_string(segons / HORA) + " h";
    const std::int64_t dies = segons / DIA;
    return "fa " + std::to_string(dies) + (dies == 1 ? " dia" : " dies");
}

std::string canvis(int n, std::string_view on) {
    return std::to_string(n) + (n == 1 ? " canvi " : " canvis ") + std::string(on);
}

}  // namespace

std::string text_estat_joc(std::optional<std::int64_t> darrera, const std::optional<Pendents>& pendents,
                           std::int64_t ara) {
    std::vector<std::string> parts;
    if (darrera) parts.push_back("Sincronitzat " + quant_fa(ara - *darrera));
    if (pendents) {
        if (*pendents == Pendents{}) parts.emplace_back("res pendent");
        if (pendents->aqui > 0) parts.push_back(canvis(pendents->aqui, "aquí"));
        if (pendents->servidor > 0) parts.push_back(canvis(pendents->servidor, "al servidor"));
        if (pendents->conflictes > 0)
            parts.push_back(std::to_string(pendents->conflictes) +
                            (pendents->conflictes == 1 ? " conflicte" : " conflictes"));
    }
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " · ") + part;
    return text;
}

}  // namespace rovak::gui
