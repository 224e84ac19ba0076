/*
 * Keeps accounts, games, saves, their earlier versions, web sessions and login records in
 * PostgreSQL. Calls borrow a pooled connection through with_connection; writes to saves run in a
 * transaction that first locks the account's row, then checks conditions and quota, then writes,
 * so that one account's writes follow one another. Small contents live in their row and large ones
 * in large objects, which an entrant fills over a connection it holds until put_partida ends the
 * transaction. Readers of large contents fetch them in pieces, borrowing a connection for each
 * piece.
 */
#include "rk_server/pg_store.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "rk_server/db_path.h"
#include "rk_server/pg_schema.h"

namespace rovak::server {
namespace {

// As many connections as the server runs requests at once, within what a database server
// gives its clients by default (100 connections, shared by every process).
std::size_t connection_limit() {
    // Twice the hardware threads, held between 4 and 16: 1 thread gives 2, raised to 4; 6 threads
    // give 12; 32 give 64, cut to 16. hardware_concurrency may answer 0 when it cannot tell, which
    // also ends up as 4.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency() * 2, 4, 16);
}

// Locks the account's row until the transaction ends: the writes of one account take turns,
// whichever process makes them. Without it, two uploads that both found no save would both
// insert, the second replacing the first although its If-None-Match said there was none.
Result<void> lock_account(PgConnection& conn, std::int64_t compte) {
    // FOR NO KEY UPDATE conflicts with itself, so a second writer waits here. It does not conflict
    // with the key-share lock that a foreign key check takes, so adding a session for the account
    // need not wait for an upload. Row locks end with the transaction, so the caller must already
    // be inside one.
    RK_TRY_ASSIGN(PgResult found, conn.exec("SELECT id FROM comptes WHERE id = $1 FOR NO KEY UPDATE",
                                            PgParams().integer(compte)));
    // An account deleted meanwhile has no row to lock: the write ends here as an error instead of
    // going on without the lock.
    if (found.rows() == 0) return make_error("Error de la base de dades: el compte no existeix.");
    return {};
}

// The hash a save holds now, or nothing when there is no such save.
Result<std::optional<std::string>> hash_partida(PgConnection& conn, std::int64_t compte,
                                                std::string_view videojoc, std::string_view nom) {
    // At most one row matches, since a game's name is unique within its account and a save's
    // within its game. The answer holds until the end of the transaction just when the caller has
    // the account's lock; without it, another writer could change the save right after this read.
    RK_TRY_ASSIGN(PgResult found,
                  conn.exec("SELECT p.hash FROM partides p JOIN videojocs v ON p.videojoc = v.id "
                            "WHERE v.compte = $1 AND v.nom = $2 AND p.nom = $3",
                            PgParams().integer(compte).text(videojoc).text(nom)));
    // An absent save is an answer of its own, distinct from a failed query, because the caller's
    // conditions are checked against it as well.
    if (found.rows() == 0) return std::optional<std::string>();
    return std::optional<std::string>(found.text(0, 0));
}

// Inside the caller's transaction, before an existing save is replaced by content of `hash`
// (empty for a deletion): its current content joins its versions, unless it is that same
// content, and the oldest beyond `limit` go. A content in a large object changes hands without
// a byte copied.
Result<void> keep_previous(PgConnection& conn, std::int64_t compte, std::string_view videojoc,
                           std::string_view nom, std::string_view hash, std::int64_t limit) {
    // The database copies the row itself, so the content does not pass through this process. When
    // the hash equals $4 nothing matches, and uploading the same content again adds no version.
    // This must run before the save is updated or deleted: it needs the old content still in
    // place, and the version's reference to a large object is what stops the trigger from removing
    // that object when the save lets go of it.
    RK_TRY_VOID(
        conn.exec("INSERT INTO versions (videojoc, nom, hash, mida, creat, contingut, objecte) "
                  "SELECT p.videojoc, p.nom, p.hash, coalesce(p.mida, octet_length(p.contingut)), "
                  "extract(epoch FROM now())::bigint, p.contingut, p.objecte "
                  "FROM partides p JOIN videojocs v ON p.videojoc = v.id "
                  "WHERE v.compte = $1 AND v.nom = $2 AND p.nom = $3 AND p.hash <> $4",
                  PgParams().integer(compte).text(videojoc).text(nom).text(hash)));
    // Ids grow, so the descending order puts the newest first and OFFSET skips the ones to keep:
    // with a limit of 3 and ids 9, 7, 5 and 2, just 2 is deleted. A limit of 0 drops even the
    // version added above. Deleting a version fires the trigger that removes its large object once
    // neither a save nor a version refers to it.
    RK_TRY_VOID(
        conn.exec("DELETE FROM versions WHERE nom = $3 AND id IN (SELECT ve.id FROM versions ve "
                  "JOIN videojocs v ON ve.videojoc = v.id WHERE v.compte = $1 AND v.nom = $2 "
                  "AND ve.nom = $3 ORDER BY ve.id DESC OFFSET $4)",
                  PgParams().integer(compte).text(videojoc).text(nom).integer(limit)));
    return {};
}

// A save's row id, content length, large object (NULL for a content in the row) and hash, by
// account, game and name.
constexpr const char* FIND_PARTIDA =
    "SELECT p.id, coalesce(p.mida, octet_length(p.contingut))::bigint, p.objecte::bigint, p.hash "
    "FROM partides p JOIN videojocs v ON p.videojoc = v.id WHERE v.compte = $1 AND v.nom = $2 AND p.nom = $3";
// A piece of a content in row $1 from byte $2 (counted from 1) of length $3, while the row still
// holds the content of hash $4.
constexpr const char* SLICE_PARTIDA =
    "SELECT substring(contingut FROM $2::integer FOR $3::integer) FROM partides WHERE id = $1 AND hash = $4";
// The same for a version's content. Both statements take id, start, length and hash in this order,
// because RowLector and open_contingut fill in whichever one they are given.
constexpr const char* SLICE_VERSIO =
    "SELECT substring(contingut FROM $2::integer FOR $3::integer) FROM versions WHERE id = $1 AND hash = $4";

// Contents are read and written in pieces of this size, so that neither libpq nor this process
// ever holds a copy of the whole of one.
constexpr std::size_t read_piece = std::size_t{4} << 20;

// Within the caller's transaction, writes `bytes` at `at` of the large object `objecte`.
Result<void> put_object(PgConnection& conn, std::int64_t objecte, std::uint64_t at,
                        std::span<const std::uint8_t> bytes) {
    // lo_put extends the object when the write goes past its end, so calls with rising offsets
    // build a content piece by piece. The oid travels as BIGINT, the one integer type PgParams
    // sends, hence the double cast.
    RK_TRY_VOID(conn.exec("SELECT lo_put($1::bigint::oid, $2, $3)",
                          PgParams().integer(objecte).integer(static_cast<std::int64_t>(at)).bytes(bytes)));
    return {};
}

// Passing 0 lets the server pick a free oid. The object belongs to the open transaction, so a
// rollback removes it. The caller must either store the oid in a row before committing or unlink
// it: the triggers act on rows that held an object, and one that was never in a row would stay for
// good.
Result<std::int64_t> create_object(PgConnection& conn) {
    RK_TRY_ASSIGN(PgResult created, conn.exec("SELECT lo_create(0)::bigint"));
    if (created.rows() == 0)
        return make_error("Error de la base de dades: no s'ha pogut crear el contingut.");
    return created.integer(0, 0);
}

// A large content as it arrives, written into a large object of a transaction that stays open
// until the write that stores it commits on the same connection: a content never stored, or
// refused, goes with the transaction's rollback, whatever stops it, the process included.
class ObjectEntrant final : public ContingutEntrant {
public:
    // Takes no connection yet: the first spill does, so an entrant that never spills holds none.
    // The pool is kept by reference and must outlive this object.
    ObjectEntrant(std::size_t max_en_fila, PgPool& pool) : ContingutEntrant(max_en_fila), m_pool(pool) {}
    ~ObjectEntrant() override {
        // The body of a destructor runs before the members are destroyed, so the rollback is sent
        // while the lease still holds the connection. Otherwise the connection would return to the
        // pool inside an open transaction, and the next borrower's statements would join it.
        if (m_open) (void)(*m_conn)->exec_script("ROLLBACK");
    }
    using ContingutEntrant::en_fila;
    using ContingutEntrant::flush;

    // Needs m_conn, which the first spill sets; put_partida calls this for contents that are not
    // kept in a row, and after flush.
    PgConnection& conn() { return **m_conn; }
    std::int64_t objecte() const { return m_objecte; }
    // Ends the transaction, committing when `commit`.
    Result<void> end(bool commit) {
        // Cleared before the statement is sent, so that the destructor does not follow it with a
        // ROLLBACK of its own, even when this one fails.
        m_open = false;
        return (*m_conn)->exec_script(commit ? "COMMIT" : "ROLLBACK");
    }

private:
    Result<void> spill(std::span<const std::uint8_t> bytes) override {
        // The first piece borrows the connection, opens the transaction and creates the object;
        // later pieces go straight to the write. m_open is set as soon as BEGIN succeeds, so that
        // a failure to create the object still ends in the destructor's rollback. From here on the
        // connection stays lent until this object is destroyed, one fewer for the other threads
        // while the upload lasts.
        if (!m_conn) {
            RK_TRY_ASSIGN(PgPool::Lease lease, m_pool.take());
            m_conn.emplace(std::move(lease));
            RK_TRY_VOID((*m_conn)->exec_script("BEGIN"));
            m_open = true;
            RK_TRY_ASSIGN(m_objecte, create_object(**m_conn));
        }
        RK_TRY_VOID(put_object(**m_conn, m_objecte, m_written, bytes));
        // Advances after the write has succeeded: pieces of 100 and 50 bytes land at offsets 0 and
        // 100 and leave 150 here.
        m_written += bytes.size();
        return {};
    }

    PgPool& m_pool;
    std::optional<PgPool::Lease> m_conn;
    bool m_open = false;
    std::int64_t m_objecte = 0;
    std::uint64_t m_written = 0;
};

// Inside the caller's transaction, with the account locked: whether `mida` bytes may take the
// place of the save's current content within the account's quota.
Result<bool> fits(PgConnection& conn, std::int64_t compte, std::string_view videojoc, std::string_view nom,
                  std::uint64_t mida, std::int64_t quota_per_defecte) {
    // A NULL quota falls back to the default passed as $2. Zero or less, from either source, means
    // no limit, and the sums below are then not needed.
    RK_TRY_ASSIGN(PgResult quota, conn.exec("SELECT coalesce(quota, $2) FROM comptes WHERE id = $1",
                                            PgParams().integer(compte).integer(quota_per_defecte)));
    if (quota.rows() == 0) return make_error("Error de la base de dades: el compte no existeix.");
    if (quota.integer(0, 0) <= 0) return true;
    // One pass gives two sums: the account's whole usage and the part held by the save about to be
    // replaced, 0 when it is new. With saves of 700 and 200 bytes and an upload over the second,
    // they are 900 and 200. Earlier versions are not counted. The casts matter because a sum of
    // BIGINT values is NUMERIC, whose binary form PgResult::integer cannot read.
    RK_TRY_ASSIGN(PgResult usage,
                  conn.exec("SELECT coalesce(sum(coalesce(p.mida, octet_length(p.contingut))), 0)::bigint, "
                            "coalesce(sum(CASE WHEN v.nom = $2 AND p.nom = $3 THEN coalesce(p.mida, "
                            "octet_length(p.contingut)) END), 0)::bigint "
                            "FROM partides p JOIN videojocs v ON p.videojoc = v.id WHERE v.compte = $1",
                            PgParams().integer(compte).text(videojoc).text(nom)));
    return fits_quota(usage.integer(0, 0), usage.integer(0, 1), static_cast<std::int64_t>(mida),
                      quota.integer(0, 0));
}

// Inside the caller's transaction, with the account locked: stores or replaces one save,
// unless it does not meet `condicions` or the quota. Its content is `fila`, or else the large
// object `objecte` of `mida` bytes made in this transaction.
Result<Escriptura> put_one(PgConnection& conn, std::int64_t compte, std::string_view videojoc,
                           std::string_view nom, std::span<const std::uint8_t> fila,
                           std::optional<std::int64_t> objecte, std::uint64_t mida, std::string_view hash,
                           const Condicions& condicions, std::int64_t versions,
                           std::int64_t quota_per_defecte) {
    // Conditions and quota are settled before anything is written here. A refusal returns a value
    // rather than an error, and put_partides commits its transaction all the same, so a write made
    // before these checks would survive the refusal.
    RK_TRY_ASSIGN(std::optional<std::string> actual, hash_partida(conn, compte, videojoc, nom));
    if (!condicions.compleixen(actual)) return Escriptura::Refusada;
    RK_TRY_ASSIGN(bool cap, fits(conn, compte, videojoc, nom, mida, quota_per_defecte));
    if (!cap) return Escriptura::SenseEspai;
    // The first save of a game creates the game. DO NOTHING leaves an existing one as it is, so in
    // both cases the upsert below finds the game's row to select from. Coming after the checks, it
    // leaves no empty game behind when the save is refused.
    RK_TRY_VOID(
        conn.exec("INSERT INTO videojocs (compte, nom) VALUES ($1, $2) "
                  "ON CONFLICT (compte, nom) DO NOTHING",
                  PgParams().integer(compte).text(videojoc)));
    if (actual) RK_TRY_VOID(keep_previous(conn, compte, videojoc, nom, hash, versions));
    // The row lets go of its former large object, if any: a trigger removes it unless a version
    // took it.
    constexpr const char* upsert_tail =
        " FROM videojocs v WHERE v.compte = $1 AND v.nom = $2 "
        "ON CONFLICT (videojoc, nom) DO UPDATE SET hash = excluded.hash, contingut = excluded.contingut, "
        "objecte = excluded.objecte, mida = excluded.mida, canviat = excluded.canviat";
    // contingut is NOT NULL, so a row that refers to a large object stores an empty value there
    // and its real length in mida. Neither INSERT lists canviat: its default, the current time, is
    // then what excluded.canviat holds, so a replacement renews the time just as a new row sets
    // it.
    if (objecte) {
        static const std::string sql =
            std::string(
                "INSERT INTO partides (videojoc, nom, hash, contingut, objecte, mida) "
                "SELECT v.id, $3, $4, ''::bytea, $5::bigint::oid, $6") +
            upsert_tail;
        RK_TRY_VOID(conn.exec(
            sql.c_str(),
            PgParams().integer(compte).text(videojoc).text(nom).text(hash).integer(*objecte).integer(
                static_cast<std::int64_t>(mida))));
    } else {
        // The explicit NULLs matter when a save shrinks from a large object to a row: the update
        // then drops the old reference, and the length is taken from contingut again.
        static const std::string sql =
            std::string(
                "INSERT INTO partides (videojoc, nom, hash, contingut, objecte, mida) "
                "SELECT v.id, $3, $4, $5, NULL, NULL") +
            upsert_tail;
        RK_TRY_VOID(conn.exec(sql.c_str(),
                              PgParams().integer(compte).text(videojoc).text(nom).text(hash).bytes(fila)));
    }
    // Read before the upsert under the same lock, so it still tells a new save from a replaced
    // one.
    return actual ? Escriptura::Reemplacada : Escriptura::Creada;
}

// The piece that a read of `n` bytes answered, copied into `out`: anything shorter or longer
// means the content changed under the reader.
Result<std::size_t> copy_piece(const PgResult& piece, std::size_t n, std::span<std::uint8_t> out) {
    // No row counts as zero bytes. That happens when the slice's hash no longer matches because
    // the content was replaced, and it fails the comparison for a read of n above zero. `out` must
    // have room for n bytes; both readers ensure it by taking n no larger than the buffer.
    auto bytes = piece.rows() > 0 ? piece.bytes(0, 0) : std::span<const std::uint8_t>();
    if (bytes.size() != n) return make_error("Error de la base de dades: el contingut ha canviat.");
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return n;
}

// A content in a large object: it never changes once stored, so its pieces may be read each
// in a transaction of its own, without holding a connection between them.
class ObjectLector final : public LectorContingut {
public:
    ObjectLector(PgPool& pool, std::int64_t objecte, std::uint64_t size)
        : LectorContingut(size), m_pool(pool), m_objecte(objecte) {}
    Result<std::size_t> read(std::uint64_t at, std::span<std::uint8_t> out) override {
        if (at >= size()) return std::size_t{0};
        // Bounded by the buffer, by what is left and by read_piece. A 10 MiB content read into an
        // 8 MiB buffer comes as 4, 4 and 2 MiB, then 0 at the end. A read shorter than the buffer
        // is therefore not the end of the content; just 0 is, for a buffer that is not empty.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), size() - at, read_piece}));
        RK_TRY_ASSIGN(PgPool::Lease conn, m_pool.take());
        // An object removed between two pieces makes lo_get fail, so the reader gets an error and
        // not a content cut short.
        RK_TRY_ASSIGN(PgResult piece, conn->exec("SELECT lo_get($1::bigint::oid, $2, $3::integer)",
                                                 PgParams()
                                                     .integer(m_objecte)
                                                     .integer(static_cast<std::int64_t>(at))
                                                     .integer(static_cast<std::int64_t>(n))));
        return copy_piece(piece, n, out);
    }

private:
    PgPool& m_pool;
    std::int64_t m_objecte;
};

// A large content kept in its row from before large objects, read a piece at a time while the
// row still holds the content it held when opened, known by its hash.
class RowLector final : public LectorContingut {
public:
    // `slice` decides which table `id` refers to, saves or versions. Just the pointer is kept, so
    // it has to be one of the constant statements above, which outlive the reader.
    RowLector(PgPool& pool, const char* slice, std::int64_t id, std::string hash, std::uint64_t size)
        : LectorContingut(size), m_pool(pool), m_slice(slice), m_id(id), m_hash(std::move(hash)) {}
    Result<std::size_t> read(std::uint64_t at, std::span<std::uint8_t> out) override {
        if (at >= size()) return std::size_t{0};
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), size() - at, read_piece}));
        RK_TRY_ASSIGN(PgPool::Lease conn, m_pool.take());
        // substring counts from 1, so offset 0 is asked for as 1 and a second piece at 4194304 as
        // 4194305. The hash goes with each request: once the row has been replaced no row matches,
        // and copy_piece reports the change instead of letting pieces of two contents be joined.
        RK_TRY_ASSIGN(PgResult piece, conn->exec(m_slice, PgParams()
                                                              .integer(m_id)
                                                              .integer(static_cast<std::int64_t>(at) + 1)
                                                              .integer(static_cast<std::int64_t>(n))
                                                              .text(m_hash)));
        return copy_piece(piece, n, out);
    }

private:
    PgPool& m_pool;
    const char* m_slice;
    std::int64_t m_id;
    std::string m_hash;
};

// A reader of the content that `find` names (its id, length, large object or NULL, and hash;
// `slice` reads a piece of its row). A small one in its row is copied out at once.
Result<std::unique_ptr<LectorContingut>> open_contingut(PgConnection& conn, PgPool& pool, const char* find,
                                                        const PgParams& params, const char* slice) {
    RK_TRY_ASSIGN(PgResult found, conn.exec(find, params));
    // A null reader, not an error, says that there is no such content; read_partides relies on it
    // to skip missing saves.
    if (found.rows() == 0) return std::unique_ptr<LectorContingut>();
    const std::int64_t id = found.integer(0, 0);
    // A negative length would become a huge unsigned one, so it is raised to zero before the cast.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(found.integer(0, 1), 0));
    // The reader depends on where the content lies and on its size. One in a large object gets an
    // ObjectLector, and one in its row a RowLector when it exceeds read_piece. The rest is read
    // whole right now and needs no connection later: 4194304 bytes are still copied at once, while
    // 4194305 are read in pieces.
    if (!found.is_null(0, 2))
        return std::unique_ptr<LectorContingut>(new ObjectLector(pool, found.integer(0, 2), size));
    if (size > read_piece)
        return std::unique_ptr<LectorContingut>(new RowLector(pool, slice, id, found.text(0, 3), size));
    // This is a second statement, and the row may have been replaced since the first. Sending the
    // hash found then, and comparing the length below, turns such a change into an error.
    RK_TRY_ASSIGN(PgResult whole, conn.exec(slice, PgParams()
                                                       .integer(id)
                                                       .integer(1)
                                                       .integer(static_cast<std::int64_t>(size))
                                                       .text(found.text(0, 3))));
    auto bytes = whole.rows() > 0 ? whole.bytes(0, 0) : std::span<const std::uint8_t>();
    if (bytes.size() != size) return make_error("Error de la base de dades: el contingut ha canviat.");
    return std::unique_ptr<LectorContingut>(new LectorMemoria(Contingut(bytes.begin(), bytes.end())));
}

std::vector<std::string> first_column(const PgResult& result) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) out.push_back(result.text(row, 0));
    return out;
}

}  // namespace

PgStore::PgStore(std::string uri, std::string shown)
    : m_pool(std::move(uri), std::move(shown), connection_limit()) {}

// Succeeds after a first connection has opened and the schema has been brought up to date on it.
// The inner block hands that lease back before the store is returned, and on a failure before the
// store is destroyed; the lease points into the store's pool, so it must not outlive it.
Result<std::unique_ptr<Store>> PgStore::open(const std::string& uri) {
    const std::string shown = db_per_mostrar(uri);
    std::unique_ptr<PgStore> store(new PgStore(uri, shown));
    {
        RK_TRY_ASSIGN(auto conn, store->m_pool.take());
        RK_TRY_VOID(migrate_pg_schema(*conn, shown));
    }
    return std::unique_ptr<Store>(std::move(store));
}

// `body` may run twice, so it has to start from nothing each time and leave no effect outside the
// database when it fails. The lease lasts for the whole of `body`; when the loop turns, the
// lease's destructor gives the broken connection back and the pool drops it before the next take.
template <typename F>
auto PgStore::with_connection(F&& body) -> decltype(body(std::declval<PgConnection&>())) {
    for (int attempt = 0;; ++attempt) {
        RK_TRY_ASSIGN(auto conn, m_pool.take());
        // A pooled connection carries the count of its earlier borrowers, so it is the difference
        // that matters. If it was 40 and is still 40 after the failure, no statement of this call
        // succeeded; at 41 one did, a BEGIN included, and the failure goes to the caller.
        const std::int64_t answered = conn->answered();
        auto result = body(*conn);
        // A pooled connection that the database dropped since its last use (a restart, a
        // failover) fails at its first statement, before anything of this call reached the
        // database: the call runs again on a fresh one. Once a statement has been answered, a
        // failure is the call's own, and a write is never sent twice.
        if (result || attempt > 0 || !conn->broken() || conn->answered() != answered) return result;
    }
}

// Reads one of the store's own tables, so a database that answers but lacks the schema fails too.
// An empty table still succeeds, since the rows are not looked at.
Result<void> PgStore::ping() {
    return with_connection([](PgConnection& conn) -> Result<void> {
        RK_TRY_VOID(conn.exec("SELECT 1 FROM comptes LIMIT 1"));
        return {};
    });
}

// Readers opened earlier are affected as well: those that fetch pieces borrow from this same pool,
// so their next read fails.
void PgStore::close() {
    m_pool.close();
}

Result<bool> PgStore::add_account(std::string_view nom, const PasswordHash& password) {
    return with_connection([&](PgConnection& conn) -> Result<bool> {
        RK_TRY_ASSIGN(
            PgResult added,
            conn.exec(
                "INSERT INTO comptes (nom, salt, iteracions, hash) VALUES ($1, $2, $3, $4) "
                "ON CONFLICT (nom) DO NOTHING",
                PgParams().text(nom).bytes(password.salt).integer(password.iteracions).bytes(password.hash)));
        // With a name already taken the INSERT touches no row, and the answer is false instead of
        // an error. The unique constraint decides, so when two processes add the same name at once
        // just one gets true.
        return added.affected() > 0;
    });
}

Result<bool> PgStore::remove_account(std::string_view nom) {
    return with_connection([&](PgConnection& conn) -> Result<bool> {
        // One statement is enough: the foreign keys carry the deletion on to games, saves,
        // versions and sessions, and the triggers remove the large objects these held. The intents
        // table has no foreign key to accounts, so its rows stay.
        RK_TRY_ASSIGN(PgResult removed,
                      conn.exec("DELETE FROM comptes WHERE nom = $1", PgParams().text(nom)));
        return removed.affected() > 0;
    });
}

Result<std::vector<std::string>> PgStore::list_accounts() {
    return with_connection([&](PgConnection& conn) -> Result<std::vector<std::string>> {
        RK_TRY_ASSIGN(PgResult found, conn.exec("SELECT nom FROM comptes ORDER BY nom"));
        return first_column(found);
    });
}

Result<std::optional<AccountRecord>> PgStore::find_account(std::string_view nom) {
    return with_connection([&](PgConnection& conn) -> Result<std::optional<AccountRecord>> {
        RK_TRY_ASSIGN(PgResult found,
                      conn.exec("SELECT id, salt, iteracions, hash, desactivat FROM comptes WHERE nom = $1",
                                PgParams().text(nom)));
        if (found.rows() == 0) return std::optional<AccountRecord>();
        AccountRecord record;
        record.id = found.integer(0, 0);
        auto salt = found.bytes(0, 1);
        record.password.salt.assign(salt.begin(), salt.end());
        std::int64_t iteracions = found.integer(0, 2);
        // A count outside int is a damaged row; zero makes every verification fail.
        record.password.iteracions =
            iteracions > 0 && iteracions <= 1'000'000'000 ? static_cast<int>(iteracions) : 0;
        auto hash = found.bytes(0, 3);
        record.password.hash.assign(hash.begin(), hash.end());
        // A BOOLEAN arrives as a single byte, 0 or 1, which integer() reads as that number.
        record.desactivat = found.integer(0, 4) != 0;
        return std::optional<AccountRecord>(std::move(record));
    });
}

Result<bool> PgStore::set_account_disabled(std::string_view nom, bool desactivat) {
    return with_connection([&](PgConnection& conn) -> Result<bool> {
        // PgParams has no boolean, so the flag travels as 0 or 1 and the comparison turns it back
        // into one. PostgreSQL counts the rows an UPDATE matched, not those whose values differ:
        // setting the state an account already has answers true, and false means there is no such
        // account.
        RK_TRY_ASSIGN(PgResult updated,
                      conn.exec("UPDATE comptes SET desactivat = ($2::bigint <> 0) WHERE nom = $1",
                                PgParams().text(nom).integer(desactivat ? 1 : 0)));
        return updated.affected() > 0;
    });
}

Result<bool> PgStore::set_account_quota(std::string_view nom, std::optional<std::int64_t> quota) {
    return with_connection([&](PgConnection& conn) -> Result<bool> {
        // -1 marks the absence of an own quota, and nullif turns it into NULL, the server's
        // default. A given quota is raised to at least 0 so that it cannot be taken for that mark:
        // nullopt sends -1 and stores NULL, -5 sends 0, which means no limit, and 1000 stays 1000.
        RK_TRY_ASSIGN(
            PgResult updated,
            conn.exec("UPDATE comptes SET quota = nullif($2::bigint, -1) WHERE nom = $1",
                      PgParams().text(nom).integer(quota ? std::max<std::int64_t>(*quota, 0) : -1)));
        return updated.affected() > 0;
    });
}

Result<std::vector<MidaCompte>> PgStore::account_sizes() {
    return with_connection([&](PgConnection& conn) -> Result<std::vector<MidaCompte>> {
        // The LEFT JOINs keep accounts that have no games or saves: count(p.id) skips the NULLs
        // they produce and gives 0, and so does the coalesced sum. A NULL quota comes back as -1,
        // which set_account_quota does not store as a value, and the loop below turns it into
        // nullopt.
        RK_TRY_ASSIGN(
            PgResult found,
            conn.exec("SELECT c.nom, count(p.id), "
                      "coalesce(sum(coalesce(p.mida, octet_length(p.contingut))), 0)::bigint, "
                      "CASE WHEN c.desactivat THEN 1 ELSE 0 END, coalesce(c.quota, -1) FROM comptes c "
                      "LEFT JOIN videojocs v ON v.compte = c.id LEFT JOIN partides p ON p.videojoc = v.id "
                      "GROUP BY c.id, c.nom ORDER BY c.nom"));
        std::vector<MidaCompte> out;
        out.reserve(static_cast<std::size_t>(found.rows()));
        for (int row = 0; row < found.rows(); ++row) {
            const std::int64_t quota = found.integer(row, 4);
            out.push_back(MidaCompte{found.text(row, 0), found.integer(row, 1), found.integer(row, 2),
                                     found.integer(row, 3) != 0,
                                     quota >= 0 ? std::optional<std::int64_t>(quota) : std::nullopt});
        }
        return out;
    });
}

Result<bool> PgStore::update_password(std::int64_t compte, std::span<const std::uint8_t> previous_hash,
                                      const PasswordHash& password) {
    return with_connection([&](PgConnection& conn) -> Result<bool> {
        // A compare-and-swap: the hash the caller read earlier must still be in the row, or
        // nothing changes and the answer is false. When two changes start from the same hash, the
        // second waits for the first one's row lock, then no longer matches, and so does not
        // overwrite the new password.
        RK_TRY_ASSIGN(
            PgResult updated,
            conn.exec("UPDATE comptes SET salt = $2, iteracions = $3, hash = $4 WHERE id = $1 AND hash = $5",
                      PgParams()
                          .integer(compte)
                          .bytes(password.salt)
                          .integer(password.iteracions)
                          .bytes(password.hash)
                          .bytes(previous_hash)));
        return updated.affected() > 0;
    });
}

Result<std::vector<std::string>> PgStore::list_videojocs(std::int64_t compte) {
    return with_connection([&](PgConnection& conn) -> Result<std::vector<std::string>> {
        RK_TRY_ASSIGN(PgResult found, conn.exec("SELECT nom FROM videojocs WHERE compte = $1 ORDER BY nom",
                                                PgParams().integer(compte)));
        return first_column(found);
    });
}

Result<bool> PgStore::delete_videojoc(std::int64_t compte, std::string_view videojoc) {
    return with_connection([&](PgConnection& conn) -> Result<bool> {
        return pg_transaction(conn, [&]() -> Result<bool> {
            RK_TRY_VOID(lock_account(conn, compte));
            // The foreign keys take the game's saves and also their versions, so no history is
            // left of a deleted game. A name that does not exist deletes nothing and answers
            // false.
            RK_TRY_ASSIGN(PgResult deleted, conn.exec("DELETE FROM videojocs WHERE compte = $1 AND nom = $2",
                                                      PgParams().integer(compte).text(videojoc)));
            return deleted.affected() > 0;
        });
    });
}

Result<std::vector<PartidaGuardadaAPI>> PgStore::list_partides(std::int64_t compte,
                                                               std::string_view videojoc) {
    return with_connection([&](PgConnection& conn) -> Result<std::vector<PartidaGuardadaAPI>> {
        // An unknown game gives an empty list, the same as a game without saves; it is not an
        // error.
        RK_TRY_ASSIGN(PgResult found,
                      conn.exec("SELECT p.nom, p.hash FROM partides p JOIN videojocs v ON p.videojoc = v.id "
                                "WHERE v.compte = $1 AND v.nom = $2 ORDER BY p.nom",
                                PgParams().integer(compte).text(videojoc)));
        std::vector<PartidaGuardadaAPI> out;
        out.reserve(static_cast<std::size_t>(found.rows()));
        for (int row = 0; row < found.rows(); ++row)
            out.push_back(PartidaGuardadaAPI{found.text(row, 0), found.text(row, 1)});
        return out;
    });
}

Result<std::vector<PartidaDetall>> PgStore::list_partides_detall(std::int64_t compte,
                                                                 std::string_view videojoc) {
    return with_connection([&](PgConnection& conn) -> Result<std::vector<PartidaDetall>> {
        // A 0 in the last column means that the time of the change is not known. The length comes
        // from mida for a large object and from the bytes themselves for a content in the row.
        RK_TRY_ASSIGN(
            PgResult found,
            conn.exec("SELECT p.nom, p.hash, coalesce(p.mida, octet_length(p.contingut)), "
                      "coalesce(p.canviat, 0) FROM partides p JOIN videojocs v ON p.videojoc = v.id "
                      "WHERE v.compte = $1 AND v.nom = $2 ORDER BY p.nom",
                      PgParams().integer(compte).text(videojoc)));
        std::vector<PartidaDetall> out;
        out.reserve(static_cast<std::size_t>(found.rows()));
        for (int row = 0; row < found.rows(); ++row)
            out.push_back(PartidaDetall{found.text(row, 0), found.text(row, 1), found.integer(row, 2),
                                        found.integer(row, 3)});
        return out;
    });
}

Result<void> PgStore::add_sessio(std::string_view token_hash, std::int64_t compte, std::int64_t caduca,
                                 std::int64_t ara) {
    return with_connection([&](PgConnection& conn) -> Result<void> {
        // Expired sessions are swept whenever a new one is added, so no separate task has to do
        // it. The two statements commit on their own: if the insert fails the sweep still stands,
        // which loses nothing, as find_sessio ignores expired rows anyway.
        RK_TRY_VOID(conn.exec("DELETE FROM sessions WHERE caduca <= $1", PgParams().integer(ara)));
        RK_TRY_VOID(conn.exec("INSERT INTO sessions (hash, compte, caduca) VALUES ($1, $2, $3)",
                              PgParams().text(token_hash).integer(compte).integer(caduca)));
        return {};
    });
}

Result<std::optional<SessioWeb>> PgStore::find_sessio(std::string_view token_hash, std::int64_t ara) {
    return with_connection([&](PgConnection& conn) -> Result<std::optional<SessioWeb>> {
        // The strict comparison matches the sweep in add_sessio: a session with caduca 1000 is
        // valid at 999 and no longer at 1000. Testing desactivat here stops a disabled account's
        // sessions at once without deleting them, so those not yet expired or deleted work again
        // if the account is enabled.
        RK_TRY_ASSIGN(PgResult found,
                      conn.exec("SELECT c.id, c.nom FROM sessions s JOIN comptes c ON s.compte = c.id "
                                "WHERE s.hash = $1 AND s.caduca > $2 AND NOT c.desactivat",
                                PgParams().text(token_hash).integer(ara)));
        if (found.rows() == 0) return std::optional<SessioWeb>();
        return std::optional<SessioWeb>(SessioWeb{found.integer(0, 0), found.text(0, 1)});
    });
}

Result<void> PgStore::delete_sessio(std::string_view token_hash) {
    return with_connection([&](PgConnection& conn) -> Result<void> {
        // Deleting a session that is already gone affects no rows and still succeeds, so ending
        // one twice is not an error.
        RK_TRY_VOID(conn.exec("DELETE FROM sessions WHERE hash = $1", PgParams().text(token_hash)));
        return {};
    });
}

Result<void> PgStore::delete_sessions(std::int64_t compte) {
    return with_connection([&](PgConnection& conn) -> Result<void> {
        RK_TRY_VOID(conn.exec("DELETE FROM sessions WHERE compte = $1", PgParams().integer(compte)));
        return {};
    });
}

Result<void> PgStore::save_login_records(std::span<const RegistreIntents> records) {
    return with_connection([&](PgConnection& conn) -> Result<void> {
        // Each record commits on its own, so a failure midway keeps the ones already written.
        // Sending the same records again is allowed, because an equal time overwrites: a stored
        // darrera of 500 gives way to 500 or 600 but not to 400.
        for (const RegistreIntents& record : records) {
            // A record changed meanwhile by another process, later, stays.
            RK_TRY_VOID(
                conn.exec("INSERT INTO intents (clau, fallades, darrera) VALUES ($1, $2, $3) "
                          "ON CONFLICT (clau) DO UPDATE SET fallades = excluded.fallades, "
                          "darrera = excluded.darrera WHERE intents.darrera <= excluded.darrera",
                          PgParams().text(record.clau).integer(record.fallades).integer(record.darrera_ms)));
        }
        return {};
    });
}

Result<std::vector<RegistreIntents>> PgStore::login_records(std::int64_t since_ms,
                                                            std::int64_t forget_before_ms) {
    return with_connection([&](PgConnection& conn) -> Result<std::vector<RegistreIntents>> {
        // The two limits do different work: this one deletes for good, the next one just selects.
        // With forget_before_ms 100 and since_ms 400, a record at 50 is removed, one at 300 stays
        // but is not returned, and one at 400 is returned.
        RK_TRY_VOID(
            conn.exec("DELETE FROM intents WHERE darrera < $1", PgParams().integer(forget_before_ms)));
        RK_TRY_ASSIGN(PgResult found,
                      conn.exec("SELECT clau, fallades, darrera FROM intents WHERE darrera >= $1",
                                PgParams().integer(since_ms)));
        std::vector<RegistreIntents> out;
        out.reserve(static_cast<std::size_t>(found.rows()));
        for (int row = 0; row < found.rows(); ++row)
            out.push_back(RegistreIntents{found.text(row, 0), found.integer(row, 1), found.integer(row, 2)});
        return out;
    });
}

Result<void> PgStore::renew_identity() {
    return with_connection([&](PgConnection& conn) -> Result<void> {
        // Built like the identity made with the table: a random UUID without its dashes, 32
        // hexadecimal digits. The accounts' revisions are left as they are.
        return conn.exec_script(
            "UPDATE magatzem SET identitat = replace(gen_random_uuid()::text, '-', '') "
            "WHERE id = 1");
    });
}

Result<EstatMagatzem> PgStore::estat(std::int64_t compte) {
    return with_connection([&](PgConnection& conn) -> Result<EstatMagatzem> {
        // Joins two single rows, the store's and the account's, without a condition between them.
        // If either is missing the product is empty, so an account deleted meanwhile ends in the
        // same error as a missing store row.
        RK_TRY_ASSIGN(
            PgResult found,
            conn.exec("SELECT m.identitat, c.revisio FROM magatzem m, comptes c WHERE m.id = 1 AND c.id = $1",
                      PgParams().integer(compte)));
        if (found.rows() == 0) return make_error("Error de la base de dades: falta l'estat del magatzem.");
        return EstatMagatzem{found.text(0, 0), found.integer(0, 1)};
    });
}

Result<std::unique_ptr<ContingutEntrant>> PgStore::begin_contingut() {
    // Nothing reaches the database yet. The entrant keeps a reference to this store's pool, so it
    // has to be destroyed before the store.
    return std::unique_ptr<ContingutEntrant>(new ObjectEntrant(max_en_fila(), m_pool));
}

Result<Escriptura> PgStore::put_partida(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                                        ContingutEntrant& contingut, std::string_view hash,
                                        const Condicions& condicions) {
    // The cast gives null for an entrant of another class, which has no large object or connection
    // of this kind to take the content from.
    auto* entrant = dynamic_cast<ObjectEntrant*>(&contingut);
    if (entrant == nullptr)
        return make_error("Error de la base de dades: el contingut és d'un altre magatzem.");
    // A content still in memory can be sent again, so it takes the ordinary path, where both a
    // dropped connection and a conflict may lead to another attempt.
    if (const auto fila = entrant->en_fila()) {
        return with_connection([&](PgConnection& conn) -> Result<Escriptura> {
            return pg_transaction(conn, [&]() -> Result<Escriptura> {
                RK_TRY_VOID(lock_account(conn, compte));
                return put_one(conn, compte, videojoc, nom, *fila, std::nullopt, fila->size(), hash,
                               condicions, versions_per_partida(), quota_per_defecte());
            });
        });
    }
    // In the transaction that made the large object: it commits with the row that refers to it,
    // or goes.
    RK_TRY_VOID(entrant->flush());
    // with_connection and pg_transaction are not used on this path: the pieces already sent exist
    // just in the entrant's open transaction and could not be sent a second time. A conflict or a
    // lost connection therefore goes back to the caller, who has to upload the content again.
    PgConnection& conn = entrant->conn();
    auto written = [&]() -> Result<Escriptura> {
        RK_TRY_VOID(lock_account(conn, compte));
        return put_one(conn, compte, videojoc, nom, {}, entrant->objecte(), entrant->size(), hash, condicions,
                       versions_per_partida(), quota_per_defecte());
    }();
    // A refusal or a lack of space is a successful Result, so testing `written` alone would commit
    // the unused large object. Rolling back in these cases, as after an error, removes it.
    const bool stored = written && (*written == Escriptura::Creada || *written == Escriptura::Reemplacada);
    auto ended = entrant->end(stored);
    // What `written` says is final just once the transaction has ended as asked, so a failed
    // COMMIT or ROLLBACK is reported in its place.
    if (!ended) return ended.take_error();
    return written;
}

Result<std::vector<Escriptura>> PgStore::put_partides(std::int64_t compte, std::string_view videojoc,
                                                      std::span<const PartidaLot> partides) {
    return with_connection([&](PgConnection& conn) -> Result<std::vector<Escriptura>> {
        return pg_transaction(conn, [&]() -> Result<std::vector<Escriptura>> {
            // One lock and one transaction serve the whole batch. A refused save gets its own
            // result while the others still commit, but an error undoes them all. pg_transaction
            // may run this body again after a conflict, so the results are gathered in a vector
            // created inside it, empty at each attempt.
            RK_TRY_VOID(lock_account(conn, compte));
            std::vector<Escriptura> fetes;
            fetes.reserve(partides.size());
            for (const PartidaLot& partida : partides) {
                std::optional<std::int64_t> objecte;
                // A large save of the batch goes to a large object of this same transaction,
                // which a refusal leaves with nothing referring to it: removed at once.
                if (partida.contingut.size() > max_en_fila()) {
                    RK_TRY_ASSIGN(objecte, create_object(conn));
                    const std::span<const std::uint8_t> bytes(partida.contingut);
                    // A 10 MiB content goes out as pieces of 4, 4 and 2 MiB at offsets 0, 4 and 8
                    // MiB.
                    for (std::size_t at = 0; at < bytes.size(); at += read_piece)
                        RK_TRY_VOID(put_object(conn, *objecte, at,
                                               bytes.subspan(at, std::min(read_piece, bytes.size() - at))));
                }
                // Each save sees the ones before it in the batch: the quota already counts them,
                // and when a name appears twice, the second is checked against the hash that the
                // first one left.
                RK_TRY_ASSIGN(Escriptura feta,
                              put_one(conn, compte, videojoc, partida.nom, partida.contingut, objecte,
                                      partida.contingut.size(), partida.hash, partida.condicions,
                                      versions_per_partida(), quota_per_defecte()));
                // The transaction goes on to commit after a refusal, which would make the unused
                // object permanent. No trigger would remove it either, as no row ever held it.
                if (objecte && feta != Escriptura::Creada && feta != Escriptura::Reemplacada)
                    RK_TRY_VOID(conn.exec("SELECT lo_unlink($1::bigint::oid)", PgParams().integer(*objecte)));
                fetes.push_back(feta);
            }
            return fetes;
        });
    });
}

std::size_t PgStore::max_contingut_size() const {
    // Contents larger than a row keeps go to large objects, which hold up to terabytes.
    return MAX_CONTINGUT;
}

Result<std::unique_ptr<LectorContingut>> PgStore::open_partida(std::int64_t compte, std::string_view videojoc,
                                                               std::string_view nom) {
    return with_connection([&](PgConnection& conn) {
        return open_contingut(conn, m_pool, FIND_PARTIDA, PgParams().integer(compte).text(videojoc).text(nom),
                              SLICE_PARTIDA);
    });
}

Result<std::vector<PartidaGuardadaContingutAPI>> PgStore::read_partides(std::int64_t compte,
                                                                        std::string_view videojoc,
                                                                        std::span<const std::string> noms,
                                                                        std::size_t max_total) {
    std::vector<PartidaGuardadaContingutAPI> out;
    std::size_t total = 0;
    // The saves are opened and read one by one, without a common transaction, so the result may
    // combine saves from before and after a concurrent write.
    for (const std::string& nom : noms) {
        RK_TRY_ASSIGN(std::unique_ptr<LectorContingut> lector, open_partida(compte, videojoc, nom));
        // A save that is missing or larger than the room left is skipped without an error, and
        // later ones may still fit: with max_total 100 and sizes 60, 50 and 30, the first leaves
        // 40, the second is skipped and the third is taken. The caller has to compare names to
        // learn what was left out.
        if (!lector || lector->size() > max_total - total) continue;
        RK_TRY_ASSIGN(Contingut contingut, read_all(*lector));
        total += contingut.size();
        out.push_back(PartidaGuardadaContingutAPI{nom, std::move(contingut)});
    }
    return out;
}

Result<Escriptura> PgStore::delete_partida(std::int64_t compte, std::string_view videojoc,
                                           std::string_view nom, const Condicions& condicions) {
    return with_connection([&](PgConnection& conn) -> Result<Escriptura> {
        return pg_transaction(conn, [&]() -> Result<Escriptura> {
            RK_TRY_VOID(lock_account(conn, compte));
            RK_TRY_ASSIGN(std::optional<std::string> actual, hash_partida(conn, compte, videojoc, nom));
            // Conditions come before existence: a missing save that fails them answers Refusada,
            // and NoExisteix is left for a deletion that was allowed but found nothing.
            if (!condicions.compleixen(actual)) return Escriptura::Refusada;
            if (!actual) return Escriptura::NoExisteix;
            RK_TRY_VOID(keep_previous(conn, compte, videojoc, nom, "", versions_per_partida()));
            // Just the save's row goes. The game stays even without saves, and with it the
            // versions, which refer to the game and the save's name and not to the deleted row.
            RK_TRY_VOID(
                conn.exec("DELETE FROM partides WHERE nom = $3 AND videojoc = "
                          "(SELECT id FROM videojocs WHERE compte = $1 AND nom = $2)",
                          PgParams().integer(compte).text(videojoc).text(nom)));
            return Escriptura::Esborrada;
        });
    });
}

Result<std::vector<VersioAPI>> PgStore::list_versions(std::int64_t compte, std::string_view videojoc) {
    return with_connection([&](PgConnection& conn) -> Result<std::vector<VersioAPI>> {
        // Descending ids put the newest version first. The query does not look at partides, so
        // versions of saves that have since been deleted are listed too. Contents are left out;
        // open_versio reads them one at a time.
        RK_TRY_ASSIGN(PgResult found,
                      conn.exec("SELECT ve.id, ve.nom, ve.hash, ve.mida, ve.creat FROM versions ve "
                                "JOIN videojocs v ON ve.videojoc = v.id WHERE v.compte = $1 AND v.nom = $2 "
                                "ORDER BY ve.id DESC",
                                PgParams().integer(compte).text(videojoc)));
        std::vector<VersioAPI> out;
        out.reserve(static_cast<std::size_t>(found.rows()));
        for (int row = 0; row < found.rows(); ++row) {
            out.push_back(VersioAPI{found.integer(row, 0), found.text(row, 1), found.text(row, 2),
                                    static_cast<std::uint64_t>(found.integer(row, 3)),
                                    found.integer(row, 4)});
        }
        return out;
    });
}

Result<std::unique_ptr<LectorContingut>> PgStore::open_versio(std::int64_t compte, std::string_view videojoc,
                                                              std::string_view nom, std::int64_t id) {
    return with_connection([&](PgConnection& conn) {
        // The id alone would find the row, but account, game and name must match as well, so an id
        // that belongs to another account answers as if it did not exist. Unlike in partides, mida
        // is NOT NULL here, so the length needs no fallback to the stored bytes.
        return open_contingut(conn, m_pool,
                              "SELECT ve.id, ve.mida, ve.objecte::bigint, ve.hash FROM versions ve "
                              "JOIN videojocs v ON ve.videojoc = v.id "
                              "WHERE v.compte = $1 AND v.nom = $2 AND ve.nom = $3 AND ve.id = $4",
                              PgParams().integer(compte).text(videojoc).text(nom).integer(id), SLICE_VERSIO);
    });
}

}  // namespace rovak::server
