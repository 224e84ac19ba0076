#pragma once

#include <string>

#include "base/result.h"
#include "rk_server/pg_connection.h"

namespace rovak::server {

// Brings a PostgreSQL database up to this server's schema, in one transaction that server
// processes starting together take in turn. Fails, changing nothing, when the database holds a
// newer schema than this server knows. `shown` names the database in messages.
Result<void> migrate_pg_schema(PgConnection& conn, const std::string& shown);

}  // namespace rovak::server
