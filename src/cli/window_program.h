#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace rovak::cli {

// The desktop window is a program of its own, so that the command line never
// loads the graphics and desktop libraries. For a command line whose
// executable is `own_executable`, the places its window program may be, in
// the order they are tried: the installed layout (the program under
// libexec/rovak beside the bin folder), then the same folder (a build tree).
std::vector<std::string> window_program_paths(const std::string& own_executable);

// Replaces this process with the window's program, passing `args` (argv[0]
// included) and the environment unchanged; standard output and error are
// flushed first. Returns only when that cannot be done, with the message for
// standard error: which program is missing and what to install, or why the
// one found could not be run.
Error exec_window_program(const std::vector<std::string>& args);

}  // namespace rovak::cli
