#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "rk_server/tls_context.h"

namespace rovak::server {

// The HTTP library's server with connections that cannot hold it hostage. A connection only
// occupies a worker thread while a request is coming in or being answered: between requests,
// and before its first byte, it waits in one shared poller, so idle connections cost no thread.
// A request's line and headers must arrive whole within `header_timeout`; after them, every
// read of the body and every write of the answer must move within `stall_timeout`. With a TLS
// context the connection speaks HTTPS, its handshake counted in the header time.
class DeadlineServer : public httplib::Server {
public:
    struct Limits {
        std::chrono::milliseconds header_timeout{10'000};
        std::chrono::milliseconds stall_timeout{30'000};
        std::chrono::milliseconds idle_timeout{30'000};  // a connection without a request in progress
        std::size_t threads = 0;                         // 0: sized to the machine
    };

    DeadlineServer(Limits limits, std::shared_ptr<TlsContext> tls);
    ~DeadlineServer() override;
    DeadlineServer(const DeadlineServer&) = delete;
    DeadlineServer& operator=(const DeadlineServer&) = delete;

    // Called from a request handler: the request's headers are all in, so from now on the
    // connection is held to the body's progress rather than to the header deadline.
    static void headers_received();

    // The number of worker threads for this machine.
    static std::size_t default_threads();

    struct Connection;  // one client connection, plain or TLS

private:
    bool process_and_close_socket(socket_t sock) override;
    // Serves requests while the connection has bytes to read, then parks it or closes it.
    void serve(std::shared_ptr<Connection> conn);

    struct Shared;
    std::shared_ptr<Shared> m;
};

}  // namespace rovak::server
