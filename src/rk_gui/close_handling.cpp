#include "rk_gui/close_handling.h"

namespace rovak::gui {

CloseDecision handle_close_request(RkGUI& app) {
    if (app.tancant) return CloseDecision::Close;
    if (app.config_tancar_aplicacio == ConfigTancarAplicacio::CloseApp) app.forcar_tancament = true;
    if (!app.forcar_tancament) return CloseDecision::Hide;
    app.forcar_tancament = false;
    // Its report becomes the activity text like any other; the window stays
    // until it is done.
    if (app.config_sincronitzar_al_tancar) app.sincronitzar_tots();
    app.tancant = true;
    return CloseDecision::Close;
}

bool ready_to_close(const RkGUI& app) {
    if (!app.command_worker) return true;
    return app.command_worker->pending(CommandKind::Sincronitzacio) == 0 &&
           app.command_worker->pending(CommandKind::Canvi) == 0;
}

}  // namespace rovak::gui
