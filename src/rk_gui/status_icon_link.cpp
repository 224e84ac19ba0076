/*
 * Carries the icon's actions into the window and the window's state back to the icon.
 * apply_actions drains the channel and runs each action on the app. follow works out the state,
 * hands it to the icon and, while the window is hidden, compares it with what the previous call
 * kept to decide whether to notify.
 */
#include "rk_gui/status_icon_link.h"

#include <system_error>
#include <thread>

#include "rovak/notificacio.h"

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

std::optional<Notificacio> notificacio_per_canvi(EstatIcona abans, EstatIcona ara,
                                                 std::size_t conflictes_abans, std::size_t conflictes_ara) {
    // Going from 1 conflict to 2 notifies, from 2 to 1 does not. Tested first, so when a conflict
    // opens in the same turn as a failure, the conflict is the one told.
    if (conflictes_ara > conflictes_abans)
        return Notificacio{"Rovak: hi ha un conflicte",
                           "Una partida ha canviat en aquest ordinador i en un altre. Les dues versions es "
                           "conserven: obre Rovak per triar quina es queda."};
    if (ara == EstatIcona::Error && abans != EstatIcona::Error)
        return Notificacio{"Rovak: la sincronització ha fallat",
                           "Obre Rovak per veure què ha passat i què cal fer."};
    return std::nullopt;
}

void EnllacIcona::follow(const RkGUI& app, bool visible) {
    const EstatIcona estat = estat_icona(app, activitat_sync());
    if (m_icon) m_icon->set_estat(estat);
    if (!visible) {
        if (auto notificacio =
                notificacio_per_canvi(m_estat_vist, estat, m_conflictes_vistos, app.conflictes.size())) {
            // Sent from a thread of its own: the loop never waits on the session bus.
            try {
                // The lambda owns its texts, so the detached thread needs nothing from this call
                // once it returns. If no thread can be started, the notification is dropped.
                std::thread([n = std::move(*notificacio)] { notificar(n.resum, n.cos); }).detach();
            } catch (const std::system_error&) {
            }
        }
    }
    // Updated while the window is visible too, so hiding it later does not announce a failure or
    // conflict from before.
    m_estat_vist = estat;
    m_conflictes_vistos = app.conflictes.size();
}

bool EnllacIcona::present() const {
    if (!m_icon) return false;
    const PresenciaIcona presencia = m_icon->presencia();
    return presencia != PresenciaIcona::SenseBus;
}

}  // namespace rovak::gui
