/*
 * Limits password guessing by counting failures and checks under way in one table, keyed by
 * prefixed strings for user names, addresses, name-and-address pairs and address blocks. begin()
 * answers with a Turn that either carries a wait and holds nothing, or lets the check run while
 * holding its keys and perhaps a share of the budget for new logins. The outcome goes to failed()
 * or succeeded() while the Turn lives, and its destructor gives back what it held. records_of()
 * and merge() carry the counts out of and into the table as plain records. The helpers ending in
 * _locked expect m_mutex to be held already.
 */
#include "rk_server/login_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace rovak::server {
namespace {

// What a check that finds its name or address busy is told to wait: the check under way is
// answered within a password derivation.
constexpr std::chrono::milliseconds busy_retry{1000};

}  // namespace

LoginThrottle::LoginThrottle(Policy policy, Now now) : m_policy(policy), m_now(std::move(now)) {
    // Every age and delay here is measured with m_now, so a caller can supply its own time; an
    // empty one falls back to the real clock.
    if (!m_now) m_now = [] { return Clock::now(); };
}

// The turn keeps a pointer to its throttle, which must therefore outlive it.
LoginThrottle::Turn::Turn(LoginThrottle& owner, std::vector<std::string> keys, std::vector<std::string> held,
                          std::string new_block, std::chrono::milliseconds retry_after, bool budget_spent)
    : m_owner(&owner),
      m_keys(std::move(keys)),
      m_held(std::move(held)),
      m_new_block(std::move(new_block)),
      m_retry_after(retry_after),
      m_budget_spent(budget_spent) {}

LoginThrottle::Turn::Turn(Turn&& other) noexcept
    : m_owner(other.m_owner),
      m_keys(std::move(other.m_keys)),
      m_held(std::move(other.m_held)),
      m_new_block(std::move(other.m_new_block)),
      m_retry_after(other.m_retry_after),
      m_budget_spent(other.m_budget_spent) {
    // A moved-from string may keep its text, so both are emptied here; otherwise the two
    // destructors would release the same share twice.
    other.m_held.clear();
    other.m_new_block.clear();
}

LoginThrottle::Turn::~Turn() {
    // A refused turn holds neither keys nor a share, so it ends without touching the table.
    // release() locks m_mutex itself.
    if (!m_held.empty() || !m_new_block.empty()) m_owner->release(m_held, m_new_block);
}

// Prefixed so that a user name can never stand for an address, nor either for a pair.
std::string LoginThrottle::name_key(std::string_view usuari) {
    return "u:" + std::string(usuari);
}
// A record of zero failures dated wall_ms: merge() lets it replace the name's count unless the
// table's entry is at least as recent.
RegistreIntents LoginThrottle::cleared(std::string_view usuari, std::int64_t wall_ms) {
    return RegistreIntents{name_key(usuari), 0, wall_ms};
}

std::string LoginThrottle::address_key(std::string_view address) {
    return "a:" + std::string(address);
}
std::string LoginThrottle::known_key(std::string_view usuari, std::string_view address) {
    // A user name holds no ":", so the pair reads one way only.
    return "k:" + std::string(usuari) + ":" + std::string(address);
}

// A /24 or a /64 is the least a network is given, so the addresses of one guesser's machines
// share a block. Never empty, so that a turn holding a share can be told from one that does not.
std::string LoginThrottle::address_block(std::string_view address) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(address);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
        return "4:" + std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
               std::to_string(bytes[2]);
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        static constexpr char hex[] = "0123456789abcdef";
        std::string block = "6:";
        // The first 8 of the 16 bytes are the /64, written as two hex digits each: byte 42 gives
        // 42 >> 4 = 2 and 42 & 15 = 10, so "2a".
        for (std::size_t i = 0; i < 8; ++i) {
            block += hex[bytes[i] >> 4];
            block += hex[bytes[i] & 15];
        }
        return block;
    }
    // Text that parses as neither family becomes a block of its own, under a prefix the other two
    // never use.
    return "=:" + text;
}

std::string LoginThrottle::block_key(const std::string& block) {
    return "n:" + block;
}

// The wait left on a block after failed new logins from it. A success does not reset this count;
// it lapses once forget_after passes without another failure.
std::chrono::milliseconds LoginThrottle::block_wait_locked(const std::string& block, Clock::time_point now) {
    const std::string key = block_key(block);
    const int failures = failures_locked(key, now);
    if (failures == 0) return std::chrono::milliseconds(0);
    // A count above zero means the entry exists, so the index cannot insert one.
    const auto open_at = m_entries[key].last + delay_for(failures);
    if (open_at <= now) return std::chrono::milliseconds(0);
    // Rounded up, so that a fraction of a millisecond still to go does not become zero, which
    // callers read as open.
    return std::chrono::ceil<std::chrono::milliseconds>(open_at - now);
}

bool LoginThrottle::new_check_room_locked(const std::string& block) const {
    const std::size_t budget = m_policy.new_checks;
    if (budget == 0) return true;
    if (m_new_checks >= budget) return false;
    auto it = m_new_by_block.find(block);
    const std::size_t held = it == m_new_by_block.end() ? 0 : it->second;
    // One block may hold all but one of the shares, which leaves room for a login from elsewhere:
    // with a budget of 8 a block gets at most 7. A budget of 1 still grants that one.
    return held < std::max<std::size_t>(1, budget - 1);
}

// Reads a key's count and zeroes it in place once its last failure is older than forget_after. It
// never adds an entry, so asking about unknown names does not grow the table.
int LoginThrottle::failures_locked(const std::string& key, Clock::time_point now) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return 0;
    if (it->second.failures > 0 && now - it->second.last > m_policy.forget_after) it->second.failures = 0;
    return it->second.failures;
}

// Used on pair keys, whose entry is dated by each successful login, so a pair stays known for
// forget_after from the latest one.
bool LoginThrottle::known_locked(const std::string& key, Clock::time_point now) {
    auto it = m_entries.find(key);
    return it != m_entries.end() && now - it->second.last <= m_policy.forget_after;
}

// With a first delay of 1000 ms, failures 1, 2, 3 and 4 give 1000, 2000, 4000 and 8000 ms, up to
// max_delay. The loop stops on reaching the cap, so a large count cannot overflow the doubling.
std::chrono::milliseconds LoginThrottle::delay_for(int failures) const {
    if (failures <= 0) return std::chrono::milliseconds(0);
    auto delay = m_policy.first_delay;
    for (int i = 1; i < failures && delay < m_policy.max_delay; ++i) delay *= 2;
    return std::min(delay, m_policy.max_delay);
}

// Chooses the keys whose delays and turns apply to this login. A known pair answers only for its
// address; any other answers for both address and name.
std::vector<std::string> LoginThrottle::guarded_locked(const std::vector<std::string>& keys,
                                                       Clock::time_point now) {
    // The owner's own address is not held back by what others did to the name.
    if (known_locked(keys[2], now)) return {keys[1]};
    return {keys[1], keys[0]};
}

std::chrono::milliseconds LoginThrottle::wait_locked(const std::vector<std::string>& guarded,
                                                     std::string_view guess, Clock::time_point now) {
    std::chrono::milliseconds wait{0};
    // No delay is no throttle at all: checks do not take turns either.
    if (m_policy.first_delay.count() == 0) return wait;
    // The longest wait among the keys wins. A key whose delay is over can still refuse a different
    // guess while a check is running on it, but the same guess may join.
    for (const auto& key : guarded) {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) continue;
        const int failures = failures_locked(key, now);
        const Entry& entry = it->second;
        const auto open_at = entry.last + delay_for(failures);
        if (failures > 0 && open_at > now)
            wait = std::max(wait, std::chrono::ceil<std::chrono::milliseconds>(open_at - now));
        else if (entry.busy > 0 && entry.busy_guess != guess)
            wait = std::max(wait, busy_retry);
    }
    return wait;
}

// Which keys a check holds while it runs: its name always, so that a crowd of different guesses
// at one name never derives more than one at a time (the same credentials, as a client's
// parallel requests send, run side by side); its address once it has failed, so that players
// behind one shared address do not take turns until one of them gets a password wrong.
bool LoginThrottle::takes_turns_locked(const std::string& key, Clock::time_point now) {
    // A known pair does not take a turn on its name, since guarded_locked() has already left the
    // name out of the keys tested here.
    return key.starts_with("u:") || failures_locked(key, now) > 0;
}

LoginThrottle::Turn LoginThrottle::begin(std::string_view usuari, std::string_view address,
                                         std::string_view guess) {
    // The order is relied on elsewhere: 0 is the name, 1 the address and 2 the pair, as failed(),
    // succeeded() and records_of() index them.
    std::vector<std::string> keys = {name_key(usuari), address_key(address), known_key(usuari, address)};
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    const auto guarded = guarded_locked(keys, now);
    const auto wait = wait_locked(guarded, guess, now);
    // Tested before the budget, so a login refused for its own delay takes no share.
    if (wait.count() > 0) return Turn(*this, std::move(keys), {}, {}, wait);
    std::string new_block;
    // Only pairs that are not known draw on the budget. The block's name is kept in the turn so
    // that release() can return the share.
    if (m_policy.new_checks > 0 && !known_locked(keys[2], now)) {
        new_block = address_block(address);
        // Neither is this address's own failure: told when to come back, but not as a guesser.
        if (auto shut = block_wait_locked(new_block, now); shut.count() > 0)
            return Turn(*this, std::move(keys), {}, {}, shut, true);
        if (!new_check_room_locked(new_block)) return Turn(*this, std::move(keys), {}, {}, busy_retry, true);
        ++m_new_checks;
        ++m_new_by_block[new_block];
    }
    // Exactly the keys marked busy go into held, because release() lowers the count of each one
    // listed.
    std::vector<std::string> held;
    if (m_policy.first_delay.count() > 0) {
        for (const auto& key : guarded) {
            if (!takes_turns_locked(key, now)) continue;
            Entry& entry = m_entries[key];
            ++entry.busy;
            // Overwriting is harmless: wait_locked() let this check through, so any others running
            // on the key carry the same guess.
            entry.busy_guess = std::string(guess);
            held.push_back(key);
        }
    }
    return Turn(*this, std::move(keys), std::move(held), std::move(new_block), wait);
}

// Reports the delay left from past failures without starting a check or holding anything.
std::chrono::milliseconds LoginThrottle::shut_for(std::string_view usuari, std::string_view address) {
    std::vector<std::string> keys = {name_key(usuari), address_key(address), known_key(usuari, address)};
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    const auto guarded = guarded_locked(keys, now);
    // A check under way does not shut out one that needs no turn.
    std::chrono::milliseconds wait{0};
    for (const auto& key : guarded) {
        const int failures = failures_locked(key, now);
        if (failures == 0) continue;
        const auto open_at = m_entries[key].last + delay_for(failures);
        if (open_at > now) wait = std::max(wait, std::chrono::ceil<std::chrono::milliseconds>(open_at - now));
    }
    return wait;
}

// Looks at the budget without taking a share, so begin() may still refuse if others take the room
// in between.
std::chrono::milliseconds LoginThrottle::budget_wait(std::string_view usuari, std::string_view address) {
    const std::string pair = known_key(usuari, address);
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    if (m_policy.new_checks == 0 || known_locked(pair, now)) return std::chrono::milliseconds(0);
    const std::string block = address_block(address);
    if (auto shut = block_wait_locked(block, now); shut.count() > 0) return shut;
    return new_check_room_locked(block) ? std::chrono::milliseconds(0) : busy_retry;
}

// Renews the pair as known without a turn; failure counts stay as they are.
void LoginThrottle::signed_in(std::string_view usuari, std::string_view address) {
    std::string key = known_key(usuari, address);
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    if (m_entries.size() >= m_policy.max_entries) prune_locked(now);
    m_entries[key].last = now;
}

void LoginThrottle::failed(Turn& turn) {
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    // Pruning comes before the entries are looked up or added, and spares those that running
    // checks hold.
    if (m_entries.size() >= m_policy.max_entries) prune_locked(now);
    std::vector<std::string> keys = {turn.m_keys[0], turn.m_keys[1]};
    if (!turn.m_new_block.empty()) keys.push_back(block_key(turn.m_new_block));
    for (const std::string& key : keys) {
        // Read before the date is renewed, so that failures old enough to be forgotten are dropped
        // and this one counts as the first.
        const int failures = failures_locked(key, now);
        Entry& entry = m_entries[key];
        entry.failures = failures + 1;
        entry.last = now;
    }
}

void LoginThrottle::succeeded(Turn& turn) {
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    if (m_entries.size() >= m_policy.max_entries) prune_locked(now);
    auto name = m_entries.find(turn.m_keys[0]);
    // Only the name's count is cleared. The address keeps its own, so signing in to one account
    // does not wipe out failures made against others.
    if (name != m_entries.end()) name->second.failures = 0;
    m_entries[turn.m_keys[2]].last = now;
}

std::chrono::milliseconds LoginThrottle::next_delay(std::string_view usuari, std::string_view address) {
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    int worst = std::max(failures_locked(name_key(usuari), now), failures_locked(address_key(address), now));
    // The delay that one more failure would bring: with 2 on the name and none on the address,
    // that for 3 failures, four times the first delay unless capped.
    return delay_for(worst + 1);
}

namespace {

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Entries are dated by Clock and records by wall time, so each date is passed on as an age: an
// entry 5000 ms old is written as wall_now - 5000.
std::vector<RegistreIntents> LoginThrottle::records_of(const Turn& turn, bool succeeded) {
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    const std::int64_t wall_now = wall_ms();
    std::vector<RegistreIntents> out;
    // A success touches the name and the pair, a failure the name and the address. The block's
    // count is not among the records.
    const std::vector<std::size_t> changed =
        succeeded ? std::vector<std::size_t>{0, 2} : std::vector<std::size_t>{0, 1};
    for (std::size_t i : changed) {
        const std::string& key = turn.m_keys[i];
        auto it = m_entries.find(key);
        const int failures = it == m_entries.end() ? 0 : it->second.failures;
        const auto last = it == m_entries.end() ? now : it->second.last;
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        out.push_back(RegistreIntents{key, failures, wall_now - age});
    }
    return out;
}

void LoginThrottle::merge(std::span<const RegistreIntents> records) {
    std::lock_guard lock(m_mutex);
    const auto now = m_now();
    const std::int64_t wall_now = wall_ms();
    if (m_entries.size() + records.size() >= m_policy.max_entries) prune_locked(now);
    for (const RegistreIntents& record : records) {
        // A record dated in the future, as from a machine whose clock runs ahead, is taken as
        // happening now; otherwise its delay would be stretched.
        const auto last =
            now - std::chrono::milliseconds(std::max<std::int64_t>(0, wall_now - record.darrera_ms));
        auto it = m_entries.find(record.clau);
        // The more recent side wins whole; counts are not added up, so merging the same record
        // again changes nothing.
        if (it != m_entries.end() && it->second.last >= last) continue;
        Entry& entry = m_entries[record.clau];
        // Capped before narrowing to int, so a huge stored count cannot wrap. The busy fields are
        // left alone, as they belong to checks running here.
        entry.failures = static_cast<int>(std::min<std::int64_t>(record.fallades, 1000));
        entry.last = last;
    }
}

void LoginThrottle::release(const std::vector<std::string>& held, const std::string& new_block) {
    std::lock_guard lock(m_mutex);
    if (!new_block.empty()) {
        --m_new_checks;
        auto block = m_new_by_block.find(new_block);
        // Dropping a block at zero keeps this map to the blocks with checks under way.
        if (block != m_new_by_block.end() && --block->second == 0) m_new_by_block.erase(block);
    }
    for (const auto& key : held) {
        auto it = m_entries.find(key);
        if (it == m_entries.end()) continue;
        // Others with the same guess are still running, so the key stays busy with that guess
        // until the last one ends.
        if (--it->second.busy > 0) continue;
        it->second.busy_guess.clear();
        // A name that was held but has no failures leaves nothing behind; one with failures stays,
        // as its delay is counted from the entry.
        if (it->second.failures == 0 && !it->first.starts_with("k:")) m_entries.erase(it);
    }
}

// Removes stale entries first, then, if that is not enough, all that are idle. Busy ones survive
// both passes because their turns have yet to release them.
void LoginThrottle::prune_locked(Clock::time_point now) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        bool stale = now - it->second.last > m_policy.forget_after;
        it = it->second.busy == 0 && stale ? m_entries.erase(it) : std::next(it);
    }
    // Still full: every record not in use goes, which at worst makes those guesses cheaper again.
    if (m_entries.size() < m_policy.max_entries) return;
    // Known pairs go too, so their owners face the name's delay and the new-login budget again
    // until their next successful login.
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->second.busy > 0 ? std::next(it) : m_entries.erase(it);
}

}  // namespace rovak::server
