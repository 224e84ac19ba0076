#include "rk_server/store.h"

#include <algorithm>

#include "rk_server/db_path.h"
#include "rk_server/pg_store.h"
#include "rk_server/sqlite_store.h"

namespace rovak::server {

bool Condicions::compleixen(const std::optional<std::string>& actual) const {
    auto conte = [&](const Etiquetes& etiquetes) {
        if (!actual) return false;
        if (etiquetes.qualsevol) return true;
        return std::find(etiquetes.hashes.begin(), etiquetes.hashes.end(), *actual) != etiquetes.hashes.end();
    };
    if (si_coincideix && !conte(*si_coincideix)) return false;
    if (si_no_coincideix && conte(*si_no_coincideix)) return false;
    return true;
}

bool fits_quota(std::int64_t total, std::int64_t actual, std::int64_t nova, std::int64_t quota) {
    if (quota <= 0 || nova <= actual) return true;
    return total - actual + nova <= quota;
}

Result<std::unique_ptr<Store>> Store::open(const std::string& db) {
    if (is_postgres_uri(db)) return PgStore::open(db);
    return SqliteStore::open(db);
}

}  // namespace rovak::server
