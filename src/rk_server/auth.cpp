/*
 * Decides whether a user name and password belong to an enabled account, running the costly
 * password derivation only when cheaper answers run out. A check passes the throttle, looks the
 * account up, tries the pairs remembered from earlier successes, and only then takes a throttle
 * turn and verifies the password. The outcome goes back to the throttle and, where the store keeps
 * such records, to the other processes that share it. Remembered pairs are kept as keyed hashes in
 * a map guarded by m_mutex.
 */
#include "rk_server/auth.h"

#include <cstring>

namespace rovak::server {
namespace {

// Bounds the memory of remembered checks; forgetting only costs one more derivation.
constexpr std::size_t max_remembered = 4096;

// The "=" sign gives -1 like any foreign character, so padding is accepted only where
// base64_decode looks for it.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Text without its padding is refused. Empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::size_t padding = 0;
        // Only the last group may be padded, and a "=" in third place counts only when the fourth
        // is one too. Elsewhere it reaches base64_value and the text is refused.
        if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int value = k >= 4 - padding ? 0 : base64_value(text[i + k]);
            if (value < 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // "TWE=" has values 19, 22, 4 and a padded 0, which make 5071104: the top byte is 77 (M),
        // the next 97 (a), and the third is dropped as padding.
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

// Only `text` is lowered, and only its ASCII letters, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<Credencials> parse_basic_authorization(std::string_view header) {
    if (!starts_with_ignoring_case(header, "basic ")) return std::nullopt;
    header.remove_prefix(6);
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
    auto decoded = base64_decode(header);
    if (!decoded) return std::nullopt;
    // The first colon splits the pair, so a password may hold more of them: "a:b:c" is user "a"
    // with password "b:c".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return Credencials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// The keys are HMAC output, already evenly spread, so their first bytes serve as the hash.
std::size_t Authenticator::KeyHash::operator()(const Sha256& key) const {
    std::size_t out = 0;
    std::memcpy(&out, key.data(), sizeof out);
    return out;
}

Result<std::unique_ptr<Authenticator>> Authenticator::create(Store& store, int iteracions,
                                                             LoginThrottle::Policy throttle) {
    // The key is drawn anew for each Authenticator, so a remembered pair means something only to
    // the one that made it.
    RK_TRY_ASSIGN(auto key, random_bytes(32));
    RK_TRY_ASSIGN(auto stand_in_password, random_bytes(16));
    std::string secret(stand_in_password.begin(), stand_in_password.end());
    // Hashed with the same iterations as new passwords, so that checking it takes the work of
    // checking a real account's. Its iteration count also sets the cost that `upgrade` raises old
    // hashes to.
    RK_TRY_ASSIGN(auto stand_in, hash_password(secret, iteracions));
    return std::unique_ptr<Authenticator>(
        new Authenticator(store, std::move(key), std::move(stand_in), throttle));
}

Authenticator::Authenticator(Store& store, std::vector<std::uint8_t> key, PasswordHash stand_in,
                             LoginThrottle::Policy throttle)
    : m_store(store),
      m_key(std::move(key)),
      m_stand_in(std::move(stand_in)),
      m_throttle(throttle),
      m_forget_after(throttle.forget_after) {}

Result<Authenticator::Verdict> Authenticator::authenticate(std::string_view authorization,
                                                           std::string_view address) {
    auto credencials = parse_basic_authorization(authorization);
    // An empty Verdict is a plain refusal: no account and no wait. A header that cannot be read
    // costs neither a throttle record nor a store query.
    if (!credencials) return Verdict{};
    return check(std::move(*credencials), address);
}

Result<Authenticator::Verdict> Authenticator::check(Credencials credencials_in, std::string_view address) {
    // A name holding ":" could never sign in over Basic credentials: the same here.
    if (credencials_in.usuari.find(':') != std::string::npos) return Verdict{};
    std::optional<Credencials> credencials(std::move(credencials_in));
    // Turned away before anything else is spent on it, the database included.
    if (auto shut = m_throttle.shut_for(credencials->usuari, address); shut.count() > 0)
        return Verdict{std::nullopt, shut};
    if (auto busy = m_throttle.budget_wait(credencials->usuari, address); busy.count() > 0)
        return Verdict{std::nullopt, busy, true};
    // A store failure is returned as an error, not as a wrong password, and is not counted against
    // the user.
    RK_TRY_ASSIGN(auto account, m_store.find_account(credencials->usuari));
    // Turned away exactly as a name that does not exist, so that no answer tells which it is.
    if (account && account->desactivat) account.reset();
    // The user name cannot hold ":", so "usuari:contrasenya" names one pair only.
    Sha256 key = hmac_sha256(m_key, credencials->usuari + ":" + credencials->contrasenya);
    // A hit skips the derivation. The account was just read, so a changed password no longer
    // matches the remembered hash.
    if (account && remembered(key, *account)) {
        m_throttle.signed_in(credencials->usuari, address);
        return Verdict{Compte{account->id, std::move(credencials->usuari)}};
    }

    // The throttle gets the pair as its keyed hash and never sees the password itself.
    auto turn = m_throttle.begin(credencials->usuari, address,
                                 std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (turn.retry_after().count() > 0) return Verdict{std::nullopt, turn.retry_after(), turn.budget_spent()};
    // The result is thrown away: the derivation is run so that an unknown or disabled name takes
    // as long as a wrong password.
    if (!account) {
        (void)verify_password(credencials->contrasenya, m_stand_in);
        fail(turn);
        return Verdict{};
    }
    if (!verify_password(credencials->contrasenya, account->password)) {
        fail(turn);
        return Verdict{};
    }
    m_throttle.succeeded(turn);
    share(m_throttle.records_of(turn, true));
    remember(key, *account);
    // The cost is only ever raised: a hash with as many iterations or more is left alone.
    if (account->password.iteracions < m_stand_in.iteracions)
        upgrade(*account, credencials->contrasenya, key);
    return Verdict{Compte{account->id, std::move(credencials->usuari)}};
}

// The failure must be recorded first, so that the records shared afterwards include it.
void Authenticator::fail(LoginThrottle::Turn& turn) {
    m_throttle.failed(turn);
    share(m_throttle.records_of(turn, false));
}

// Every other process on the store learns of the change within its next refresh. A store that
// cannot keep it leaves this process's throttle working on its own.
void Authenticator::share(const std::vector<RegistreIntents>& records) {
    if (!m_store.keeps_login_records()) return;
    (void)m_store.save_login_records(records);
}

Result<void> Authenticator::take_shared_records(std::int64_t since_ms) {
    if (!m_store.keeps_login_records()) return {};
    // Wall-clock time, because these times are compared between processes, and a steady clock has
    // no origin in common.
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    const std::int64_t forget_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_forget_after).count();
    RK_TRY_ASSIGN(auto records, m_store.login_records(since_ms, now_ms - forget_ms));
    m_throttle.merge(records);
    return {};
}

// Rehashes a password stored at a lower cost than new hashes get, now that the password is at
// hand. A failure leaves the old hash, which still verifies; the next login tries again.
void Authenticator::upgrade(const AccountRecord& account, std::string_view contrasenya, const Sha256& key) {
    auto rehashed = hash_password(contrasenya, m_stand_in.iteracions);
    if (!rehashed) return;
    // The old hash goes along so that a password changed in the meantime is not overwritten; a
    // false result ends the upgrade.
    auto replaced = m_store.update_password(account.id, account.password.hash, *rehashed);
    if (!replaced || !*replaced) return;
    // The entry remembered just before holds the old hash and would no longer match the account,
    // so the pair is remembered again with the new one.
    AccountRecord upgraded{account.id, std::move(*rehashed)};
    remember(key, upgraded);
}

bool Authenticator::remembered(const Sha256& key, const AccountRecord& account) {
    std::lock_guard lock(m_mutex);
    auto it = m_remembered.find(key);
    return it != m_remembered.end() && it->second.id == account.id &&
           same_bytes(it->second.hash, account.password.hash);
}

void Authenticator::remember(const Sha256& key, const AccountRecord& account) {
    std::lock_guard lock(m_mutex);
    // The whole map is emptied when full, so no order of use has to be kept: with 4096 entries
    // held, the next call leaves one.
    if (m_remembered.size() >= max_remembered) m_remembered.clear();
    m_remembered[key] = Entry{account.id, account.password.hash};
}

}  // namespace rovak::server
