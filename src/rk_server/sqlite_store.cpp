#include "rk_server/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/durable_file.h"
#include "base/fd_guard.h"
#include "rk_server/schema_step.h"
#include "rk_server/wal_checkpointer.h"

namespace rovak::server {
namespace {

// Schemas 1 and 2: accounts, games and saves, then the store's identity and revision. Saves keep
// their content last in the row so that listings never read the blobs. Every statement is
// idempotent, so a fresh database and one of schema 1 both come out at schema 2.
constexpr const char* schema_2_sql = R"sql(
CREATE TABLE IF NOT EXISTS comptes (
    id INTEGER PRIMARY KEY,
    nom TEXT NOT NULL UNIQUE,
    salt BLOB NOT NULL,
    iteracions INTEGER NOT NULL,
    hash BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS videojocs (
    id INTEGER PRIMARY KEY,
    compte INTEGER NOT NULL REFERENCES comptes(id) ON DELETE CASCADE,
    nom TEXT NOT NULL,
    UNIQUE (compte, nom)
);
CREATE TABLE IF NOT EXISTS partides (
    id INTEGER PRIMARY KEY,
    videojoc INTEGER NOT NULL REFERENCES videojocs(id) ON DELETE CASCADE,
    nom TEXT NOT NULL,
    hash TEXT NOT NULL,
    contingut BLOB NOT NULL,
    UNIQUE (videojoc, nom)
);
CREATE TABLE IF NOT EXISTS magatzem (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    identitat TEXT NOT NULL,
    revisio INTEGER NOT NULL
);
INSERT OR IGNORE INTO magatzem (id, identitat, revisio) VALUES (1, lower(hex(randomblob(16))), 0);
CREATE TRIGGER IF NOT EXISTS revisio_partida_nova AFTER INSERT ON partides
    BEGIN UPDATE magatzem SET revisio = revisio + 1; END;
CREATE TRIGGER IF NOT EXISTS revisio_partida_canviada AFTER UPDATE ON partides
    BEGIN UPDATE magatzem SET revisio = revisio + 1; END;
CREATE TRIGGER IF NOT EXISTS revisio_partida_esborrada AFTER DELETE ON partides
    BEGIN UPDATE magatzem SET revisio = revisio + 1; END;
CREATE TRIGGER IF NOT EXISTS revisio_videojoc_nou AFTER INSERT ON videojocs
    BEGIN UPDATE magatzem SET revisio = revisio + 1; END;
CREATE TRIGGER IF NOT EXISTS revisio_videojoc_esborrat AFTER DELETE ON videojocs
    BEGIN UPDATE magatzem SET revisio = revisio + 1; END;
)sql";

// Schema 3: the history, the contents a save lost to an upload or a deletion. Left out of the
// revision: keeping a version is part of the write that raises it.
constexpr const char* schema_3_sql = R"sql(
CREATE TABLE IF NOT EXISTS versions (
    id INTEGER PRIMARY KEY,
    videojoc INTEGER NOT NULL REFERENCES videojocs(id) ON DELETE CASCADE,
    nom TEXT NOT NULL,
    hash TEXT NOT NULL,
    mida INTEGER NOT NULL,
    creat INTEGER NOT NULL,
    contingut BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS versions_per_partida ON versions (videojoc, nom, id);
)sql";

// Schema 4: what the operator sets on an account: disabled, and its own quota in bytes (0 for
// none, NULL for the server's default).
constexpr const char* schema_4_sql = R"sql(
ALTER TABLE comptes ADD COLUMN desactivat INTEGER NOT NULL DEFAULT 0;
ALTER TABLE comptes ADD COLUMN quota INTEGER;
)sql";

// Schema 5: contents too large for their row live in files of their own beside the database,
// named by the row (`fitxer`) with their size (`mida`); a row without a file holds its content
// itself. A file that a row lets go of is noted in the same transaction, and removed once that
// commits and nothing refers to it any more.
constexpr const char* schema_5_sql = R"sql(
ALTER TABLE partides ADD COLUMN fitxer TEXT;
ALTER TABLE partides ADD COLUMN mida INTEGER;
ALTER TABLE versions ADD COLUMN fitxer TEXT;
CREATE INDEX IF NOT EXISTS partides_per_fitxer ON partides (fitxer) WHERE fitxer IS NOT NULL;
CREATE INDEX IF NOT EXISTS versions_per_fitxer ON versions (fitxer) WHERE fitxer IS NOT NULL;
CREATE TABLE IF NOT EXISTS fitxers_deixats (nom TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS fitxer_partida_esborrada AFTER DELETE ON partides WHEN OLD.fitxer IS NOT NULL
    BEGIN INSERT OR IGNORE INTO fitxers_deixats (nom) VALUES (OLD.fitxer); END;
CREATE TRIGGER IF NOT EXISTS fitxer_partida_canviat AFTER UPDATE OF fitxer ON partides
    WHEN OLD.fitxer IS NOT NULL AND OLD.fitxer IS NOT NEW.fitxer
    BEGIN INSERT OR IGNORE INTO fitxers_deixats (nom) VALUES (OLD.fitxer); END;
CREATE TRIGGER IF NOT EXISTS fitxer_versio_esborrada AFTER DELETE ON versions WHEN OLD.fitxer IS NOT NULL
    BEGIN INSERT OR IGNORE INTO fitxers_deixats (nom) VALUES (OLD.fitxer); END;
)sql";

// Schema 6: the web page's sessions, by a hash of their token, and the time of each save's last
// change (NULL for saves written before it was kept).
constexpr const char* schema_6_sql = R"sql(
ALTER TABLE partides ADD COLUMN canviat INTEGER;
CREATE TABLE IF NOT EXISTS sessions (
    hash TEXT PRIMARY KEY,
    compte INTEGER NOT NULL REFERENCES comptes(id) ON DELETE CASCADE,
    caduca INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sessions_per_compte ON sessions (compte);
)sql";

constexpr SchemaStep schema_steps[] = {
    {2, schema_2_sql}, {3, schema_3_sql}, {4, schema_4_sql}, {5, schema_5_sql}, {6, schema_6_sql}};
constexpr int schema_version = latest_version(schema_steps);

enum class Sql {
    AddAccount,
    RemoveAccount,
    ListAccounts,
    FindAccount,
    UpdatePassword,
    SetDisabled,
    SetQuota,
    AccountSizes,
    Quota,
    Usage,
    ListVideojocs,
    DeleteVideojoc,
    ListPartides,
    EnsureVideojoc,
    FindVideojoc,
    HashPartida,
    UpsertPartida,
    ReadPartida,
    DeletePartida,
    Estat,
    PreviousPartida,
    KeepPrevious,
    KeepPreviousFila,
    HashPartidaId,
    HashVersioId,
    AnyDeixat,
    ListDeixats,
    FitxerEnUs,
    ForgetDeixat,
    ListFitxers,
    TrimVersions,
    ListVersions,
    ReadVersio,
    ListPartidesDetall,
    AddSessio,
    DropExpiredSessions,
    FindSessio,
    DeleteSessio,
    DeleteSessions,
    Begin,
    Commit,
    Rollback,
    Count
};

constexpr const char* renew_identity_sql =
    "UPDATE magatzem SET identitat = lower(hex(randomblob(16))) WHERE id = 1";

// Every name reaches SQLite as a bound parameter, never inside the SQL text.
constexpr const char* sql_text(Sql sql) {
    switch (sql) {
        case Sql::AddAccount:
            return "INSERT INTO comptes (nom, salt, iteracions, hash) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT (nom) DO NOTHING";
        case Sql::RemoveAccount:
            return "DELETE FROM comptes WHERE nom = ?1";
        case Sql::ListAccounts:
            return "SELECT nom FROM comptes ORDER BY nom";
        case Sql::FindAccount:
            return "SELECT id, salt, iteracions, hash, desactivat FROM comptes WHERE nom = ?1";
        case Sql::UpdatePassword:
            return "UPDATE comptes SET salt = ?2, iteracions = ?3, hash = ?4 WHERE id = ?1 AND hash = ?5";
        case Sql::SetDisabled:
            return "UPDATE comptes SET desactivat = ?2 WHERE nom = ?1";
        case Sql::SetQuota:
            return "UPDATE comptes SET quota = nullif(?2, -1) WHERE nom = ?1";
        case Sql::AccountSizes:
            // length() of a blob reads only the row's header, not the content.
            return "SELECT c.nom, count(p.id), coalesce(sum(coalesce(p.mida, length(p.contingut))), 0), "
                   "c.desactivat, "
                   "coalesce(c.quota, -1) FROM comptes c LEFT JOIN videojocs v ON v.compte = c.id "
                   "LEFT JOIN partides p ON p.videojoc = v.id GROUP BY c.id ORDER BY c.nom";
        case Sql::Quota:
            return "SELECT coalesce(quota, ?2) FROM comptes WHERE id = ?1";
        case Sql::Usage:
            return "SELECT coalesce(sum(coalesce(p.mida, length(p.contingut))), 0), "
                   "coalesce(sum(CASE WHEN v.nom = ?2 AND p.nom = ?3 THEN coalesce(p.mida, "
                   "length(p.contingut)) "
                   "END), 0) "
                   "FROM partides p JOIN videojocs v ON p.videojoc = v.id WHERE v.compte = ?1";
        case Sql::ListVideojocs:
            return "SELECT nom FROM videojocs WHERE compte = ?1 ORDER BY nom";
        case Sql::DeleteVideojoc:
            return "DELETE FROM videojocs WHERE compte = ?1 AND nom = ?2";
        case Sql::ListPartides:
            return "SELECT p.nom, p.hash FROM partides p JOIN videojocs v ON p.videojoc = v.id "
                   "WHERE v.compte = ?1 AND v.nom = ?2 ORDER BY p.nom";
        case Sql::EnsureVideojoc:
            return "INSERT INTO videojocs (compte, nom) VALUES (?1, ?2) ON CONFLICT (compte, nom) DO NOTHING";
        case Sql::FindVideojoc:
            return "SELECT id FROM videojocs WHERE compte = ?1 AND nom = ?2";
        case Sql::HashPartida:
            return "SELECT p.hash FROM partides p JOIN videojocs v ON p.videojoc = v.id "
                   "WHERE v.compte = ?1 AND v.nom = ?2 AND p.nom = ?3";
        case Sql::UpsertPartida:
            // A content small enough for the row is bound as it is; a larger one is in its file.
            return "INSERT INTO partides (videojoc, nom, hash, contingut, fitxer, mida, canviat) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, CAST(strftime('%s', 'now') AS INTEGER)) "
                   "ON CONFLICT (videojoc, nom) DO UPDATE SET hash = excluded.hash, contingut = "
                   "excluded.contingut, fitxer = excluded.fitxer, mida = excluded.mida, canviat = "
                   "excluded.canviat";
        case Sql::ReadPartida:
            // length() of a blob reads only the row's header, not the content.
            return "SELECT p.id, coalesce(p.mida, length(p.contingut)), p.fitxer, p.hash FROM partides p "
                   "JOIN videojocs v ON p.videojoc = v.id WHERE v.compte = ?1 AND v.nom = ?2 AND p.nom = ?3";
        case Sql::DeletePartida:
            return "DELETE FROM partides WHERE nom = ?3 AND videojoc = "
                   "(SELECT id FROM videojocs WHERE compte = ?1 AND nom = ?2)";
        case Sql::Estat:
            return "SELECT identitat, revisio FROM magatzem WHERE id = 1";
        // The content a save is about to lose becomes a version, unless it is the same content.
        case Sql::PreviousPartida:
            return "SELECT id, coalesce(mida, length(contingut)), hash, fitxer FROM partides "
                   "WHERE videojoc = ?1 AND nom = ?2 AND hash != ?3";
        // A content in a file becomes the version's without a byte copied. One in the row that
        // is larger than any row written now (kept from before files) is copied through blob
        // I/O, so SQLite never holds the whole save: the row is made from values, not with
        // INSERT ... SELECT, which has SQLite build the zeroblob, and read the content it
        // measures, in memory, twice the save in all. A small one is copied by one statement.
        case Sql::KeepPrevious:
            return "INSERT INTO versions (videojoc, nom, hash, mida, creat, contingut, fitxer) "
                   "VALUES (?1, ?2, ?3, ?4, CAST(strftime('%s', 'now') AS INTEGER), zeroblob(?5), ?6) "
                   "RETURNING id";
        case Sql::KeepPreviousFila:
            return "INSERT INTO versions (videojoc, nom, hash, mida, creat, contingut) "
                   "SELECT videojoc, nom, hash, length(contingut), CAST(strftime('%s', 'now') AS INTEGER), "
                   "contingut FROM partides WHERE id = ?1";
        case Sql::HashPartidaId:
            return "SELECT hash FROM partides WHERE id = ?1";
        case Sql::HashVersioId:
            return "SELECT hash FROM versions WHERE id = ?1";
        case Sql::AnyDeixat:
            return "SELECT EXISTS (SELECT 1 FROM fitxers_deixats)";
        case Sql::ListDeixats:
            return "SELECT nom FROM fitxers_deixats";
        case Sql::FitxerEnUs:
            return "SELECT EXISTS (SELECT 1 FROM partides WHERE fitxer = ?1) OR "
                   "EXISTS (SELECT 1 FROM versions WHERE fitxer = ?1)";
        case Sql::ForgetDeixat:
            return "DELETE FROM fitxers_deixats WHERE nom = ?1";
        case Sql::ListFitxers:
            return "SELECT fitxer FROM partides WHERE fitxer IS NOT NULL UNION "
                   "SELECT fitxer FROM versions WHERE fitxer IS NOT NULL";
        case Sql::TrimVersions:
            return "DELETE FROM versions WHERE videojoc = ?1 AND nom = ?2 AND id NOT IN "
                   "(SELECT id FROM versions WHERE videojoc = ?1 AND nom = ?2 ORDER BY id DESC LIMIT ?3)";
        case Sql::ListVersions:
            return "SELECT ve.id, ve.nom, ve.hash, ve.mida, ve.creat FROM versions ve "
                   "JOIN videojocs v ON ve.videojoc = v.id WHERE v.compte = ?1 AND v.nom = ?2 "
                   "ORDER BY ve.id DESC";
        case Sql::ReadVersio:
            return "SELECT ve.id, ve.mida, ve.fitxer, ve.hash FROM versions ve "
                   "JOIN videojocs v ON ve.videojoc = v.id "
                   "WHERE v.compte = ?1 AND v.nom = ?2 AND ve.nom = ?3 AND ve.id = ?4";
        case Sql::ListPartidesDetall:
            return "SELECT p.nom, p.hash, coalesce(p.mida, length(p.contingut)), coalesce(p.canviat, 0) "
                   "FROM partides p JOIN videojocs v ON p.videojoc = v.id "
                   "WHERE v.compte = ?1 AND v.nom = ?2 ORDER BY p.nom";
        case Sql::AddSessio:
            return "INSERT INTO sessions (hash, compte, caduca) VALUES (?1, ?2, ?3)";
        case Sql::DropExpiredSessions:
            return "DELETE FROM sessions WHERE caduca <= ?1";
        case Sql::FindSessio:
            return "SELECT c.id, c.nom FROM sessions s JOIN comptes c ON s.compte = c.id "
                   "WHERE s.hash = ?1 AND s.caduca > ?2 AND c.desactivat = 0";
        case Sql::DeleteSessio:
            return "DELETE FROM sessions WHERE hash = ?1";
        case Sql::DeleteSessions:
            return "DELETE FROM sessions WHERE compte = ?1";
        case Sql::Begin:
            return "BEGIN IMMEDIATE";
        case Sql::Commit:
            return "COMMIT";
        case Sql::Rollback:
            return "ROLLBACK";
        case Sql::Count:
            break;
    }
    return "";
}

// A prepared statement borrowed for one call: reset and unbound when the call ends, so the
// next user finds it clean even after a failure.
class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    ~Statement() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text) {
        // A null pointer would bind SQL NULL rather than an empty text.
        const char* data = text.data() != nullptr ? text.data() : "";
        record(sqlite3_bind_text64(m_stmt, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        record(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    Statement& bind_blob(int index, std::span<const std::uint8_t> data) {
        if (data.empty())
            record(sqlite3_bind_zeroblob(m_stmt, index, 0));
        else
            record(sqlite3_bind_blob64(m_stmt, index, data.data(), data.size(), SQLITE_STATIC));
        return *this;
    }

    // True for a row, false when done.
    Result<bool> step() {
        if (m_bind_error != SQLITE_OK) return failure(m_bind_error);
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return failure(rc);
    }
    Result<void> run() {
        RK_TRY_ASSIGN(bool row, step());
        (void)row;
        return {};
    }

    std::string text(int column) const {
        auto data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return data != nullptr
                   ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)))
                   : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    bool is_null(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    Statement& bind_null(int index) {
        record(sqlite3_bind_null(m_stmt, index));
        return *this;
    }
    std::span<const std::uint8_t> blob(int column) const {
        auto data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, column));
        if (data == nullptr) return {};
        return {data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))};
    }
    std::vector<std::uint8_t> blob_copy(int column) const {
        auto data = blob(column);
        return {data.begin(), data.end()};
    }

private:
    void record(int rc) {
        if (rc != SQLITE_OK && m_bind_error == SQLITE_OK) m_bind_error = rc;
    }
    Error failure(int rc) const {
        return make_error(std::string("Error de la base de dades: ") + sqlite3_errstr(rc) + " (" +
                          sqlite3_errmsg(m_db) + ")");
    }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
    int m_bind_error = SQLITE_OK;
};

Error db_error(sqlite3* db, const std::string& what) {
    return make_error("Error de la base de dades (" + what + "): " + sqlite3_errmsg(db));
}

// Content moves between the store and memory in pieces of this size through blob I/O, so
// SQLite never builds a whole save of its own beside the caller's.
constexpr std::size_t blob_piece = std::size_t{1} << 20;

// One save's content opened for incremental reading or writing; closed on every path.
class Blob {
public:
    static Result<Blob> open(sqlite3* db, const char* table, std::int64_t row, bool write) {
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(db, "main", table, "contingut", row, write ? 1 : 0, &blob) != SQLITE_OK) {
            sqlite3_blob_close(blob);
            return db_error(db, "contingut");
        }
        return Blob(db, blob);
    }
    Blob(Blob&& other) noexcept : m_db(other.m_db), m_blob(std::exchange(other.m_blob, nullptr)) {}
    Blob& operator=(Blob&&) = delete;
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    ~Blob() { sqlite3_blob_close(m_blob); }

    // As much as `out` holds from the start, piece by piece.
    Result<void> read(std::span<std::uint8_t> out) {
        for (std::size_t at = 0; at < out.size(); at += blob_piece)
            RK_TRY_VOID(read_at(out.subspan(at, std::min(blob_piece, out.size() - at)), at));
        return {};
    }

    // The first `size` bytes of `source`, piece by piece.
    Result<void> copy_from(Blob& source, std::size_t size) {
        std::vector<std::uint8_t> piece(std::min(size, blob_piece));
        for (std::size_t at = 0; at < size; at += blob_piece) {
            std::span<std::uint8_t> part(piece.data(), std::min(blob_piece, size - at));
            RK_TRY_VOID(source.read_at(part, at));
            RK_TRY_VOID(write_at(part, at));
        }
        return {};
    }

    // One piece, which blob I/O takes at int offsets: a blob is never longer than SQLite's
    // length limit, itself an int.
    Result<void> read_at(std::span<std::uint8_t> out, std::size_t at) {
        if (sqlite3_blob_read(m_blob, out.data(), static_cast<int>(out.size()), static_cast<int>(at)) !=
            SQLITE_OK)
            return db_error(m_db, "lectura del contingut");
        return {};
    }

private:
    Blob(sqlite3* db, sqlite3_blob* blob) : m_db(db), m_blob(blob) {}

    Result<void> write_at(std::span<const std::uint8_t> data, std::size_t at) {
        if (sqlite3_blob_write(m_blob, data.data(), static_cast<int>(data.size()), static_cast<int>(at)) !=
            SQLITE_OK)
            return db_error(m_db, "escriptura del contingut");
        return {};
    }
    sqlite3* m_db;
    sqlite3_blob* m_blob;
};

Error file_error(const std::string& what, const std::string& path) {
    return make_error("Error del magatzem de continguts (" + what + " \"" + path +
                      "\"): " + std::strerror(errno));
}

// Flushes a folder's entries (a file made or renamed in it) to storage.
Result<void> sync_folder(const std::string& folder) {
    FdGuard fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return file_error("sincronització", folder);
    return {};
}

// A name no other content file has had: 128 random bits in hexadecimal.
std::string new_file_name() {
    static thread_local std::random_device device;
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const auto value = static_cast<std::uint32_t>(device());
        for (int shift = 0; shift < 32; shift += 8) {
            name += digits[(value >> (shift + 4)) & 0xf];
            name += digits[(value >> shift) & 0xf];
        }
    }
    return name;
}

// A content too large for its row, written as it arrives straight into its own file in the
// contents folder, under the name its row will give it. The file stays locked for as long as it
// is being written and stored, so that the sweep of a store opening meanwhile, in this process
// or another, never takes it for one that nothing refers to; a process that dies lets go of
// the lock, and the sweep then removes what it left. A content that is never stored takes its
// file with it.
class FileEntrant final : public ContingutEntrant {
public:
    FileEntrant(std::size_t max_en_fila, std::string folder)
        : ContingutEntrant(max_en_fila), m_folder(std::move(folder)) {}
    ~FileEntrant() override {
        if (m_fd.get() >= 0 && !m_kept) ::unlink(path().c_str());
    }
    using ContingutEntrant::en_fila;

    const std::string& name() const { return m_name; }
    std::string path() const { return m_folder + "/" + m_name; }

    // Everything on storage, the file's name included, before a row may refer to it.
    Result<void> seal() {
        RK_TRY_VOID(flush());
        if (m_fd.get() < 0) return {};
        if (::fdatasync(m_fd.get()) != 0) return file_error("sincronització", path());
        return sync_folder(m_folder);
    }
    // A committed row refers to the file now: it stays when this goes.
    void kept() { m_kept = true; }

private:
    Result<void> spill(std::span<const std::uint8_t> bytes) override {
        if (m_fd.get() < 0) RK_TRY_VOID(create());
        while (!bytes.empty()) {
            const ssize_t n = ::write(m_fd.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return file_error("escriptura", path());
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    Result<void> create() {
        if (::mkdir(m_folder.c_str(), 0700) == 0) {
            const std::string parent = std::filesystem::path(m_folder).parent_path().string();
            RK_TRY_VOID(sync_folder(parent.empty() ? "." : parent));
        } else if (errno != EEXIST) {
            return file_error("creació", m_folder);
        }
        m_name = new_file_name();
        m_fd = FdGuard(::open(path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (m_fd.get() < 0) return file_error("creació", path());
        if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) return file_error("bloqueig", path());
        return {};
    }

    std::string m_folder;
    std::string m_name;
    FdGuard m_fd{-1};
    bool m_kept = false;
};

// A content in its own file, opened while its row still named it: removing the file later,
// when the save is replaced, leaves this reader its bytes.
class FileLector final : public LectorContingut {
public:
    FileLector(FdGuard fd, std::uint64_t size) : LectorContingut(size), m_fd(std::move(fd)) {}
    Result<std::size_t> read(std::uint64_t at, std::span<std::uint8_t> out) override {
        if (at >= size()) return std::size_t{0};
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size() - at));
        for (;;) {
            const ssize_t n = ::pread(m_fd.get(), out.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return make_error(
                    "Error del magatzem de continguts: el fitxer és més curt que el contingut.");
            return static_cast<std::size_t>(n);
        }
    }

private:
    FdGuard m_fd;
};

// Contents in a row up to this size are copied out whole when opened; a larger one, from before
// contents went to files, is read a piece at a time.
constexpr std::size_t lectura_en_memoria = std::size_t{4} << 20;

}  // namespace

struct SqliteStore::Impl {
    sqlite3* db = nullptr;
    // Where contents too large for their rows are kept: beside the database, named after it.
    std::string folder;
    std::mutex mutex;
    sqlite3_stmt* statements[static_cast<int>(Sql::Count)] = {};
    std::unique_ptr<WalCheckpointer> checkpointer;

    ~Impl() { close(); }

    void close() {
        checkpointer.reset();
        for (sqlite3_stmt*& stmt : statements) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
        sqlite3_close(db);
        db = nullptr;
    }

    // Takes the mutex for one call; fails once the store has been closed.
    Result<std::unique_lock<std::mutex>> lock() {
        std::unique_lock guard(mutex);
        if (db == nullptr) return make_error("Error de la base de dades: ja s'ha tancat.");
        return guard;
    }

    Statement statement(Sql sql) { return Statement(db, statements[static_cast<int>(sql)]); }

    // The hash a save holds now, or nothing when there is no such save.
    Result<std::optional<std::string>> hash_partida(std::int64_t compte, std::string_view videojoc,
                                                    std::string_view nom) {
        auto stmt = statement(Sql::HashPartida);
        RK_TRY_ASSIGN(bool row, stmt.bind(1, compte).bind(2, videojoc).bind(3, nom).step());
        if (!row) return std::optional<std::string>();
        return std::optional<std::string>(stmt.text(0));
    }

    Result<std::optional<std::int64_t>> find_videojoc(std::int64_t compte, std::string_view videojoc) {
        auto find = statement(Sql::FindVideojoc);
        RK_TRY_ASSIGN(bool row, find.bind(1, compte).bind(2, videojoc).step());
        if (!row) return std::optional<std::int64_t>();
        return std::optional<std::int64_t>(find.integer(0));
    }

    // Inside the caller's transaction, before an existing save is replaced by content of `hash`
    // (empty for a deletion): its current content joins its versions, unless it is that same
    // content, and the oldest beyond `limit` go.
    Result<void> keep_previous(std::int64_t videojoc_id, std::string_view nom, std::string_view hash,
                               std::int64_t limit) {
        std::int64_t from = 0;
        std::size_t size = 0;
        std::string previous_hash;
        std::optional<std::string> fitxer;
        {
            auto previous = statement(Sql::PreviousPartida);
            RK_TRY_ASSIGN(bool row, previous.bind(1, videojoc_id).bind(2, nom).bind(3, hash).step());
            if (!row) return {};
            from = previous.integer(0);
            size = static_cast<std::size_t>(std::max<std::int64_t>(previous.integer(1), 0));
            previous_hash = previous.text(2);
            if (!previous.is_null(3)) fitxer = previous.text(3);
        }
        if (!fitxer && size <= lectura_en_memoria) {
            RK_TRY_VOID(statement(Sql::KeepPreviousFila).bind(1, from).run());
        } else {
            std::int64_t to = 0;
            {
                auto keep = statement(Sql::KeepPrevious);
                keep.bind(1, videojoc_id).bind(2, nom).bind(3, previous_hash);
                keep.bind(4, static_cast<std::int64_t>(size));
                keep.bind(5, fitxer ? std::int64_t{0} : static_cast<std::int64_t>(size));
                if (fitxer)
                    keep.bind(6, *fitxer);
                else
                    keep.bind_null(6);
                RK_TRY_ASSIGN(bool row, keep.step());
                if (!row) return make_error("Error de la base de dades: la versió no s'ha desat.");
                to = keep.integer(0);
            }
            if (!fitxer && size > 0) {
                RK_TRY_ASSIGN(Blob source, Blob::open(db, "partides", from, false));
                RK_TRY_ASSIGN(Blob target, Blob::open(db, "versions", to, true));
                RK_TRY_VOID(target.copy_from(source, size));
            }
        }
        return statement(Sql::TrimVersions).bind(1, videojoc_id).bind(2, nom).bind(3, limit).run();
    }

    // Inside the caller's transaction: whether `mida` bytes may take the place of the save's
    // current content within the account's quota.
    Result<bool> fits(std::int64_t compte, std::string_view videojoc, std::string_view nom, std::size_t mida,
                      std::int64_t quota_per_defecte) {
        std::int64_t quota = 0;
        {
            auto stmt = statement(Sql::Quota);
            RK_TRY_ASSIGN(bool row, stmt.bind(1, compte).bind(2, quota_per_defecte).step());
            if (!row) return make_error("Error de la base de dades: el compte no existeix.");
            quota = stmt.integer(0);
        }
        if (quota <= 0) return true;
        auto stmt = statement(Sql::Usage);
        RK_TRY_ASSIGN(bool row, stmt.bind(1, compte).bind(2, videojoc).bind(3, nom).step());
        const std::int64_t total = row ? stmt.integer(0) : 0;
        const std::int64_t actual = row ? stmt.integer(1) : 0;
        return fits_quota(total, actual, static_cast<std::int64_t>(mida), quota);
    }

    // Inside the caller's transaction: stores or replaces one save, unless it does not meet
    // `condicions` or the quota. Its content is `fila`, or else the sealed file `fitxer`.
    Result<Escriptura> put_one(std::int64_t compte, std::string_view videojoc, std::string_view nom,
                               std::span<const std::uint8_t> fila, const FileEntrant* fitxer,
                               std::string_view hash, const Condicions& condicions, std::int64_t versions,
                               std::int64_t quota_per_defecte) {
        const std::uint64_t mida = fitxer != nullptr ? fitxer->size() : fila.size();
        RK_TRY_ASSIGN(std::optional<std::string> actual, hash_partida(compte, videojoc, nom));
        if (!condicions.compleixen(actual)) return Escriptura::Refusada;
        RK_TRY_ASSIGN(bool cap, fits(compte, videojoc, nom, mida, quota_per_defecte));
        if (!cap) return Escriptura::SenseEspai;
        RK_TRY_VOID(statement(Sql::EnsureVideojoc).bind(1, compte).bind(2, videojoc).run());
        std::int64_t videojoc_id = 0;
        {
            auto find = statement(Sql::FindVideojoc);
            RK_TRY_ASSIGN(bool row, find.bind(1, compte).bind(2, videojoc).step());
            if (!row) return make_error("Error de la base de dades: el videojoc no s'ha creat.");
            videojoc_id = find.integer(0);
        }
        if (actual) RK_TRY_VOID(keep_previous(videojoc_id, nom, hash, versions));
        auto upsert = statement(Sql::UpsertPartida);
        upsert.bind(1, videojoc_id).bind(2, nom).bind(3, hash);
        if (fitxer != nullptr) {
            upsert.bind_blob(4, {}).bind(5, fitxer->name()).bind(6, static_cast<std::int64_t>(mida));
        } else {
            upsert.bind_blob(4, fila).bind_null(5).bind_null(6);
        }
        RK_TRY_VOID(upsert.run());
        return actual ? Escriptura::Reemplacada : Escriptura::Creada;
    }

    // A reader of the content of row `id` of `table` ("partides" or "versions") found by
    // `found`, whose columns are that id, the content's length, its file (or NULL) and its
    // hash; nothing without a row.
    Result<std::unique_ptr<LectorContingut>> open_contingut(const char* table, Statement& found) {
        RK_TRY_ASSIGN(bool row, found.step());
        if (!row) return std::unique_ptr<LectorContingut>();
        return open_found(table, found);
    }

    // The same for a row already found.
    Result<std::unique_ptr<LectorContingut>> open_found(const char* table, Statement& found) {
        const std::int64_t id = found.integer(0);
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(found.integer(1), 0));
        if (!found.is_null(2)) {
            const std::string path = folder + "/" + found.text(2);
            FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (fd.get() < 0) return file_error("obertura", path);
            return std::unique_ptr<LectorContingut>(new FileLector(std::move(fd), size));
        }
        if (size > lectura_en_memoria)
            return std::unique_ptr<LectorContingut>(new RowLector(*this, table, id, found.text(3), size));
        Contingut out(size);
        if (!out.empty()) {
            RK_TRY_ASSIGN(Blob blob, Blob::open(db, table, id, false));
            RK_TRY_VOID(blob.read(out));
        }
        return std::unique_ptr<LectorContingut>(new LectorMemoria(std::move(out)));
    }

    // A large content kept in its row, read a piece at a time: each piece is read only while
    // the row still holds the content it held when opened, known by its hash.
    class RowLector final : public LectorContingut {
    public:
        RowLector(Impl& impl, const char* table, std::int64_t id, std::string hash, std::uint64_t size)
            : LectorContingut(size), m_impl(impl), m_table(table), m_id(id), m_hash(std::move(hash)) {}
        Result<std::size_t> read(std::uint64_t at, std::span<std::uint8_t> out) override {
            if (at >= size()) return std::size_t{0};
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), size() - at, blob_piece}));
            RK_TRY_ASSIGN(auto lock, m_impl.lock());
            auto check = m_impl.statement(std::string_view(m_table) == "partides" ? Sql::HashPartidaId
                                                                                  : Sql::HashVersioId);
            RK_TRY_ASSIGN(bool row, check.bind(1, m_id).step());
            if (!row || check.text(0) != m_hash)
                return make_error("Error de la base de dades: el contingut ha canviat mentre es llegia.");
            RK_TRY_ASSIGN(Blob blob, Blob::open(m_impl.db, m_table, m_id, false));
            RK_TRY_VOID(blob.read_at(out.first(n), static_cast<std::size_t>(at)));
            return n;
        }

    private:
        Impl& m_impl;
        const char* m_table;
        std::int64_t m_id;
        std::string m_hash;
    };

    // Removes the files that rows have let go of, once that is committed, unless a row still
    // refers to them (a version that took a save's file). Not inside another transaction.
    Result<void> collect_files() {
        {
            auto any = statement(Sql::AnyDeixat);
            RK_TRY_ASSIGN(bool row, any.step());
            if (!row || any.integer(0) == 0) return {};
        }
        return transaction([&]() -> Result<void> {
            std::vector<std::string> noms;
            {
                auto list = statement(Sql::ListDeixats);
                while (true) {
                    RK_TRY_ASSIGN(bool row, list.step());
                    if (!row) break;
                    noms.push_back(list.text(0));
                }
            }
            for (const std::string& nom : noms) {
                bool en_us = false;
                {
                    auto used = statement(Sql::FitxerEnUs);
                    RK_TRY_ASSIGN(bool row, used.bind(1, nom).step());
                    en_us = row && used.integer(0) != 0;
                }
                // A removal lost to a crash is made again by the sweep at the next start.
                if (!en_us) ::unlink((folder + "/" + nom).c_str());
                RK_TRY_VOID(statement(Sql::ForgetDeixat).bind(1, nom).run());
            }
            return {};
        });
    }

    // The same after a write that has committed: a failure to remove leaves files for the
    // sweep at the next start, and is no failure of the write.
    void collect_files_after_write() { (void)collect_files(); }

    // At start: removes every file in the contents folder that no row refers to and no one is
    // writing, left by a process that stopped between writing a file and storing or removing it.
    Result<void> sweep_files() {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) return {};
        RK_TRY_VOID(transaction([&]() -> Result<void> {
            std::set<std::string> used;
            {
                auto list = statement(Sql::ListFitxers);
                while (true) {
                    RK_TRY_ASSIGN(bool row, list.step());
                    if (!row) break;
                    used.insert(list.text(0));
                }
            }
            for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                const std::string nom = entry.path().filename().string();
                if (used.count(nom) > 0) continue;
                const std::string path = entry.path().string();
                FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
            }
            return {};
        }));
        return collect_files();
    }

    Result<void> exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message != nullptr ? message : sqlite3_errmsg(db);
            sqlite3_free(message);
            return make_error("Error de la base de dades: " + text);
        }
        return {};
    }

    // Runs `body` inside one write transaction; any failure rolls everything back.
    template <typename F>
    auto transaction(F&& body) -> decltype(body()) {
        RK_TRY_VOID(statement(Sql::Begin).run());
        auto result = body();
        if (result.ok()) {
            auto committed = statement(Sql::Commit).run();
            if (committed.ok()) return result;
            result = committed.take_error();
        }
        (void)statement(Sql::Rollback).run();
        return result;
    }
};

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}
SqliteStore::~SqliteStore() = default;

Result<std::unique_ptr<Store>> SqliteStore::open(const std::string& path) {
    auto impl = std::make_unique<Impl>();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr) != SQLITE_OK) {
        std::string message = impl->db != nullptr ? sqlite3_errmsg(impl->db) : "sense memòria";
        return make_error("No s'ha pogut obrir la base de dades \"" + path + "\": " + message);
    }
    sqlite3_extended_result_codes(impl->db, 1);
    // The account commands may write while a server runs on the same file.
    sqlite3_busy_timeout(impl->db, 5000);
    // An upload is acknowledged only once it is on stable storage: the client records the save
    // as agreed on the strength of that answer, and a commit rolled back by a power loss would
    // later read as "deleted on the server" and delete the user's only copy.
    //
    // A new database gets larger pages, so that a large save is a chain of fewer overflow pages;
    // an existing one keeps its own.
    RK_TRY_VOID(
        impl->exec("PRAGMA page_size = 16384; PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
                   "PRAGMA synchronous = FULL;"));

    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(impl->db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK)
        return db_error(impl->db, "versió");
    int found = 0;
    if (sqlite3_step(raw) == SQLITE_ROW) found = sqlite3_column_int(raw, 0);
    sqlite3_finalize(raw);
    if (found > schema_version)
        return make_error("La base de dades \"" + path + "\" és d'una versió més nova d'aquest servidor.");
    // One transaction: a step that fails leaves the database at the version it had.
    std::string upgrade = "BEGIN IMMEDIATE;";
    for (const SchemaStep& step : schema_steps) {
        if (step.version > found) upgrade += step.sql;
    }
    upgrade += "PRAGMA user_version = " + std::to_string(schema_version) + ";COMMIT;";
    RK_TRY_VOID(impl->exec(upgrade.c_str()));

    for (int i = 0; i < static_cast<int>(Sql::Count); ++i) {
        if (sqlite3_prepare_v3(impl->db, sql_text(static_cast<Sql>(i)), -1, SQLITE_PREPARE_PERSISTENT,
                               &impl->statements[i], nullptr) != SQLITE_OK)
            return db_error(impl->db, sql_text(static_cast<Sql>(i)));
    }
    impl->folder = path + "-continguts";
    RK_TRY_VOID(impl->sweep_files());
    impl->checkpointer = WalCheckpointer::start(impl->db, path);
    return std::unique_ptr<Store>(new SqliteStore(std::move(impl)));
}

namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

Result<Database> open_existing(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db.get()) : "sense memòria";
        return make_error("No s'ha pogut obrir la base de dades \"" + path + "\": " + message);
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

Result<void> exec_on(sqlite3* db, const char* sql, const std::string& what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db, what);
    return {};
}

// Copies every page in one step, inside one read transaction, so that the copy is the database
// as of one moment: a copy made in pieces starts over whenever a server writes meanwhile, and
// might never end on a busy server. Readers never wait for the write-ahead log's writer.
Result<void> copy_pages(sqlite3* from, sqlite3* to) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr) return db_error(to, "còpia");
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 100; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        return make_error(std::string("Error de la base de dades (còpia): ") + sqlite3_errstr(rc));
    if (finished != SQLITE_OK) return db_error(to, "còpia");
    return {};
}

// The content files that the database `db` refers to; none in a database from before them.
std::vector<std::string> content_files(sqlite3* db) {
    std::vector<std::string> out;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql_text(Sql::ListFitxers), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return out;
    }
    while (sqlite3_step(raw) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
    sqlite3_finalize(raw);
    return out;
}

// Puts `noms` of the contents folder `from` into the folder `to`, on stable storage: a second
// name for each where both are on one file system (a content file never changes), a copy
// elsewhere. A file already there is the same content, under a name never given twice.
Result<void> copy_content_files(const std::string& from, const std::string& to,
                                const std::vector<std::string>& noms) {
    if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return file_error("creació", to);
    for (const std::string& nom : noms) {
        const std::string source = from + "/" + nom;
        const std::string target = to + "/" + nom;
        if (::link(source.c_str(), target.c_str()) == 0 || errno == EEXIST) continue;
        if (errno == ENOENT)
            return make_error(
                "un contingut ha canviat mentre es copiava la base de dades: torneu a fer la còpia.");
        if (errno != EXDEV && errno != EPERM) return file_error("còpia", source);
        std::error_code error;
        if (!std::filesystem::copy_file(source, target, error)) return file_error("còpia", source);
        FdGuard fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0) return file_error("sincronització", target);
    }
    RK_TRY_VOID(sync_folder(to));
    const std::string parent = std::filesystem::path(to).parent_path().string();
    return sync_folder(parent.empty() ? "." : parent);
}

}  // namespace

Result<void> SqliteStore::backup(const std::string& path, const std::string& out) {
    // Put in place over the database itself, the copy would take the file from under the
    // servers, whose later writes would go to a file no longer there.
    std::error_code same_error;
    if (std::filesystem::equivalent(path, out, same_error))
        return make_error("la còpia no pot anar al fitxer de la base de dades mateixa: trieu-ne un altre.");
    // Without SQLITE_OPEN_CREATE: a mistyped path is an error, not an empty copy.
    RK_TRY_ASSIGN(Database from, open_existing(path, SQLITE_OPEN_READWRITE));
    if (sqlite3_exec(from.get(), "SELECT identitat FROM magatzem", nullptr, nullptr, nullptr) != SQLITE_OK)
        return make_error("\"" + path + "\" no és una base de dades de rovak-server.");
    std::string folder = std::filesystem::path(out).parent_path().string();
    if (folder.empty()) folder = ".";
    RK_TRY_ASSIGN(TempFile temp, TempFile::create(folder));
    {
        RK_TRY_ASSIGN(Database to, open_existing(temp.path(), SQLITE_OPEN_READWRITE));
        RK_TRY_VOID(copy_pages(from.get(), to.get()));
        // The copy is one file that `cp` can put back whole, and is told apart from the store
        // it came from by the clients that saw changes made after it.
        RK_TRY_VOID(exec_on(to.get(), "PRAGMA journal_mode = DELETE", "còpia"));
        RK_TRY_VOID(exec_on(to.get(), renew_identity_sql, "identitat de la còpia"));
        // The contents kept in files go beside the copy, in the folder named after it, before
        // the copy that refers to them is in place.
        const std::vector<std::string> fitxers = content_files(to.get());
        if (!fitxers.empty())
            RK_TRY_VOID(copy_content_files(path + "-continguts", out + "-continguts", fitxers));
        if (sqlite3_close(to.release()) != SQLITE_OK)
            return make_error("Error de la base de dades: no s'ha pogut tancar la còpia.");
    }
    return temp.keep_as(out);
}

Result<void> SqliteStore::ping() {
    RK_TRY_ASSIGN(auto lock, m->lock());
    return m->exec("SELECT 1 FROM comptes LIMIT 1");
}

void SqliteStore::close() {
    std::lock_guard lock(m->mutex);
    m->close();
}

Result<bool> SqliteStore::add_account(std::string_view nom, const PasswordHash& password) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::AddAccount);
    stmt.bind(1, nom).bind_blob(2, password.salt).bind(3, std::int64_t{password.iteracions});
    stmt.bind_blob(4, password.hash);
    RK_TRY_VOID(stmt.run());
    return sqlite3_changes(m->db) > 0;
}

Result<bool> SqliteStore::remove_account(std::string_view nom) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    bool removed = false;
    {
        auto stmt = m->statement(Sql::RemoveAccount);
        RK_TRY_VOID(stmt.bind(1, nom).run());
        removed = sqlite3_changes(m->db) > 0;
    }
    m->collect_files_after_write();
    return removed;
}

Result<std::vector<std::string>> SqliteStore::list_accounts() {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::ListAccounts);
    std::vector<std::string> out;
    while (true) {
        RK_TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        out.push_back(stmt.text(0));
    }
    return out;
}

Result<std::optional<AccountRecord>> SqliteStore::find_account(std::string_view nom) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::FindAccount);
    RK_TRY_ASSIGN(bool row, stmt.bind(1, nom).step());
    if (!row) return std::optional<AccountRecord>();
    AccountRecord record;
    record.id = stmt.integer(0);
    record.password.salt = stmt.blob_copy(1);
    std::int64_t iteracions = stmt.integer(2);
    // A count outside int is a damaged row; zero makes every verification fail.
    record.password.iteracions =
        iteracions > 0 && iteracions <= 1'000'000'000 ? static_cast<int>(iteracions) : 0;
    record.password.hash = stmt.blob_copy(3);
    record.desactivat = stmt.integer(4) != 0;
    return std::optional<AccountRecord>(std::move(record));
}

Result<bool> SqliteStore::set_account_disabled(std::string_view nom, bool desactivat) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::SetDisabled);
    RK_TRY_VOID(stmt.bind(1, nom).bind(2, std::int64_t{desactivat ? 1 : 0}).run());
    return sqlite3_changes(m->db) > 0;
}

Result<bool> SqliteStore::set_account_quota(std::string_view nom, std::optional<std::int64_t> quota) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::SetQuota);
    RK_TRY_VOID(stmt.bind(1, nom).bind(2, quota ? std::max<std::int64_t>(*quota, 0) : -1).run());
    return sqlite3_changes(m->db) > 0;
}

Result<std::vector<MidaCompte>> SqliteStore::account_sizes() {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::AccountSizes);
    std::vector<MidaCompte> out;
    while (true) {
        RK_TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        const std::int64_t quota = stmt.integer(4);
        out.push_back(MidaCompte{stmt.text(0), stmt.integer(1), stmt.integer(2), stmt.integer(3) != 0,
                                 quota >= 0 ? std::optional<std::int64_t>(quota) : std::nullopt});
    }
    return out;
}

Result<bool> SqliteStore::update_password(std::int64_t compte, std::span<const std::uint8_t> previous_hash,
                                          const PasswordHash& password) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::UpdatePassword);
    stmt.bind(1, compte).bind_blob(2, password.salt).bind(3, std::int64_t{password.iteracions});
    stmt.bind_blob(4, password.hash).bind_blob(5, previous_hash);
    RK_TRY_VOID(stmt.run());
    return sqlite3_changes(m->db) > 0;
}

Result<std::vector<std::string>> SqliteStore::list_videojocs(std::int64_t compte) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::ListVideojocs);
    stmt.bind(1, compte);
    std::vector<std::string> out;
    while (true) {
        RK_TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        out.push_back(stmt.text(0));
    }
    return out;
}

Result<bool> SqliteStore::delete_videojoc(std::int64_t compte, std::string_view videojoc) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    bool deleted = false;
    {
        auto stmt = m->statement(Sql::DeleteVideojoc);
        RK_TRY_VOID(stmt.bind(1, compte).bind(2, videojoc).run());
        deleted = sqlite3_changes(m->db) > 0;
    }
    m->collect_files_after_write();
    return deleted;
}

Result<std::vector<PartidaGuardadaAPI>> SqliteStore::list_partides(std::int64_t compte,
                                                                   std::string_view videojoc) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::ListPartides);
    stmt.bind(1, compte).bind(2, videojoc);
    std::vector<PartidaGuardadaAPI> out;
    while (true) {
        RK_TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        out.push_back(PartidaGuardadaAPI{stmt.text(0), stmt.text(1)});
    }
    return out;
}

Result<std::vector<PartidaDetall>> SqliteStore::list_partides_detall(std::int64_t compte,
                                                                     std::string_view videojoc) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::ListPartidesDetall);
    stmt.bind(1, compte).bind(2, videojoc);
    std::vector<PartidaDetall> out;
    while (true) {
        RK_TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        out.push_back(PartidaDetall{stmt.text(0), stmt.text(1), stmt.integer(2), stmt.integer(3)});
    }
    return out;
}

Result<void> SqliteStore::add_sessio(std::string_view token_hash, std::int64_t compte, std::int64_t caduca,
                                     std::int64_t ara) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    {
        auto drop = m->statement(Sql::DropExpiredSessions);
        drop.bind(1, ara);
        RK_TRY_VOID(drop.run());
    }
    auto stmt = m->statement(Sql::AddSessio);
    stmt.bind(1, token_hash).bind(2, compte).bind(3, caduca);
    return stmt.run();
}

Result<std::optional<SessioWeb>> SqliteStore::find_sessio(std::string_view token_hash, std::int64_t ara) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::FindSessio);
    stmt.bind(1, token_hash).bind(2, ara);
    RK_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return std::optional<SessioWeb>();
    return std::optional<SessioWeb>(SessioWeb{stmt.integer(0), stmt.text(1)});
}

Result<void> SqliteStore::delete_sessio(std::string_view token_hash) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::DeleteSessio);
    stmt.bind(1, token_hash);
    return stmt.run();
}

Result<void> SqliteStore::delete_sessions(std::int64_t compte) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::DeleteSessions);
    stmt.bind(1, compte);
    return stmt.run();
}

Result<void> SqliteStore::renew_identity() {
    RK_TRY_ASSIGN(auto lock, m->lock());
    return m->exec(renew_identity_sql);
}

// One revision for every account: SQLite lets one writer in at a time whatever it updates, so
// the shared row adds no wait.
Result<EstatMagatzem> SqliteStore::estat(std::int64_t) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::Estat);
    RK_TRY_ASSIGN(bool row, stmt.step());
    if (!row) return make_error("Error de la base de dades: falta l'estat del magatzem.");
    return EstatMagatzem{stmt.text(0), stmt.integer(1)};
}

Result<std::unique_ptr<ContingutEntrant>> SqliteStore::begin_contingut() {
    return std::unique_ptr<ContingutEntrant>(new FileEntrant(max_en_fila(), m->folder));
}

Result<Escriptura> SqliteStore::put_partida(std::int64_t compte, std::string_view videojoc,
                                            std::string_view nom, ContingutEntrant& contingut,
                                            std::string_view hash, const Condicions& condicions) {
    auto* entrant = dynamic_cast<FileEntrant*>(&contingut);
    if (entrant == nullptr)
        return make_error("Error de la base de dades: el contingut és d'un altre magatzem.");
    const auto fila = entrant->en_fila();
    // On storage before the store is held: a large save takes its time to flush, and the
    // other requests need not wait for it.
    if (!fila) RK_TRY_VOID(entrant->seal());
    Result<Escriptura> written = Escriptura::Creada;
    {
        RK_TRY_ASSIGN(auto lock, m->lock());
        written = m->transaction([&]() {
            return m->put_one(compte, videojoc, nom, fila.value_or(std::span<const std::uint8_t>()),
                              fila ? nullptr : entrant, hash, condicions, versions_per_partida(),
                              quota_per_defecte());
        });
        if (!written) return written;
        if (!fila && (*written == Escriptura::Creada || *written == Escriptura::Reemplacada)) entrant->kept();
        m->collect_files_after_write();
    }
    return written;
}

Result<std::vector<Escriptura>> SqliteStore::put_partides(std::int64_t compte, std::string_view videojoc,
                                                          std::span<const PartidaLot> partides) {
    // The batch's large saves, if any, go to their files before the store is held.
    std::vector<std::unique_ptr<FileEntrant>> grans(partides.size());
    for (std::size_t i = 0; i < partides.size(); ++i) {
        if (partides[i].contingut.size() <= max_en_fila()) continue;
        grans[i] = std::make_unique<FileEntrant>(max_en_fila(), m->folder);
        RK_TRY_VOID(grans[i]->append(partides[i].contingut));
        RK_TRY_VOID(grans[i]->seal());
    }
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto fetes = m->transaction([&]() -> Result<std::vector<Escriptura>> {
        std::vector<Escriptura> out;
        out.reserve(partides.size());
        for (std::size_t i = 0; i < partides.size(); ++i) {
            const PartidaLot& partida = partides[i];
            RK_TRY_ASSIGN(Escriptura feta, m->put_one(compte, videojoc, partida.nom, partida.contingut,
                                                      grans[i].get(), partida.hash, partida.condicions,
                                                      versions_per_partida(), quota_per_defecte()));
            out.push_back(feta);
        }
        return out;
    });
    if (!fetes) return fetes;
    for (std::size_t i = 0; i < partides.size(); ++i) {
        if (grans[i] && ((*fetes)[i] == Escriptura::Creada || (*fetes)[i] == Escriptura::Reemplacada))
            grans[i]->kept();
    }
    m->collect_files_after_write();
    return fetes;
}

std::size_t SqliteStore::max_contingut_size() const {
    // Contents larger than a row keeps live in files, whose size the store does not bound.
    return MAX_CONTINGUT;
}

Result<std::unique_ptr<LectorContingut>> SqliteStore::open_partida(std::int64_t compte,
                                                                   std::string_view videojoc,
                                                                   std::string_view nom) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::ReadPartida);
    stmt.bind(1, compte).bind(2, videojoc).bind(3, nom);
    return m->open_contingut("partides", stmt);
}

Result<std::vector<PartidaGuardadaContingutAPI>> SqliteStore::read_partides(std::int64_t compte,
                                                                            std::string_view videojoc,
                                                                            std::span<const std::string> noms,
                                                                            std::size_t max_total) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    std::vector<PartidaGuardadaContingutAPI> out;
    std::size_t total = 0;
    for (const std::string& nom : noms) {
        auto stmt = m->statement(Sql::ReadPartida);
        stmt.bind(1, compte).bind(2, videojoc).bind(3, nom);
        RK_TRY_ASSIGN(bool row, stmt.step());
        if (!row) continue;
        const auto size = static_cast<std::size_t>(std::max<std::int64_t>(stmt.integer(1), 0));
        if (size > max_total - total) continue;
        RK_TRY_ASSIGN(std::unique_ptr<LectorContingut> lector, m->open_found("partides", stmt));
        RK_TRY_ASSIGN(Contingut contingut, read_all(*lector));
        total += size;
        out.push_back(PartidaGuardadaContingutAPI{nom, std::move(contingut)});
    }
    return out;
}

Result<Escriptura> SqliteStore::delete_partida(std::int64_t compte, std::string_view videojoc,
                                               std::string_view nom, const Condicions& condicions) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto deleted = m->transaction([&]() -> Result<Escriptura> {
        RK_TRY_ASSIGN(std::optional<std::string> actual, m->hash_partida(compte, videojoc, nom));
        if (!condicions.compleixen(actual)) return Escriptura::Refusada;
        if (!actual) return Escriptura::NoExisteix;
        RK_TRY_ASSIGN(std::optional<std::int64_t> videojoc_id, m->find_videojoc(compte, videojoc));
        if (videojoc_id) RK_TRY_VOID(m->keep_previous(*videojoc_id, nom, "", versions_per_partida()));
        auto stmt = m->statement(Sql::DeletePartida);
        RK_TRY_VOID(stmt.bind(1, compte).bind(2, videojoc).bind(3, nom).run());
        return Escriptura::Esborrada;
    });
    if (!deleted) return deleted;
    m->collect_files_after_write();
    return deleted;
}

Result<std::vector<VersioAPI>> SqliteStore::list_versions(std::int64_t compte, std::string_view videojoc) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::ListVersions);
    stmt.bind(1, compte).bind(2, videojoc);
    std::vector<VersioAPI> out;
    while (true) {
        RK_TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        out.push_back(VersioAPI{stmt.integer(0), stmt.text(1), stmt.text(2),
                                static_cast<std::uint64_t>(stmt.integer(3)), stmt.integer(4)});
    }
    return out;
}

Result<std::unique_ptr<LectorContingut>> SqliteStore::open_versio(std::int64_t compte,
                                                                  std::string_view videojoc,
                                                                  std::string_view nom, std::int64_t id) {
    RK_TRY_ASSIGN(auto lock, m->lock());
    auto stmt = m->statement(Sql::ReadVersio);
    stmt.bind(1, compte).bind(2, videojoc).bind(3, nom).bind(4, id);
    return m->open_contingut("versions", stmt);
}

}  // namespace rovak::server
