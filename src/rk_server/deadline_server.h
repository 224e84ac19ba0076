#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rk_server/tls_context.h"

namespace rovak::server {

// The HTTP library's server with connections that cannot hold it hostage. A connection only
// occupies a worker thread while a request is coming in or being answered: between requests,
// and before its first byte, it waits in one shared poller, so idle connections cost no thread.
// A request's line and headers must arrive whole within `header_timeout`, and they wait for it
// in the poller too, however slowly they trickle: a worker takes a request only once its header
// is all in. After it, every read of the body and every write of the answer must move within
// `stall_timeout`. With a TLS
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

    // Binds to `host` and `port` (0: any free port) with the system's listen backlog, so that a
    // burst of connections waits in the kernel rather than being refused. The port, or -1.
    int bind_listening(const std::string& host, int port);

    // Requests that `takes` picks by method and target are answered by `answer` on a thread of
    // their own, never a worker, as soon as their header is in: the load balancer's health check
    // must be answered while every worker is busy with saves. The answer is the whole response
    // (status line, headers and body), and the connection closes after it.
    struct SideRoute {
        std::function<bool(std::string_view method, std::string_view target)> takes;
        std::function<std::string(std::string_view method, std::string_view target)> answer;
    };
    void set_side_route(SideRoute route);

    // From now on every answer closes its connection, so that a load balancer's kept-alive
    // connections end between requests rather than under one when this server stops.
    void drain();

    struct Connection;  // one client connection, plain or TLS

private:
    bool process_and_close_socket(socket_t sock) override;
    // Serves requests while the connection has bytes to read, then parks it or closes it.
    void serve(std::shared_ptr<Connection> conn);

    struct Shared;
    std::shared_ptr<Shared> m;
};

}  // namespace rovak::server
