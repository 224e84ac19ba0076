/*
 * Keeps m_used, the bytes handed out, at or below m_total. take may wait on m_freed for room,
 * while grow goes through try_take and never waits for any.
 */
#include "rk_server/memory_budget.h"

namespace rovak::server {

bool MemoryBudget::Share::grow(std::size_t more) {
    if (!m_budget->try_take(more)) return false;
    m_bytes += more;
    return true;
}

std::optional<MemoryBudget::Share> MemoryBudget::take(std::size_t bytes, std::chrono::milliseconds patience) {
    if (bytes > m_total) return std::nullopt;
    std::unique_lock lock(m_mutex);
    // m_used never exceeds m_total, so this subtraction cannot wrap.
    const bool room = m_freed.wait_for(lock, patience, [&] { return m_total - m_used >= bytes; });
    if (!room) return std::nullopt;
    m_used += bytes;
    return Share(*this, bytes);
}

std::size_t MemoryBudget::in_use() {
    std::lock_guard lock(m_mutex);
    return m_used;
}

bool MemoryBudget::try_take(std::size_t bytes) {
    std::lock_guard lock(m_mutex);
    if (m_total - m_used < bytes) return false;
    m_used += bytes;
    return true;
}

void MemoryBudget::give_back(std::size_t bytes) {
    {
        std::lock_guard lock(m_mutex);
        m_used -= bytes;
    }
    // Waiters want different amounts, so waking just one could pick one that still lacks room.
    m_freed.notify_all();
}

}  // namespace rovak::server
