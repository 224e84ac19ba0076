#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rovak::gui {

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mutex;
    // Signalled on every send, so a receiver can sleep until a value arrives.
    std::condition_variable arrived;
    std::deque<T> queue;
    bool receiver_alive = true;
};
}  // namespace detail

// The sending end of an unbounded first-in-first-out channel. Copies share the channel.
template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}

    // False when the receiving end is gone; the value is then dropped.
    bool send(T value) {
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive) return false;
            m_state->queue.push_back(std::move(value));
        }
        m_state->arrived.notify_all();
        return true;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// The receiving end; move-only, and the channel closes for senders when it is dropped.
template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The oldest waiting value, without waiting for one.
    std::optional<T> try_recv() {
        std::lock_guard lock(m_state->mutex);
        if (m_state->queue.empty()) return std::nullopt;
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }

    // The oldest waiting value, waiting for one until `deadline` at most.
    template <typename Clock, typename Duration>
    std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(m_state->mutex);
        m_state->arrived.wait_until(lock, deadline, [this] { return !m_state->queue.empty(); });
        if (m_state->queue.empty()) return std::nullopt;
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }

    // The oldest waiting value, waiting as long as it takes for one.
    T recv() {
        std::unique_lock lock(m_state->mutex);
        m_state->arrived.wait(lock, [this] { return !m_state->queue.empty(); });
        T value = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return value;
    }

private:
    void close() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace rovak::gui
