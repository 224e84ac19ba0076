#pragma once

#include <iosfwd>
#include <string>

#include "rk_server/password.h"

namespace rovak::server {

struct AccountCommand {
    enum class Accio { Add, Remove, List, Passwd };
    Accio accio = Accio::List;
    std::string nom;
    std::string db_path;  // empty: the user's data folder
    int pbkdf2_iterations = default_pbkdf2_iterations;
};

// Runs one `account` subcommand. `add` and `passwd` read the password as one line of `in`, so
// that it never shows in the process list or the shell's history. Returns the process's exit status.
int run_account_command(const AccountCommand& command, std::istream& in, std::ostream& out,
                        std::ostream& err);

}  // namespace rovak::server
