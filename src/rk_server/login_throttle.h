#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rovak::server {

// Makes guessing passwords over the network slow. Each failed check makes the next failure for
// the same account name, and for the same client address, wait longer before it is answered
// (doubling from `first_delay` up to `max_delay`). While a name or address has failed before,
// its checks take turns, one at a time, so that opening many connections does not multiply the
// rate of guesses. Only failures are held back: a correct password is answered as soon as its
// turn comes, and a success clears the record of its name and address.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    struct Policy {
        std::chrono::milliseconds first_delay{1000};
        std::chrono::milliseconds max_delay{16000};
        // A turn is never awaited longer than this: past it the check runs anyway, so that a
        // crowd of guesses can slow a person down but never lock them out.
        std::chrono::milliseconds max_wait{20000};
        // Failures older than this are forgotten.
        std::chrono::seconds forget_after{900};
        // Bounds the memory of names and addresses; past it, forgotten ones are dropped first.
        std::size_t max_entries = 100'000;
    };

    explicit LoginThrottle(Policy policy, Sleep sleep = {});

    // One password check's place in line; gives the turn back when dropped.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

    private:
        friend class LoginThrottle;
        Turn(LoginThrottle& owner, std::vector<std::string> keys, std::vector<std::string> held);
        LoginThrottle* m_owner;
        std::vector<std::string> m_keys;  // the name's and the address's
        std::vector<std::string> m_held;  // those whose turn this holds
    };

    // Waits, at most `max_wait`, until no earlier check of this name or address is under way.
    Turn wait_turn(std::string_view usuari, std::string_view address);
    // Records a failure, then sleeps for its delay before the caller answers.
    void failed(Turn& turn);
    void succeeded(Turn& turn);

    // The delay that the next failure of this name or address would wait; for tests and logs.
    std::chrono::milliseconds next_delay(std::string_view usuari, std::string_view address);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point last_failure{};
        bool busy = false;
    };

    static std::vector<std::string> keys_of(std::string_view usuari, std::string_view address);
    int failures_locked(const std::string& key, Clock::time_point now);
    std::chrono::milliseconds delay_for(int failures) const;
    void release(const std::vector<std::string>& held);
    void prune_locked(Clock::time_point now);

    Policy m_policy;
    Sleep m_sleep;
    std::mutex m_mutex;
    std::condition_variable m_turn_free;
    std::unordered_map<std::string, Entry> m_entries;
};

}  // namespace rovak::server
