/*
 * Looks up names in the configuration's list of games and words the messages for one that is not
 * there. Names are compared exactly, case included.
 */
#include "cli/jocs_habilitats.h"

#include <algorithm>

#include "base/text.h"

namespace rovak::cli {

bool es_joc_habilitat(const RovakConfig& config, const std::string& nom) {
    const auto& list = config.videojocs_habilitats.list;
    return std::any_of(list.begin(), list.end(), [&](const VideojocConfig& joc) { return joc.nom == nom; });
}

std::string frase_jocs_habilitats(const RovakConfig& config) {
    const auto& list = config.videojocs_habilitats.list;
    if (list.empty())
        return tr("No hi ha cap joc habilitat: afegeix-ne un amb rovak -a <carpeta> --name <nom>.");
    std::string noms;
    // The comma goes before each name but the first: A and B give "A, B". A name listed twice
    // appears twice.
    for (std::size_t i = 0; i < list.size(); ++i) noms += (i == 0 ? "" : ", ") + list[i].nom;
    return fill(tr("Jocs habilitats: {}."), {noms});
}

std::string text_no_habilitat(const std::string& nom) {
    return fill(tr("\"{}\" no era un joc habilitat."), {nom});
}

}  // namespace rovak::cli
