/*
 * Prints the open conflicts and settles one of them, turning what the engine answers into text and
 * an exit status. Reports go to out and failures to err; the status is 0 on success, 1 when the
 * engine fails or refuses, and 2 when the resolution word is not recognised.
 */
#include "cli/conflicts_command.h"

#include <ostream>

#include "base/text.h"
#include "cli/json_output.h"
#include "rovak/rovak.h"

namespace rovak::cli {

std::string format_conflictes(const std::vector<Conflicte>& conflictes) {
    if (conflictes.empty()) return std::string(tr("Cap conflicte obert.")) + "\n";
    std::string out;
    const std::string* joc = nullptr;
    for (const Conflicte& conflicte : conflictes) {
        // A heading is written when the name differs from the previous conflict's, so a game's
        // conflicts must be adjacent or its heading repeats. joc points into the vector, which is
        // not changed during the loop.
        if (joc == nullptr || *joc != conflicte.joc) {
            out += (joc == nullptr ? "* " : "\n* ") + conflicte.joc + ":\n";
            joc = &conflicte.joc;
        }
        out += "    ⚠ " + conflicte.partida + ": ";
        if (conflicte.mida) {
            out += fill(tr("{} bytes, {}"), {std::to_string(*conflicte.mida), conflicte.data}) + "\n";
        } else {
            out += std::string(tr("no hi és")) + "\n";
        }
        for (const CopiaConflicte& copia : conflicte.copies) {
            out +=
                "        " +
                fill(tr("còpia del {}: {} bytes ({})"), {copia.data, std::to_string(copia.mida), copia.nom}) +
                "\n";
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
        err << fill(tr("\"{}\" no és keep-local, keep-server ni keep-both."), {resolucio}) << "\n";
        return 2;
    }
    auto resultat = resoldre_conflicte_obert(rovak, joc, partida, *triada);
    if (!resultat) {
        err << resultat.error().text_complet() << "\n";
        return 1;
    }
    // Success can still carry a text: the call ran but the conflict was not settled, so the text
    // goes to err and the status is 1.
    if (*resultat) {
        err << **resultat << "\n";
        return 1;
    }
    out << text_conflicte_resolt(partida) << "\n";
    return 0;
}

}  // namespace rovak::cli
