#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rovak {

// What kind of failure an Error is, for the few callers that recover from one kind.
enum class ErrorKind {
    Other,
    // The server refused a write because the save is no longer the version the write was
    // decided on; nothing was changed, and listing again shows what it holds now.
    PreconditionFailed,
    // A file changed while it was being read: what was read may be half old, half new, and
    // is not to be used; reading it again later gets a whole version.
    ChangedWhileRead,
};

// A failure that reaches the user: the message is shown as it stands.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    // What the failure means and what to check, in words for the person at the keyboard; shown
    // after the message (which may be a fixed text), on its own line. Empty when the message says
    // it all.
    std::string explicacio = {};

    // The message, then the explanation on a line of its own when there is one: the error as
    // it is told to the person.
    std::string text_complet() const { return explicacio.empty() ? message : message + "\n" + explicacio; }
};

// The outcome of a user-level operation that the user can get wrong: empty on
// success, else the exact text to show. System failures travel as Error instead.
using UserOutcome = std::optional<std::string>;

inline Error make_error(std::string message) {
    return Error{std::move(message)};
}

// Either a value or an Error. Operations return it instead of throwing, so a
// failure is always visible in the signature of whoever can fail.
template <typename T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(m_state); }
    Error&& take_error() { return std::get<1>(std::move(m_state)); }

private:
    std::variant<T, Error> m_state;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    static Result success() { return {}; }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return m_error; }
    Error&& take_error() { return std::move(m_error); }

private:
    Error m_error;
    bool m_failed = false;
};

}  // namespace rovak

#define RK_CONCAT_INNER(a, b) a##b
#define RK_CONCAT(a, b) RK_CONCAT_INNER(a, b)

// Returns the failure of a Result-yielding expression from the enclosing function.
#define RK_TRY_VOID(expr)                                     \
    do {                                                      \
        auto _rk_result = (expr);                             \
        if (!_rk_result.ok()) return _rk_result.take_error(); \
    } while (0)

// Declares `decl` from the value of a Result, or returns its failure.
#define RK_TRY_ASSIGN(decl, expr)                                                                     \
    auto RK_CONCAT(_rk_result_, __LINE__) = (expr);                                                   \
    if (!RK_CONCAT(_rk_result_, __LINE__).ok()) return RK_CONCAT(_rk_result_, __LINE__).take_error(); \
    decl = std::move(RK_CONCAT(_rk_result_, __LINE__)).value()
