#pragma once

#include <string>

#include "rovak/config.h"

namespace rovak::cli {

// Whether `nom` is the name of a game of the configuration's list.
bool es_joc_habilitat(const RovakConfig& config, const std::string& nom);

// The sentence that follows a refusal of a name that is not an enabled game:
// the names that are, or how to enable one when there is none.
std::string frase_jocs_habilitats(const RovakConfig& config);

// "\"{nom}\" no era un joc habilitat.": how every command refuses a name that is not enabled.
std::string text_no_habilitat(const std::string& nom);

}  // namespace rovak::cli
