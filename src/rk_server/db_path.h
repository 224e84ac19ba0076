#pragma once

#include <string>

#include "base/result.h"

namespace rovak::server {

// $XDG_DATA_HOME/rovak-server/rovak-server.db, or the same under ~/.local/share; creates the
// folder, private to the user, when it is missing.
Result<std::string> default_db_path();

}  // namespace rovak::server
