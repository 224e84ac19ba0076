#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// libpq's own types, kept out of every file but the one that speaks to it.
struct pg_conn;
struct pg_result;

namespace rovak::server {

// The values of one statement. They travel apart from the SQL text, in binary and typed, so
// no value can change what a statement does and contents are never escaped or copied.
class PgParams {
public:
    PgParams& text(std::string_view value);
    PgParams& bytes(std::span<const std::uint8_t> value);
    PgParams& integer(std::int64_t value);

    int size() const { return static_cast<int>(m_values.size()); }
    const unsigned int* types() const { return m_types.data(); }
    const char* const* values() const { return m_values.data(); }
    const int* lengths() const { return m_lengths.data(); }
    const int* formats() const { return m_formats.data(); }

private:
    void add(unsigned int type, const char* data, std::size_t length);
    std::vector<unsigned int> m_types;
    std::vector<const char*> m_values;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
    std::deque<std::string> m_integers;  // a deque never moves what it already holds
};

// The rows of one statement, in binary: integers are BIGINT columns.
class PgResult {
public:
    explicit PgResult(pg_result* result);
    PgResult(PgResult&& other) noexcept;
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    ~PgResult();

    int rows() const;
    bool is_null(int row, int column) const;
    // Rows that an INSERT, UPDATE or DELETE touched.
    std::int64_t affected() const;
    std::string text(int row, int column) const;
    std::span<const std::uint8_t> bytes(int row, int column) const;
    std::int64_t integer(int row, int column) const;

private:
    pg_result* m_result;
};

// One connection to the database, used by one thread at a time.
class PgConnection {
public:
    // `shown` names the database in messages, without its password.
    static Result<std::unique_ptr<PgConnection>> connect(const std::string& uri, const std::string& shown);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    Result<PgResult> exec(const char* sql, const PgParams& params = {});
    // Statements without values, several separated by ';'.
    Result<void> exec_script(const char* sql);
    // Runs a COPY ... FROM STDIN statement and sends it `data` in pieces, so that libpq never
    // holds a copy of the whole of it.
    Result<void> copy_in(const char* sql, std::span<const std::span<const std::uint8_t>> data);

    // Whether the connection was lost; such a connection is never used again.
    bool broken() const;
    // How many statements the database has answered on this connection so far.
    std::int64_t answered() const { return m_answered; }
    // Whether the last failure was the server refusing a transaction that ran into another,
    // so that running the whole transaction again is the remedy.
    bool conflicted() const { return m_conflicted; }

private:
    explicit PgConnection(pg_conn* conn) : m_conn(conn) {}
    Result<PgResult> check(pg_result* result);
    pg_conn* m_conn;
    bool m_conflicted = false;
    std::int64_t m_answered = 0;
};

// Runs `body` in one transaction on `conn`, again when the server refused it for a conflict with
// a concurrent one; any failure rolls it back.
template <typename F>
auto pg_transaction(PgConnection& conn, F&& body) -> decltype(body()) {
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        RK_TRY_VOID(conn.exec_script("BEGIN"));
        auto result = body();
        if (result.ok()) {
            auto committed = conn.exec_script("COMMIT");
            if (committed.ok()) return result;
            result = committed.take_error();
        }
        bool again = conn.conflicted() && attempt < attempts;
        (void)conn.exec_script("ROLLBACK");
        if (!again || conn.broken()) return result;
    }
}

}  // namespace rovak::server
