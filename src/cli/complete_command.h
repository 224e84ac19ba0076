#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace rovak::cli {

// `rovak --complete games` and `rovak --complete saves <videojoc>`: what the shells' completion
// scripts offer, one name a line. Read from the configuration file and the game's save folder
// alone: no server is asked, no file is written, and anything that goes wrong (no configuration,
// a file that does not read, an unknown request) prints nothing. Always 0: a completion has no
// one to tell.
int run_complete(const std::vector<std::string>& request, std::ostream& out);

}  // namespace rovak::cli
