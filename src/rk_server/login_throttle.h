#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rk_server/store.h"

namespace rovak::server {

// Makes guessing passwords over the network slow without ever making a request wait. Each
// failed check of a name, and each failed check from a client address, shuts that name and that
// address out of further checks for a while (doubling from `first_delay` up to `max_delay`);
// a check asked for meanwhile is not run but told how long is left, for the server to answer
// 429 with Retry-After at once. One guess at a name is checked at a time, and one from an
// address that has failed before, so that opening many connections does not multiply the rate
// of guesses, nor their cost in processor time to everyone else.
//
// A name shut out by guesses from elsewhere stays open to an address that has signed in to it
// before: a crowd of guessers can slow a stranger down but cannot lock the owner out. A success
// clears its name's record, not its address's, so that signing in to one's own account does not
// buy more guesses at others.
//
// Guesses at many names from many addresses trip none of that, and each costs a full derivation.
// So checks of a name from an address that has not signed in to it lately ("new" logins) share a
// budget: at most `new_checks` run at once, and no one address block (an IPv4 /24, an IPv6 /64)
// holds all of them, so that a crowd of guessers in one block leaves room for anyone else's
// first login. A check beyond the budget is not run but told to ask again in a second. And each
// failed new login shuts its block's new logins out as a failure shuts its address out, so that
// guessers spread over one block's addresses pay as one address would. Known pairs never count
// against either: a flood of new names cannot slow a returning player.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    struct Policy {
        std::chrono::milliseconds first_delay{1000};  // 0: no throttle
        std::chrono::milliseconds max_delay{16000};
        // Failures, and addresses known to a name, older than this are forgotten.
        std::chrono::seconds forget_after{900};
        // Bounds the memory of names and addresses; past it, forgotten ones are dropped first.
        std::size_t max_entries = 100'000;
        // New logins checked at once; 0: no limit. One address block holds at most all but one
        // of them (all of them when there is only one).
        std::size_t new_checks = 0;
    };

    explicit LoginThrottle(Policy policy, Now now = {});

    // One password check's claim on its name and address; gives them back when dropped.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

        // Zero when the check may run now; otherwise how long until it may, and it must not run.
        std::chrono::milliseconds retry_after() const { return m_retry_after; }
        // Whether it may not run only because the budget of new logins is spent, or its address
        // block is shut out: nothing this address did, as far as can be told.
        bool budget_spent() const { return m_budget_spent; }

    private:
        friend class LoginThrottle;
        Turn(LoginThrottle& owner, std::vector<std::string> keys, std::vector<std::string> held,
             std::string new_block, std::chrono::milliseconds retry_after, bool budget_spent = false);
        LoginThrottle* m_owner;
        std::vector<std::string> m_keys;  // the name's and the address's
        std::vector<std::string> m_held;  // those this check holds, that others wait for
        std::string m_new_block;          // the address block whose share of new checks it holds
        std::chrono::milliseconds m_retry_after;
        bool m_budget_spent;
    };

    // Never waits: either the turn to check a password of `usuari` from `address`, or the time
    // left before one may be asked again. `guess` stands for the credentials checked (a keyed
    // hash of them, never the password): checks of the same credentials never wait for each
    // other, save for the budget of new logins, which counts every derivation.
    Turn begin(std::string_view usuari, std::string_view address, std::string_view guess = {});
    // How long `usuari` is shut out from `address`; zero when it is not. For checks that need no
    // turn, such as one already known to succeed: they must still not answer while the name is
    // shut out, or they would tell a right guess from a wrong one at full speed.
    std::chrono::milliseconds shut_for(std::string_view usuari, std::string_view address);
    // The same for the budget of new logins: how long before a new login of `usuari` from
    // `address` may ask again (its block is shut out, or the budget is full), or zero when the
    // pair is known or it may be checked. A check that needs no turn is turned away alike, for
    // the same reason.
    std::chrono::milliseconds budget_wait(std::string_view usuari, std::string_view address);
    // Records a sign-in of `usuari` from `address` that needed no check (its credentials were
    // remembered), so that a player who keeps signing in stays known there.
    void signed_in(std::string_view usuari, std::string_view address);
    // Records the outcome of a turn that was allowed to run.
    void failed(Turn& turn);
    void succeeded(Turn& turn);

    // The records that a turn's outcome changed, to share through the store: the name's and the
    // address's after a failure, the name's and the known pair's after a success.
    std::vector<RegistreIntents> records_of(const Turn& turn, bool succeeded);
    // Takes records that other processes made, or that a previous run left: each replaces this
    // process's own record of its key when it is newer.
    void merge(std::span<const RegistreIntents> records);

    // A record that, merged by every process sharing the store, clears the failures of `usuari`
    // as of `wall_ms` (milliseconds since the epoch): for the operator to let a name in again.
    static RegistreIntents cleared(std::string_view usuari, std::int64_t wall_ms);

    // How long the name and address are shut out after one more failure; for tests and logs.
    std::chrono::milliseconds next_delay(std::string_view usuari, std::string_view address);

    // The block `address` belongs to for the budget of new logins: an IPv4 address's /24, an
    // IPv6 address's /64; anything else stands for itself.
    static std::string address_block(std::string_view address);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point last{};  // the last failure, or for a known address its last success
        int busy = 0;              // checks under way that hold this key
        std::string busy_guess;    // what they check: other guesses wait
    };

    static std::string name_key(std::string_view usuari);
    static std::string address_key(std::string_view address);
    static std::string known_key(std::string_view usuari, std::string_view address);
    int failures_locked(const std::string& key, Clock::time_point now);
    bool known_locked(const std::string& key, Clock::time_point now);
    std::chrono::milliseconds delay_for(int failures) const;
    // The keys that hold back a check of `keys` (name, address, pair) now, and how long for.
    std::vector<std::string> guarded_locked(const std::vector<std::string>& keys, Clock::time_point now);
    std::chrono::milliseconds wait_locked(const std::vector<std::string>& guarded, std::string_view guess,
                                          Clock::time_point now);
    bool takes_turns_locked(const std::string& key, Clock::time_point now);
    static std::string block_key(const std::string& block);
    // How long `block`'s new logins are shut out by its failures.
    std::chrono::milliseconds block_wait_locked(const std::string& block, Clock::time_point now);
    // Whether a new login from `block` may be checked now.
    bool new_check_room_locked(const std::string& block) const;
    void release(const std::vector<std::string>& held, const std::string& new_block);
    void prune_locked(Clock::time_point now);

    Policy m_policy;
    Now m_now;
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
    std::size_t m_new_checks = 0;                                 // under way, every block's
    std::unordered_map<std::string, std::size_t> m_new_by_block;  // under way, by address block
};

}  // namespace rovak::server
