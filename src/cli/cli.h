#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace rovak::cli {

// Parses the arguments and runs the one requested action; returns the exit status.
// With -g this process is replaced by the window's program (window_program.h),
// and the call returns only when that failed.
int run(int argc, char** argv);
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace rovak::cli
