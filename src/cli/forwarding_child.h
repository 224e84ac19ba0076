#pragma once

#include <string>
#include <vector>

namespace rovak::cli {

// Runs `command` (the program, then its arguments; the program is looked up
// in PATH) as a child that inherits this process's standard streams and
// environment, and waits for it. While it runs, SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGUSR1 and SIGUSR2 sent to this process are passed on to it, so
// whoever stops "the game" through this process stops the game. A signal the
// terminal sent to its whole foreground group has reached the child already
// and is not sent twice.
//
// Returns the child's exit status, 128 + the signal that ended it, 127 when
// the program was not found and 126 when it could not be run (as a shell
// does; the reason is then on standard error).
int run_forwarding_signals(const std::vector<std::string>& command);

}  // namespace rovak::cli
