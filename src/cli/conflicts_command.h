#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "rovak/conflictes.h"

namespace rovak::cli {

// The conflict inbox as `--conflicts` prints it: per game, each save with
// backups, its size and date, then each backup's date and size.
std::string format_conflictes(const std::vector<Conflicte>& conflictes);

// With `json`, the conflicts as a document of json_output.h.
int run_conflicts(Rovak& rovak, bool json, std::ostream& out, std::ostream& err);
// `resolucio` has been checked by the parser.
int run_resolve(Rovak& rovak, const std::string& joc, const std::string& partida,
                const std::string& resolucio, std::ostream& out, std::ostream& err);

}  // namespace rovak::cli
