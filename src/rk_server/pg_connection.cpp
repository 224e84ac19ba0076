/*
 * Speaks to PostgreSQL through libpq: turns typed values into binary parameters, sends statements
 * and hands their results back as owned objects. Values gather in a PgParams, exec passes its
 * parallel arrays to libpq, and check wraps the raw result in a PgResult that frees it, or turns a
 * refusal into an error message. check also keeps the connection's shared state, the count of
 * answered statements and whether the latest failure was a conflict, by which callers decide
 * whether to run their work again. A PgConnection comes out of connect already open and closes
 * with its destructor.
 */
#include "rk_server/pg_connection.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

namespace rovak::server {
namespace {

// The built-in type numbers of the parameters we send (pg_type.h).
constexpr Oid bytea_oid = 17;
constexpr Oid int8_oid = 20;
constexpr Oid text_oid = 25;
constexpr int binary = 1;

// serialization_failure and deadlock_detected: the transaction did nothing and may run again.
bool is_conflict(const char* sqlstate) {
    // An error raised by libpq itself, such as a lost connection, carries no SQLSTATE: the null
    // then means no conflict.
    return sqlstate != nullptr &&
           (std::strcmp(sqlstate, "40001") == 0 || std::strcmp(sqlstate, "40P01") == 0);
}

std::string trimmed(const char* message) {
    std::string out = message != nullptr ? message : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// libpq prints the server's notices ("already exists, skipping") unless told otherwise.
void ignore_notice(void*, const char*) {}

}  // namespace

// The four vectors grow together, so index 0 describes $1, index 1 describes $2 and so on. Just
// the pointer is kept: text and byte values must outlive the exec call, while integers live in
// m_integers.
void PgParams::add(unsigned int type, const char* data, std::size_t length) {
    m_types.push_back(type);
    // A null pointer would send SQL NULL rather than an empty value.
    m_values.push_back(data != nullptr ? data : "");
    m_lengths.push_back(static_cast<int>(length));
    m_formats.push_back(binary);
}

PgParams& PgParams::text(std::string_view value) {
    add(text_oid, value.data(), value.size());
    return *this;
}

PgParams& PgParams::bytes(std::span<const std::uint8_t> value) {
    add(bytea_oid, reinterpret_cast<const char*>(value.data()), value.size());
    return *this;
}

PgParams& PgParams::integer(std::int64_t value) {
    // Network byte order, as the binary format of int8 wants.
    std::string& big_endian = m_integers.emplace_back(8, '\0');
    auto bits = static_cast<std::uint64_t>(value);
    // Fills from the last byte back: 258 (0x0102) becomes six zero bytes, then 01 02. A negative
    // value goes out as its two's complement, so -1 is eight 0xff bytes.
    for (int i = 7; i >= 0; --i, bits >>= 8)
        big_endian[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
    add(int8_oid, big_endian.data(), big_endian.size());
    return *this;
}

PgResult::PgResult(pg_result* result) : m_result(result) {}
PgResult::PgResult(PgResult&& other) noexcept : m_result(other.m_result) {
    other.m_result = nullptr;
}
PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        PQclear(m_result);
        m_result = other.m_result;
        other.m_result = nullptr;
    }
    return *this;
}
PgResult::~PgResult() {
    PQclear(m_result);
}

int PgResult::rows() const {
    return PQntuples(m_result);
}

std::int64_t PgResult::affected() const {
    // PQcmdTuples answers an empty string for a statement that has no row count, which reads as
    // zero here.
    const char* count = PQcmdTuples(m_result);
    return count != nullptr && *count != '\0' ? std::stoll(count) : 0;
}

std::string PgResult::text(int row, int column) const {
    return {PQgetvalue(m_result, row, column), static_cast<std::size_t>(PQgetlength(m_result, row, column))};
}

bool PgResult::is_null(int row, int column) const {
    return PQgetisnull(m_result, row, column) != 0;
}

// The span points into the result's own memory, so it must not be used once this PgResult is
// destroyed or assigned to.
std::span<const std::uint8_t> PgResult::bytes(int row, int column) const {
    return {reinterpret_cast<const std::uint8_t*>(PQgetvalue(m_result, row, column)),
            static_cast<std::size_t>(PQgetlength(m_result, row, column))};
}

std::int64_t PgResult::integer(int row, int column) const {
    std::uint64_t bits = 0;
    // Folds from the most significant byte down: 01 02 gives 1, then 1 * 256 + 2 = 258. A one-byte
    // boolean thus reads as 0 or 1, and SQL NULL, which has no bytes, as 0. Nothing is
    // sign-extended, so negative values must arrive as BIGINT.
    for (std::uint8_t byte : bytes(row, column)) bits = (bits << 8) | byte;
    return static_cast<std::int64_t>(bits);
}

Result<std::unique_ptr<PgConnection>> PgConnection::connect(const std::string& uri,
                                                            const std::string& shown) {
    // Settings before the URI are defaults that the URI may override: a server that does not
    // answer fails the connection in seconds, and texts travel as UTF-8.
    const char* keywords[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
    const char* values[] = {"10", "UTF8", uri.c_str(), nullptr};
    // The last argument makes libpq read dbname as a whole connection URI instead of a plain name.
    pg_conn* conn = PQconnectdbParams(keywords, values, 1);
    if (conn == nullptr)
        return make_error("No s'ha pogut obrir la base de dades \"" + shown + "\": sense memòria");
    if (PQstatus(conn) != CONNECTION_OK) {
        // Copied before PQfinish, which frees the text along with the connection; a connection
        // that failed to open must still be freed.
        std::string message = trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        return make_error("No s'ha pogut obrir la base de dades \"" + shown + "\": " + message);
    }
    PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

PgConnection::~PgConnection() {
    PQfinish(m_conn);
}

bool PgConnection::broken() const {
    return PQstatus(m_conn) != CONNECTION_OK;
}

Result<PgResult> PgConnection::check(pg_result* raw) {
    PgResult result(raw);
    ExecStatusType status = PQresultStatus(raw);
    // Reset for each statement checked, so pg_transaction has to read conflicted() before its
    // ROLLBACK, which passes through here too.
    m_conflicted = false;
    if (raw != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
        ++m_answered;
        return result;
    }
    const char* message = raw != nullptr ? PQresultErrorMessage(raw) : PQerrorMessage(m_conn);
    if (message == nullptr || *message == '\0') message = PQerrorMessage(m_conn);
    m_conflicted = raw != nullptr && is_conflict(PQresultErrorField(raw, PG_DIAG_SQLSTATE));
    return make_error("Error de la base de dades: " + trimmed(message));
}

Result<PgResult> PgConnection::exec(const char* sql, const PgParams& params) {
    return check(PQexecParams(m_conn, sql, params.size(), params.types(), params.values(), params.lengths(),
                              params.formats(), binary));
}

Result<void> PgConnection::exec_script(const char* sql) {
    RK_TRY_VOID(check(PQexec(m_conn, sql)));
    return {};
}

Result<void> PgConnection::copy_in(const char* sql, std::span<const std::span<const std::uint8_t>> data) {
    pg_result* started = PQexec(m_conn, sql);
    if (PQresultStatus(started) != PGRES_COPY_IN) {
        auto refused = check(started);
        if (refused) return make_error("Error de la base de dades: la còpia no ha començat.");
        return refused.take_error();
    }
    PQclear(started);
    // libpq grows its output buffer to each piece it is handed: a bounded piece keeps it small.
    constexpr std::size_t piece = std::size_t{1} << 20;
    const char* failure = nullptr;
    for (std::span<const std::uint8_t> part : data) {
        for (std::size_t at = 0; at < part.size() && failure == nullptr; at += piece) {
            const std::size_t n = std::min(piece, part.size() - at);
            if (PQputCopyData(m_conn, reinterpret_cast<const char*>(part.data() + at), static_cast<int>(n)) !=
                1)
                failure = "no s'han pogut enviar les dades";
        }
    }
    // A message given here makes the server abort the COPY, so a partial transfer stores nothing;
    // null ends it normally.
    if (PQputCopyEnd(m_conn, failure) != 1) failure = "no s'han pogut enviar les dades";
    // The COPY's own answer, then the end of the statement.
    Result<PgResult> result = check(PQgetResult(m_conn));
    while (pg_result* rest = PQgetResult(m_conn)) PQclear(rest);
    if (!result) return result.take_error();
    if (failure != nullptr) return make_error(std::string("Error de la base de dades: ") + failure);
    return {};
}

}  // namespace rovak::server
