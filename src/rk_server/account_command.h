#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "rk_server/password.h"

namespace rovak::server {

struct AccountCommand {
    enum class Accio { Add, Remove, List, Passwd, Disable, Enable, ThrottleReset, Quota };
    Accio accio = Accio::List;
    std::string nom;
    // For `quota`: bytes, 0 for no limit; nothing puts the account back on the server's default.
    std::optional<std::int64_t> quota;
    std::string db_path;  // empty: the user's data folder
    // For `remove`: the operator has said yes already (--yes), so nothing is asked.
    bool confirmat = false;
    int pbkdf2_iterations = default_pbkdf2_iterations;
};

// A size in bytes as an operator writes it: digits, maybe followed by K, M, G or T (powers of
// 1024). Nothing when it is not one.
std::optional<std::int64_t> parse_mida(std::string_view text);

// Runs one `account` subcommand. `add` and `passwd` read the password as one line of `in`, so
// that it never shows in the process list or the shell's history; when `in` is the terminal, it
// is typed twice, unseen, and must match. `remove` says what goes with the account, then asks
// for its name on a terminal, and without one goes ahead only when `confirmat`. Returns the
// process's exit status.
int run_account_command(const AccountCommand& command, std::istream& in, std::ostream& out,
                        std::ostream& err);

}  // namespace rovak::server
