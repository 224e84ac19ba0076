#include "rk_server/deadline_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rovak::server {

// One client connection, plain or TLS, with the bytes read ahead of the parser.
struct DeadlineServer::Connection {
    Connection(int fd_, SSL* ssl_) : fd(fd_), ssl(ssl_) {}
    ~Connection() {
        if (ssl != nullptr) {
            if (handshake_done) SSL_shutdown(ssl);  // one try: the socket does not block
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool has_buffered() const { return begin < end || (ssl != nullptr && SSL_pending(ssl) > 0); }

    int fd;
    SSL* ssl;
    bool handshake_done = false;
    std::size_t requests = 0;
    char buffer[16 * 1024];
    std::size_t begin = 0;
    std::size_t end = 0;
};

namespace {

using Clock = std::chrono::steady_clock;
using Connection = DeadlineServer::Connection;

// Waits until `fd` is ready for `events` or `deadline` passes; false on the deadline or an error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

std::string ip_text(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    return text;
}

class ConnectionStream;
thread_local ConnectionStream* current_stream = nullptr;

// The library's view of one request on a connection. Until the headers are in, every wait ends
// at the header deadline; after them, each wait may last the stall time.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection& conn, Clock::time_point header_deadline, std::chrono::milliseconds stall)
        : m_conn(conn), m_header_deadline(header_deadline), m_stall(stall) {
        current_stream = this;
    }
    ~ConnectionStream() override { current_stream = nullptr; }
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    void headers_received() { m_headers_done = true; }
    bool headers_complete() const { return m_headers_done; }

    bool is_readable() const override {
        return m_conn.has_buffered() || wait_for(m_conn.fd, POLLIN, deadline());
    }
    bool is_writable() const override { return wait_for(m_conn.fd, POLLOUT, deadline()); }

    ssize_t read(char* ptr, std::size_t size) override {
        if (m_conn.begin == m_conn.end) {
            // Small reads, as the header parser makes, are served from a read ahead.
            if (size >= sizeof m_conn.buffer) return raw_read(ptr, size);
            ssize_t n = raw_read(m_conn.buffer, sizeof m_conn.buffer);
            if (n <= 0) return n;
            m_conn.begin = 0;
            m_conn.end = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, m_conn.end - m_conn.begin);
        std::memcpy(ptr, m_conn.buffer + m_conn.begin, n);
        m_conn.begin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, std::size_t size) override {
        std::size_t written = 0;
        while (written < size) {
            ssize_t n = raw_write(ptr + written, size - written);
            if (n < 0) return -1;
            written += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(m_conn.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = ip_text(address, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(m_conn.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = ip_text(address, port);
    }
    socket_t socket() const override { return m_conn.fd; }

private:
    Clock::time_point deadline() const { return m_headers_done ? Clock::now() + m_stall : m_header_deadline; }

    // Waits for what TLS or the socket asked for; false once the deadline has passed.
    bool wait_after(int ssl_error, short plain_events) const {
        short events = plain_events;
        if (ssl_error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (ssl_error == SSL_ERROR_WANT_READ) events = POLLIN;
        return wait_for(m_conn.fd, events, deadline());
    }

    ssize_t raw_read(char* ptr, std::size_t size) {
        while (true) {
            if (m_conn.ssl != nullptr) {
                std::size_t n = 0;
                if (SSL_read_ex(m_conn.ssl, ptr, size, &n) == 1) return static_cast<ssize_t>(n);
                int error = SSL_get_error(m_conn.ssl, 0);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
                if (!wait_after(error, POLLIN)) return -1;
                continue;
            }
            ssize_t n = ::recv(m_conn.fd, ptr, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait_after(0, POLLIN)) return -1;
        }
    }

    ssize_t raw_write(const char* ptr, std::size_t size) {
        while (true) {
            if (m_conn.ssl != nullptr) {
                std::size_t n = 0;
                if (SSL_write_ex(m_conn.ssl, ptr, size, &n) == 1) return static_cast<ssize_t>(n);
                int error = SSL_get_error(m_conn.ssl, 0);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
                if (!wait_after(error, POLLOUT)) return -1;
                continue;
            }
            ssize_t n = ::send(m_conn.fd, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait_after(0, POLLOUT)) return -1;
        }
    }

    Connection& m_conn;
    Clock::time_point m_header_deadline;
    std::chrono::milliseconds m_stall;
    bool m_headers_done = false;
};

// Completes the TLS handshake by `deadline`.
bool handshake(Connection& conn, Clock::time_point deadline) {
    while (true) {
        int done = SSL_accept(conn.ssl);
        if (done == 1) {
            conn.handshake_done = true;
            return true;
        }
        int error = SSL_get_error(conn.ssl, done);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
        if (!wait_for(conn.fd, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) return false;
    }
}

}  // namespace

// The workers, the poller that holds connections between requests, and the settings they share.
struct DeadlineServer::Shared {
    DeadlineServer* server = nullptr;
    Limits limits;
    std::shared_ptr<TlsContext> tls;

    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<std::function<void()>> work;
    std::vector<std::thread> workers;
    bool stopping = false;

    int epoll_fd = -1;
    struct Parked {
        std::shared_ptr<Connection> conn;
        Clock::time_point deadline;
    };
    std::unordered_map<int, Parked> parked;  // by socket
    std::thread poller;

    void start() {
        std::lock_guard lock(mutex);
        if (!workers.empty() || stopping) return;
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < limits.threads; ++i) workers.emplace_back([this] { work_loop(); });
        poller = std::thread([this] { poll_loop(); });
    }

    // Runs `job` on a worker; dropped, with what it captured, once stopping.
    void enqueue(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            work.push_back(std::move(job));
        }
        work_ready.notify_one();
    }

    void work_loop() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                work_ready.wait(lock, [this] { return stopping || !work.empty(); });
                if (work.empty()) return;
                job = std::move(work.front());
                work.pop_front();
            }
            job();
        }
    }

    // Hands a connection that has nothing to read to the poller until it has, or until `deadline`.
    void park(std::shared_ptr<Connection> conn, Clock::time_point deadline) {
        std::lock_guard lock(mutex);
        if (stopping) return;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        event.data.fd = conn->fd;
        int fd = conn->fd;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return;
        parked[fd] = Parked{std::move(conn), deadline};
    }

    void poll_loop();

    // Stops taking work, lets the workers finish what they hold, and closes parked connections.
    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            stopping = true;
        }
        work_ready.notify_all();
        for (auto& worker : workers) worker.join();
        if (poller.joinable()) poller.join();
        parked.clear();
        work.clear();
        if (epoll_fd >= 0) ::close(epoll_fd);
    }
};

void DeadlineServer::Shared::poll_loop() {
    std::vector<epoll_event> events(256);
    while (true) {
        int ready = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 200);
        std::vector<std::shared_ptr<Connection>> woken;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            for (int i = 0; i < ready; ++i) {
                auto it = parked.find(events[static_cast<std::size_t>(i)].data.fd);
                if (it == parked.end()) continue;
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->first, nullptr);
                woken.push_back(std::move(it->second.conn));
                parked.erase(it);
            }
            auto now = Clock::now();
            for (auto it = parked.begin(); it != parked.end();) {
                if (it->second.deadline > now) {
                    ++it;
                    continue;
                }
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->first, nullptr);
                it = parked.erase(it);  // closes it
            }
        }
        for (auto& conn : woken)
            enqueue([this, conn = std::move(conn)]() mutable { server->serve(std::move(conn)); });
    }
}

namespace {

// The library's accept loop hands its sockets to the shared workers through this, and shuts
// it down when the loop ends: the workers then finish the requests under way, so that nothing
// the handlers use is torn down beneath them.
class ForwardingQueue : public httplib::TaskQueue {
public:
    ForwardingQueue(std::function<void(std::function<void()>)> enqueue, std::function<void()> shutdown)
        : m_enqueue(std::move(enqueue)), m_shutdown(std::move(shutdown)) {}
    void enqueue(std::function<void()> fn) override { m_enqueue(std::move(fn)); }
    void shutdown() override { m_shutdown(); }

private:
    std::function<void(std::function<void()>)> m_enqueue;
    std::function<void()> m_shutdown;
};

}  // namespace

std::size_t DeadlineServer::default_threads() {
    // Workers mostly wait on clients and the disk, so several per core.
    std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(16, 8 * cores);
}

DeadlineServer::DeadlineServer(Limits limits, std::shared_ptr<TlsContext> tls)
    : m(std::make_shared<Shared>()) {
    if (limits.threads == 0) limits.threads = default_threads();
    m->server = this;
    m->limits = limits;
    m->tls = std::move(tls);
    // The workers start with the accept loop, so that they inherit the signal mask in force
    // then rather than the one of whoever built the server.
    new_task_queue = [shared = m.get()] {
        shared->start();
        return new ForwardingQueue([shared](std::function<void()> job) { shared->enqueue(std::move(job)); },
                                   [shared] { shared->stop(); });
    };
}

DeadlineServer::~DeadlineServer() {
    stop();
    m->stop();
}

void DeadlineServer::headers_received() {
    if (current_stream != nullptr) current_stream->headers_received();
}

bool DeadlineServer::process_and_close_socket(socket_t sock) {
    SSL* ssl = nullptr;
    if (m->tls) {
        ssl = SSL_new(m->tls->get());
        if (ssl == nullptr || SSL_set_fd(ssl, sock) != 1) {
            SSL_free(ssl);
            ::close(sock);
            return false;
        }
    }
    // Every wait is a poll against a deadline, never a blocking call.
    int flags = fcntl(sock, F_GETFL);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    serve(std::make_shared<Connection>(sock, ssl));
    return true;
}

void DeadlineServer::serve(std::shared_ptr<Connection> conn) {
    const Limits& limits = m->limits;
    while (true) {
        // After a stop, a connection's first request, already sent, is still answered; a
        // kept-alive connection is closed instead of being read again.
        bool stopped = svr_sock_ == INVALID_SOCKET;
        if (!conn->has_buffered() && !readable_now(conn->fd)) {
            if (stopped) return;
            // A new connection must start its request as promptly as it must send its headers.
            bool fresh = conn->requests == 0 && !conn->handshake_done;
            m->park(std::move(conn), Clock::now() + (fresh ? limits.header_timeout : limits.idle_timeout));
            return;
        }
        if (stopped && conn->requests > 0) return;
        auto header_deadline = Clock::now() + limits.header_timeout;
        if (conn->ssl != nullptr && !conn->handshake_done) {
            if (!handshake(*conn, header_deadline)) return;
            continue;
        }
        ConnectionStream stream(*conn, header_deadline, limits.stall_timeout);
        bool close_connection = ++conn->requests >= keep_alive_max_count_ || stopped;
        bool connection_closed = false;
        bool answered = process_request(stream, close_connection, connection_closed, nullptr);
        // A request whose headers never came whole (late, or malformed) ends the connection:
        // what follows on it cannot be trusted to start a request.
        if (!answered || connection_closed || !stream.headers_complete()) return;
    }
}

}  // namespace rovak::server
