#include "rk_server/login_throttle.h"

#include <algorithm>
#include <thread>

namespace rovak::server {

LoginThrottle::LoginThrottle(Policy policy, Sleep sleep) : m_policy(policy), m_sleep(std::move(sleep)) {
    if (!m_sleep) m_sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); };
}

LoginThrottle::Turn::Turn(LoginThrottle& owner, std::vector<std::string> keys, std::vector<std::string> held)
    : m_owner(&owner), m_keys(std::move(keys)), m_held(std::move(held)) {}

LoginThrottle::Turn::Turn(Turn&& other) noexcept
    : m_owner(other.m_owner), m_keys(std::move(other.m_keys)), m_held(std::move(other.m_held)) {
    other.m_held.clear();
}

LoginThrottle::Turn::~Turn() {
    if (!m_held.empty()) m_owner->release(m_held);
}

std::vector<std::string> LoginThrottle::keys_of(std::string_view usuari, std::string_view address) {
    // Prefixed so that a user name can never stand for an address.
    return {"u:" + std::string(usuari), "a:" + std::string(address)};
}

int LoginThrottle::failures_locked(const std::string& key, Clock::time_point now) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return 0;
    if (it->second.failures > 0 && now - it->second.last_failure > m_policy.forget_after)
        it->second.failures = 0;
    return it->second.failures;
}

std::chrono::milliseconds LoginThrottle::delay_for(int failures) const {
    if (failures <= 0) return std::chrono::milliseconds(0);
    auto delay = m_policy.first_delay;
    for (int i = 1; i < failures && delay < m_policy.max_delay; ++i) delay *= 2;
    return std::min(delay, m_policy.max_delay);
}

LoginThrottle::Turn LoginThrottle::wait_turn(std::string_view usuari, std::string_view address) {
    auto keys = keys_of(usuari, address);
    std::unique_lock lock(m_mutex);
    auto deadline = Clock::now() + m_policy.max_wait;
    auto free = [&] {
        for (const auto& key : keys) {
            auto it = m_entries.find(key);
            if (it != m_entries.end() && it->second.busy) return false;
        }
        return true;
    };
    bool waited_out = !m_turn_free.wait_until(lock, deadline, free);
    std::vector<std::string> held;
    if (!waited_out) {
        auto now = Clock::now();
        // Only names and addresses with failures take turns; everyone else checks at once.
        for (const auto& key : keys) {
            if (failures_locked(key, now) == 0) continue;
            m_entries[key].busy = true;
            held.push_back(key);
        }
    }
    return Turn(*this, std::move(keys), std::move(held));
}

void LoginThrottle::failed(Turn& turn) {
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(m_mutex);
        auto now = Clock::now();
        if (m_entries.size() >= m_policy.max_entries) prune_locked(now);
        int worst = 0;
        for (const auto& key : turn.m_keys) {
            int failures = failures_locked(key, now);
            Entry& entry = m_entries[key];
            entry.failures = failures + 1;
            entry.last_failure = now;
            worst = std::max(worst, entry.failures);
            // Later checks of this name and address now wait for this answer.
            if (!entry.busy) {
                entry.busy = true;
                turn.m_held.push_back(key);
            }
        }
        delay = delay_for(worst);
    }
    m_sleep(delay);
}

void LoginThrottle::succeeded(Turn& turn) {
    std::lock_guard lock(m_mutex);
    for (const auto& key : turn.m_keys) {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) continue;
        it->second.failures = 0;
        bool held = std::find(turn.m_held.begin(), turn.m_held.end(), key) != turn.m_held.end();
        if (held) {
            turn.m_held.erase(std::remove(turn.m_held.begin(), turn.m_held.end(), key), turn.m_held.end());
            m_entries.erase(it);
        } else if (!it->second.busy) {
            m_entries.erase(it);
        }
    }
    m_turn_free.notify_all();
}

std::chrono::milliseconds LoginThrottle::next_delay(std::string_view usuari, std::string_view address) {
    std::lock_guard lock(m_mutex);
    auto now = Clock::now();
    int worst = 0;
    for (const auto& key : keys_of(usuari, address)) worst = std::max(worst, failures_locked(key, now));
    return delay_for(worst + 1);
}

void LoginThrottle::release(const std::vector<std::string>& held) {
    {
        std::lock_guard lock(m_mutex);
        for (const auto& key : held) {
            auto it = m_entries.find(key);
            if (it == m_entries.end()) continue;
            it->second.busy = false;
            if (it->second.failures == 0) m_entries.erase(it);
        }
    }
    m_turn_free.notify_all();
}

void LoginThrottle::prune_locked(Clock::time_point now) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        bool stale = now - it->second.last_failure > m_policy.forget_after;
        it = !it->second.busy && stale ? m_entries.erase(it) : std::next(it);
    }
    // Still full: every record not in use goes, which at worst makes those guesses cheaper again.
    if (m_entries.size() < m_policy.max_entries) return;
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->second.busy ? std::next(it) : m_entries.erase(it);
}

}  // namespace rovak::server
