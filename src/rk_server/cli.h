#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rk_server/account_command.h"
#include "rk_server/http_server.h"
#include "rk_server/store_command.h"

namespace rovak::server {

using Command = std::variant<ServeOptions, AccountCommand, StoreCommand>;

struct ParsedCommandLine {
    std::optional<Command> command;  // nothing: end now with `exit_code` (help, or a usage error)
    int exit_code = 0;
};

// `args` holds the program name first. Help and usage errors are written to `out` and `err`
// instead of ending the process, so the grammar can be tested in-process.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);

// "HOST:PORT", with an IPv6 host in brackets; false when it is not one.
bool parse_listen_address(const std::string& text, std::string& host, int& port);

// Runs a parsed command; the process's exit status.
int run_command(const Command& command, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace rovak::server
