#include "rk_gui/close_handling.h"

namespace rovak::gui {

CloseDecision handle_close_request(RkGUI& app) {
    if (app.config_tancar_aplicacio == ConfigTancarAplicacio::CloseApp) app.forcar_tancament = true;
    if (!app.forcar_tancament) return CloseDecision::Hide;
    app.forcar_tancament = false;
    if (app.config_sincronitzar_al_tancar) app.activitat = static_sincronitzar_tots(app.config_path);
    return CloseDecision::Close;
}

}  // namespace rovak::gui
