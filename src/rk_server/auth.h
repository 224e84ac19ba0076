#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "rk_server/login_throttle.h"
#include "rk_server/password.h"
#include "rk_server/store.h"

namespace rovak::server {

struct Credencials {
    std::string usuari;
    std::string contrasenya;
};

// The user name and password of an "Authorization: Basic ..." header; nothing when the header
// is of another scheme, is not strict Base64, or has no ":".
std::optional<Credencials> parse_basic_authorization(std::string_view header);

struct Compte {
    std::int64_t id = 0;
    std::string nom;
};

// Checks Basic credentials against the stored accounts. A successful check is remembered, so
// that a synchronisation of many requests pays for the slow derivation once; the memory is
// keyed by an HMAC under a per-process random key and holds no password. A remembered check
// still looks the account up, so removing or re-creating an account takes effect at once.
// Every check is refused unchecked while the login throttle shuts its name or address out, or
// while its budget of new logins is full for one from this address; remembered ones never wait
// for a turn and keep their address known to the throttle.
class Authenticator {
public:
    // `iteracions` is the derivation cost of new hashes: a stored hash of a lower cost is
    // replaced at the account's next successful login. Unknown user names run a stand-in
    // derivation of that cost, so that they take as long to refuse as a wrong password.
    static Result<std::unique_ptr<Authenticator>> create(Store& store, int iteracions,
                                                         LoginThrottle::Policy throttle = {});

    struct Verdict {
        std::optional<Compte> compte;  // nothing: refused, or not checked at all
        // Not zero: the check was not run, as the name or address is shut out for this long.
        std::chrono::milliseconds retry_after{0};
        // The check was not run only because the budget of new logins was spent: no failure of
        // this client's, nor a sign of guessing.
        bool budget_spent = false;
    };

    // The account, nothing for credentials that do not match, or a database failure; never
    // waits for the throttle. `address` is the client's, for the throttle.
    Result<Verdict> authenticate(std::string_view authorization, std::string_view address);

    // The same for a name and password given apart, as the web page's sign-in form gives them:
    // the same throttle, the same remembered checks.
    Result<Verdict> check(Credencials credencials, std::string_view address);

    // The derivation cost of new password hashes.
    int iteracions() const { return m_stand_in.iteracions; }

    // Takes the login throttle's records that other processes on the store wrote since
    // `since_ms` (all of them, after a restart), when the store keeps them.
    Result<void> take_shared_records(std::int64_t since_ms);

private:
    Authenticator(Store& store, std::vector<std::uint8_t> key, PasswordHash stand_in,
                  LoginThrottle::Policy throttle);
    void fail(LoginThrottle::Turn& turn);
    void share(const std::vector<RegistreIntents>& records);
    void upgrade(const AccountRecord& account, std::string_view contrasenya, const Sha256& key);
    bool remembered(const Sha256& key, const AccountRecord& account);
    void remember(const Sha256& key, const AccountRecord& account);

    struct Entry {
        std::int64_t id;
        std::vector<std::uint8_t> hash;
    };
    struct KeyHash {
        std::size_t operator()(const Sha256& key) const;
    };

    Store& m_store;
    std::vector<std::uint8_t> m_key;
    PasswordHash m_stand_in;
    LoginThrottle m_throttle;
    std::chrono::seconds m_forget_after;
    std::mutex m_mutex;
    std::unordered_map<Sha256, Entry, KeyHash> m_remembered;
};

}  // namespace rovak::server
