#include "rk_gui/status_icon_link.h"

namespace rovak::gui {

void apply_icon_action(RkGUI& app, AccioIcona accio, const ControlsFinestra& controls) {
    switch (accio) {
        case AccioIcona::ObrirFinestra:
            if (controls.show) controls.show();
            return;
        case AccioIcona::SincronitzarTots:
            app.sincronitzar_tots();
            return;
        case AccioIcona::Sortir:
            app.forcar_tancament = true;
            if (controls.request_close) controls.request_close();
            return;
    }
}

EstatIcona estat_icona(const RkGUI& app, const ActivitatSync& activitat) {
    return estat_icona(app.sincronitzant() || activitat.en_curs > 0, activitat.darrera_fallida,
                       !app.conflictes.empty());
}

bool EnllacIcona::apply_actions(RkGUI& app, const ControlsFinestra& controls) {
    bool any = false;
    while (auto accio = m_accions.try_recv()) {
        apply_icon_action(app, *accio, controls);
        any = true;
    }
    return any;
}

void EnllacIcona::follow(const RkGUI& app) {
    if (m_icon) m_icon->set_estat(estat_icona(app, activitat_sync()));
}

bool EnllacIcona::present() const {
    if (!m_icon) return false;
    const PresenciaIcona presencia = m_icon->presencia();
    return presencia != PresenciaIcona::SenseBus;
}

}  // namespace rovak::gui
