#pragma once

#include <optional>
#include <string>

#include "rovak/rovak.h"

namespace rovak::gui {

// A fresh client core from the configuration file (the default one when
// `config_path` is empty), as every action and screen preparation builds one.
// When it cannot be built the error becomes `activitat` and nothing is returned.
std::optional<Rovak> client_or_report(const std::optional<std::string>& config_path, std::string& activitat);

}  // namespace rovak::gui
