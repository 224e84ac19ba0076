#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace rovak::server {

// The memory that request bodies in flight may hold between them. A request takes its share
// before it reads its body, and gives it back when it is done; one that cannot have its share
// waits a little for others to finish, then is refused, so that however many uploads arrive at
// once, the process never holds more than the budget for them.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t bytes) : m_total(bytes) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // A share of the budget, given back when dropped.
    class Share {
    public:
        Share(Share&& other) noexcept : m_budget(other.m_budget), m_bytes(other.m_bytes) {
            other.m_bytes = 0;
        }
        Share& operator=(Share&&) = delete;
        Share(const Share&) = delete;
        ~Share() {
            if (m_bytes > 0) m_budget->give_back(m_bytes);
        }
        std::size_t bytes() const { return m_bytes; }
        // Takes `more` without waiting; false, holding what it held, when the budget has no room.
        bool grow(std::size_t more);

    private:
        friend class MemoryBudget;
        Share(MemoryBudget& budget, std::size_t bytes) : m_budget(&budget), m_bytes(bytes) {}
        MemoryBudget* m_budget;
        std::size_t m_bytes;
    };

    // `bytes` once there is room for them, waiting at most `patience`; nothing past it, and at
    // once for more than the whole budget.
    std::optional<Share> take(std::size_t bytes, std::chrono::milliseconds patience);

    std::size_t total() const { return m_total; }
    std::size_t in_use();

private:
    bool try_take(std::size_t bytes);
    void give_back(std::size_t bytes);

    const std::size_t m_total;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::size_t m_used = 0;
};

}  // namespace rovak::server
