#pragma once

#include <string>

namespace rovak::test {

// A server that takes connections and never answers: a socket listening on
// 127.0.0.1 (port chosen by the system) that nobody accepts from, so a
// client's request sits in the queue until its own time-out. Dropping it
// closes the socket, which ends the queued connections at once.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    bool listening() const { return m_fd >= 0; }
    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace rovak::test
