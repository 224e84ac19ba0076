// The dashboard's conflict card: one row per open conflict with the two
// versions and the three ways to settle it. It draws `conflictes` as the
// last preparation left it and only calls actions.
#include <string>
#include <string_view>

#include "rk_gui/rk_gui.h"
#include "rk_gui/screens/screens.h"
#include "rk_gui/style.h"

namespace rovak::gui {

namespace {

constexpr std::string_view MANTENIR_LOCAL = "Mantenir local";
constexpr std::string_view MANTENIR_SERVIDOR = "Mantenir servidor";
constexpr std::string_view MANTENIR_TOTS_DOS = "Mantenir tots dos";

std::string versio(std::string_view qui, const std::string& data, std::uintmax_t mida) {
    return std::string(qui) + ": " + data + " · " + std::to_string(mida) + " bytes";
}

void setup_conflicte(RkGUI& app, const Conflicte& conflicte, bool lliure) {
    ui_strong_label(conflicte.joc + ": " + conflicte.partida);
    if (conflicte.mida) {
        ui_label(versio("Local", conflicte.data, *conflicte.mida));
    } else {
        ui_label("Local: no hi és");
    }
    // The newest backup is what a keep-server puts in place.
    const CopiaConflicte& copia = conflicte.copies.back();
    std::string servidor = versio("Servidor", copia.data, copia.mida);
    if (conflicte.copies.size() > 1)
        servidor += " (i " + std::to_string(conflicte.copies.size() - 1) + " còpies més antigues)";
    ui_label(servidor);
    if (ui_button(ButtonStyle::Neutral, MANTENIR_LOCAL, lliure))
        app.resoldre_conflicte(conflicte, Resolucio::KeepLocal);
    ImGui::SameLine();
    if (ui_button(ButtonStyle::Neutral, MANTENIR_SERVIDOR, lliure))
        app.resoldre_conflicte(conflicte, Resolucio::KeepServer);
    ImGui::SameLine();
    if (ui_button(ButtonStyle::Primary, MANTENIR_TOTS_DOS, lliure))
        app.resoldre_conflicte(conflicte, Resolucio::KeepBoth);
}

}  // namespace

void setup_dashboard_conflictes(RkGUI& app) {
    if (app.conflictes.empty()) return;
    ui_space(SPACE_CARD);
    ui_card("⚠ Conflictes", [&app] {
        // A conflict is settled between synchronisations, and one choice at a
        // time: the card reads the folders again after each.
        const bool lliure = !app.sincronitzant() && app.commands().pending(CommandKind::Canvi) == 0;
        for (std::size_t i = 0; i < app.conflictes.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            if (i > 0) ui_separator();
            setup_conflicte(app, app.conflictes[i], lliure);
            ImGui::PopID();
        }
    });
}

}  // namespace rovak::gui
