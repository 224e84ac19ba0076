/*
 * Holds the store logic that does not depend on the backend: the precondition and quota checks of
 * a write, the gathering of incoming content, and whole reads built on piecewise readers. Content
 * comes in through append, which keeps it in memory until it outgrows the row limit and from then
 * on hands it, in order, to the backend's spill.
 */
#include "rk_server/store.h"

#include <algorithm>
#include <cstring>

#include "rk_server/db_path.h"
#include "rk_server/pg_store.h"
#include "rk_server/sqlite_store.h"

namespace rovak::server {

// A missing save matches no list, not even "*": If-Match "*" then needs an existing save and
// If-None-Match "*" needs none. When both are set, both must hold.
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
    // The old bytes come out before the new go in: total 100, actual 30 and nova 50 give 120,
    // which a quota of 120 allows and 119 refuses.
    return total - actual + nova <= quota;
}

Result<void> ContingutEntrant::append(std::span<const std::uint8_t> bytes) {
    m_size += bytes.size();
    if (!m_spilled && m_size <= m_max_en_fila) {
        m_held.insert(m_held.end(), bytes.begin(), bytes.end());
        return {};
    }
    if (!m_spilled) {
        m_spilled = true;
        // What was held until now goes first, then the rest gathers into whole pieces.
        RK_TRY_VOID(flush());
        m_held.reserve(PECA);
    }
    while (!bytes.empty()) {
        // A whole piece skips the buffer only while the buffer is empty, since bytes held earlier
        // must reach spill first.
        if (m_held.empty() && bytes.size() >= PECA) {
            RK_TRY_VOID(spill(bytes.first(PECA)));
            bytes = bytes.subspan(PECA);
            continue;
        }
        // Tops the buffer up to one piece: with 0.9 MiB held and 0.5 MiB arriving, 0.1 goes in,
        // the full piece is flushed and 0.4 stays held.
        const std::size_t n = std::min(bytes.size(), PECA - m_held.size());
        m_held.insert(m_held.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (m_held.size() == PECA) RK_TRY_VOID(flush());
    }
    return {};
}

std::optional<std::span<const std::uint8_t>> ContingutEntrant::en_fila() const {
    if (m_spilled) return std::nullopt;
    // The view points into m_held, so it lasts only until the next append or flush.
    return std::span<const std::uint8_t>(m_held);
}

Result<void> ContingutEntrant::flush() {
    if (m_held.empty()) return {};
    auto spilled = spill(m_held);
    // Emptied even when spill failed, so a later flush does not send those bytes again.
    m_held.clear();
    return spilled;
}

Result<std::size_t> LectorMemoria::read(std::uint64_t at, std::span<std::uint8_t> out) {
    // Returning here also keeps the subtraction below from wrapping.
    if (at >= m_contingut.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(out.size(), m_contingut.size() - at);
    std::memcpy(out.data(), m_contingut.data() + at, n);
    return n;
}

Result<Contingut> read_all(LectorContingut& lector) {
    Contingut out(lector.size());
    std::uint64_t at = 0;
    while (at < out.size()) {
        RK_TRY_ASSIGN(std::size_t n, lector.read(at, std::span<std::uint8_t>(out).subspan(at)));
        // A short read just continues from the new position, but zero bytes before the end would
        // repeat forever.
        if (n == 0) return make_error("Error de la base de dades: el contingut s'acaba abans d'hora.");
        at += n;
    }
    return out;
}

namespace {

Result<std::optional<Contingut>> read_whole(Result<std::unique_ptr<LectorContingut>> opened) {
    if (!opened) return opened.take_error();
    if (!*opened) return std::optional<Contingut>();
    RK_TRY_ASSIGN(Contingut out, read_all(**opened));
    return std::optional<Contingut>(std::move(out));
}

}  // namespace

Result<Escriptura> Store::put_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                                      std::span<const std::uint8_t> contingut, std::string_view hash,
                                      const Condicions& condicions) {
    RK_TRY_ASSIGN(std::unique_ptr<ContingutEntrant> entrant, begin_contingut());
    RK_TRY_VOID(entrant->append(contingut));
    return put_partida(compte, videojoc, nom, *entrant, hash, condicions);
}

Result<std::optional<Contingut>> Store::read_partida(std::int64_t compte, std::string_view videojoc,
                                                     std::string_view nom) {
    return read_whole(open_partida(compte, videojoc, nom));
}

Result<std::optional<Contingut>> Store::read_versio(std::int64_t compte, std::string_view videojoc,
                                                    std::string_view nom, std::int64_t id) {
    return read_whole(open_versio(compte, videojoc, nom, id));
}

Result<std::unique_ptr<Store>> Store::open(const std::string& db) {
    if (is_postgres_uri(db)) return PgStore::open(db);
    return SqliteStore::open(db);
}

}  // namespace rovak::server
