#pragma once

#include <iosfwd>
#include <string>

namespace rovak::server {

// The operator's commands on the database as a whole: `backup` copies an SQLite store while
// servers run on it; `restored` is run on a database put back from a copy, before any server
// starts on it again.
struct StoreCommand {
    enum class Accio { Backup, Restored };
    Accio accio = Accio::Backup;
    std::string db_path;  // empty: the user's data folder
    std::string desti;    // `backup`: where the copy goes
};

// Runs one of them; the process's exit status.
int run_store_command(const StoreCommand& command, std::ostream& out, std::ostream& err);

}  // namespace rovak::server
