#include "cli/conflicts_command.h"

#include <ostream>

#include "cli/json_output.h"
#include "rovak/rovak.h"

namespace rovak::cli {

std::string format_conflictes(const std::vector<Conflicte>& conflictes) {
    if (conflictes.empty()) return "Cap conflicte obert.\n";
    std::string out;
    const std::string* joc = nullptr;
    for (const Conflicte& conflicte : conflictes) {
        if (joc == nullptr || *joc != conflicte.joc) {
            out += (joc == nullptr ? "* " : "\n* ") + conflicte.joc + ":\n";
            joc = &conflicte.joc;
        }
        out += "    ⚠ " + conflicte.partida + ": ";
        if (conflicte.mida) {
            out += std::to_string(*conflicte.mida) + " bytes, " + conflicte.data + "\n";
        } else {
            out += "no hi és\n";
        }
        for (const CopiaConflicte& copia : conflicte.copies) {
            out += "        còpia del " + copia.data + ": " + std::to_string(copia.mida) + " bytes (" +
                   copia.nom + ")\n";
        }
    }
    return out;
}

int run_conflicts(Rovak& rovak, bool json, std::ostream& out, std::ostream& err) {
    auto conflictes = conflictes_oberts(rovak);
    if (!conflictes) {
        err << conflictes.error().text_complet() << "\n";
        if (json) out << json_error("conflicts", conflictes.error());
        return 1;
    }
    out << (json ? json_conflicts(*conflictes) : format_conflictes(*conflictes));
    return 0;
}

int run_resolve(Rovak& rovak, const std::string& joc, const std::string& partida,
                const std::string& resolucio, std::ostream& out, std::ostream& err) {
    const auto triada = llegir_resolucio(resolucio);
    if (!triada) {
        err << "\"" << resolucio << "\" no és keep-local, keep-server ni keep-both.\n";
        return 2;
    }
    auto resultat = resoldre_conflicte_obert(rovak, joc, partida, *triada);
    if (!resultat) {
        err << resultat.error().text_complet() << "\n";
        return 1;
    }
    if (*resultat) {
        err << **resultat << "\n";
        return 1;
    }
    out << text_conflicte_resolt(partida) << "\n";
    return 0;
}

}  // namespace rovak::cli
