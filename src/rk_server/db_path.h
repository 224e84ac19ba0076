#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rovak::server {

// $XDG_DATA_HOME/rovak-server/rovak-server.db, or the same under ~/.local/share; creates the
// folder, private to the user, when it is missing.
Result<std::string> default_db_path();

// Whether `--db` names a PostgreSQL database (postgresql://... or postgres://...) rather than
// an SQLite file.
bool is_postgres_uri(std::string_view db);

// `db` as it may be printed: a PostgreSQL URI without its password, which may sit in the
// user-info or among the parameters after '?'.
std::string db_per_mostrar(std::string_view db);

}  // namespace rovak::server
