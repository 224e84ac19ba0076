#pragma once

#include <unistd.h>

#include <utility>

namespace rovak {

// Owns a file descriptor and closes it when the scope ends, whatever path
// leaves it. A negative descriptor (a failed open) owns nothing.
class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FdGuard(FdGuard&& other) noexcept : m_fd(other.release()) {}
    FdGuard& operator=(FdGuard&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = other.release();
        }
        return *this;
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;

    int get() const { return m_fd; }
    // Hands the descriptor back, for a caller that must see the result of close().
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

}  // namespace rovak
