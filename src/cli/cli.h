#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace rovak::cli {

// Parses the arguments and runs the one requested action; returns the exit status.
int run(int argc, char** argv);
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace rovak::cli
