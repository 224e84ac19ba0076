// The dashboard's conflict card: one row per open conflict with the two
// versions and the three ways to settle it. It draws `conflictes` as the
// last preparation left it and only calls actions.
#include <string>
#include <string_view>

#include "rk_gui/rk_gui.h"
#include "rk_gui/screens/screens.h"
#include "rk_gui/style.h"
#include "videojoc/sync_progress.h"

namespace rovak::gui {

namespace {

constexpr std::string_view MANTENIR_TOTS_DOS = "Mantenir tots dos";

// How the card names the two versions of a conflict: by the machine that wrote each when this
// machine can tell, else by the file each is.
struct Noms {
    std::string_view partida;
    std::string_view copia;
    std::string_view mantenir_partida;
    std::string_view mantenir_copia;
};

Noms noms(OrigenConflicte origen) {
    switch (origen) {
        case OrigenConflicte::PartidaAquestaMaquina:
            return {"Aquesta màquina (la partida)", "L'altra màquina (la còpia de seguretat)",
                    "Mantenir aquesta màquina", "Mantenir l'altra màquina"};
        case OrigenConflicte::CopiaAquestaMaquina:
            return {"L'altra màquina (la partida)", "Aquesta màquina (la còpia de seguretat)",
                    "Mantenir l'altra màquina", "Mantenir aquesta màquina"};
        case OrigenConflicte::Desconegut:
            break;
    }
    return {"La partida", "La còpia de seguretat", "Mantenir la partida", "Mantenir la còpia"};
}

std::string versio(std::string_view qui, const std::string& modificat, std::uintmax_t mida, bool mes_recent) {
    std::string text = std::string(qui) + ": modificada " + modificat + " · " + text_mida(mida);
    if (mes_recent) text += " · la més recent";
    return text;
}

void setup_conflicte(RkGUI& app, const Conflicte& conflicte, bool lliure) {
    const Noms nom = noms(conflicte.origen);
    ui_strong_label(conflicte.joc + ": " + conflicte.partida);
    // The newest backup is what keeping the backup puts in place.
    const CopiaConflicte& copia = conflicte.copies.back();
    if (conflicte.mida) {
        ui_label(versio(nom.partida, conflicte.data, *conflicte.mida,
                        conflicte.modificat_ns > copia.modificat_ns));
    } else {
        ui_label(std::string(nom.partida) + ": no hi és");
    }
    std::string linia_copia = versio(nom.copia, copia.modificat, copia.mida,
                                     !conflicte.mida || copia.modificat_ns > conflicte.modificat_ns);
    if (conflicte.copies.size() > 1)
        linia_copia += " (i " + std::to_string(conflicte.copies.size() - 1) + " còpies més antigues)";
    ui_label(linia_copia);
    if (ui_button(ButtonStyle::Neutral, nom.mantenir_partida, lliure && conflicte.mida.has_value()))
        app.resoldre_conflicte(conflicte, Resolucio::KeepLocal);
    ImGui::SameLine();
    if (ui_button(ButtonStyle::Neutral, nom.mantenir_copia, lliure))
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
