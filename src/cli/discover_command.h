#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "rovak/descobrir.h"

namespace rovak::cli {

// The discovered folders as `--discover` prints them: per folder, the game and where it was found,
// the folder, what it holds and whether it is already enabled; then how to enable one.
std::string format_descobertes(const std::vector<CarpetaDescoberta>& carpetes);

// Reads the configuration (never writes it) to mark the folders already enabled, and prints what
// the discovery finds; with `json`, as a document of json_output.h.
int run_discover(bool json, std::ostream& out, std::ostream& err);

}  // namespace rovak::cli
