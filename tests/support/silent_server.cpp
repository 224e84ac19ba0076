/*
 * Opens a loopback listening socket that is never accepted from; a failure to open it shows only
 * through listening(), with no exception.
 */
#include "support/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rovak::test {

SilentServer::SilentServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // A long queue: the kernel completes every connection without our accepting it.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 64) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    // getsockname has replaced the requested port 0 with the one the kernel chose, still in
    // network byte order.
    m_port = ntohs(address.sin_port);
}

SilentServer::~SilentServer() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace rovak::test
