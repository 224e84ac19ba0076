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
#include <string_view>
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
    // True once the read-ahead holds a request's line and headers whole: then the worker that
    // serves it never waits for the client before the body.
    bool has_whole_header() const {
        std::string_view held(buffer + begin, end - begin);
        return held.find("\r\n\r\n") != std::string_view::npos;
    }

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

enum class Gathered { Whole, Partial, WantWrite, Closed };

// Sends a short answer as far as the socket takes it now, never waiting: it fits any socket's
// buffer, and a client that does not read it loses only its own answer.
void send_now(Connection& conn, std::string_view text) {
    while (!text.empty()) {
        if (conn.ssl != nullptr) {
            std::size_t n = 0;
            if (SSL_write_ex(conn.ssl, text.data(), text.size(), &n) != 1) return;
            text.remove_prefix(n);
            continue;
        }
        ssize_t n = ::send(conn.fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads what has arrived, without waiting, until the read-ahead holds a whole header. A header
// that does not fit the read-ahead is never going to be served: the connection ends.
Gathered gather(Connection& conn) {
    if (conn.ssl != nullptr && !conn.handshake_done) {
        int done = SSL_accept(conn.ssl);
        if (done != 1) {
            int error = SSL_get_error(conn.ssl, done);
            if (error == SSL_ERROR_WANT_READ) return Gathered::Partial;
            if (error == SSL_ERROR_WANT_WRITE) return Gathered::WantWrite;
            return Gathered::Closed;
        }
        conn.handshake_done = true;
    }
    while (!conn.has_whole_header()) {
        if (conn.begin > 0) {
            std::memmove(conn.buffer, conn.buffer + conn.begin, conn.end - conn.begin);
            conn.end -= conn.begin;
            conn.begin = 0;
        }
        if (conn.end == sizeof conn.buffer) return Gathered::Closed;
        char* into = conn.buffer + conn.end;
        const std::size_t room = sizeof conn.buffer - conn.end;
        if (conn.ssl != nullptr) {
            std::size_t n = 0;
            if (SSL_read_ex(conn.ssl, into, room, &n) == 1) {
                conn.end += n;
                continue;
            }
            int error = SSL_get_error(conn.ssl, 0);
            if (error == SSL_ERROR_WANT_READ) return Gathered::Partial;
            if (error == SSL_ERROR_WANT_WRITE) return Gathered::WantWrite;
            return Gathered::Closed;
        }
        ssize_t n = ::recv(conn.fd, into, room, 0);
        if (n > 0) {
            conn.end += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Gathered::Partial;
        return Gathered::Closed;
    }
    return Gathered::Whole;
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
        bool idle;  // between requests: its first byte starts the header deadline
    };
    std::unordered_map<int, Parked> parked;  // by socket
    std::thread poller;
    SideRoute side;
    std::deque<std::shared_ptr<Connection>> side_work;  // guarded by `mutex`
    std::condition_variable side_ready;
    std::thread side_thread;
    std::atomic<bool> draining = false;

    void start() {
        std::lock_guard lock(mutex);
        if (!workers.empty() || stopping) return;
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < limits.threads; ++i) workers.emplace_back([this] { work_loop(); });
        poller = std::thread([this] { poll_loop(); });
        if (side.takes) side_thread = std::thread([this] { side_loop(); });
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

    // Hands a connection without a whole header to the poller until one has come, or until
    // `deadline`. An idle connection has not begun a request; one that has begun is held to the
    // header deadline it started with, however its bytes trickle in.
    void park(std::shared_ptr<Connection> conn, Clock::time_point deadline, bool idle,
              bool want_write = false) {
        std::lock_guard lock(mutex);
        if (stopping) return;
        epoll_event event{};
        event.events = (want_write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
        event.data.fd = conn->fd;
        int fd = conn->fd;
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) return;
        parked[fd] = Parked{std::move(conn), deadline, idle};
    }

    // The request line of a connection's whole header: its method and target.
    static std::optional<std::pair<std::string_view, std::string_view>> request_line(const Connection& conn) {
        std::string_view head(conn.buffer + conn.begin, conn.end - conn.begin);
        auto method_end = head.find(' ');
        if (method_end == std::string_view::npos) return std::nullopt;
        auto target_end = head.find(' ', method_end + 1);
        if (target_end == std::string_view::npos) return std::nullopt;
        return std::pair{head.substr(0, method_end),
                         head.substr(method_end + 1, target_end - method_end - 1)};
    }

    // Hands a request of the side route to its thread; false when it is not one. A crowd of them
    // beyond what the thread can answer is closed unanswered, never queued without bound.
    bool take_aside(std::shared_ptr<Connection>& conn) {
        if (!side.takes) return false;
        auto line = request_line(*conn);
        if (!line || !side.takes(line->first, line->second)) return false;
        {
            std::lock_guard lock(mutex);
            if (stopping || side_work.size() >= 256) {
                conn.reset();
                return true;
            }
            side_work.push_back(std::move(conn));
        }
        side_ready.notify_one();
        return true;
    }

    void side_loop() {
        while (true) {
            std::shared_ptr<Connection> conn;
            {
                std::unique_lock lock(mutex);
                side_ready.wait(lock, [this] { return stopping || !side_work.empty(); });
                if (stopping) return;
                conn = std::move(side_work.front());
                side_work.pop_front();
            }
            auto line = request_line(*conn);
            send_now(*conn, side.answer(line->first, line->second));
        }
    }

    // Reads what a woken connection sent: whole headers go to a worker, the rest back to wait.
    void wake(Parked parked_conn) {
        Connection& conn = *parked_conn.conn;
        const bool had_bytes = conn.has_buffered();
        Gathered gathered = gather(conn);
        if (gathered == Gathered::Closed) return;
        if (gathered == Gathered::Whole) {
            if (take_aside(parked_conn.conn)) return;
            enqueue([this, conn = std::move(parked_conn.conn)]() mutable { server->serve(std::move(conn)); });
            return;
        }
        Clock::time_point deadline = parked_conn.deadline;
        bool started = conn.has_buffered() || had_bytes || (conn.ssl != nullptr && !conn.handshake_done);
        if (parked_conn.idle && started) deadline = Clock::now() + limits.header_timeout;
        park(std::move(parked_conn.conn), deadline, parked_conn.idle && !started,
             gathered == Gathered::WantWrite);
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
        side_ready.notify_all();
        for (auto& worker : workers) worker.join();
        if (poller.joinable()) poller.join();
        if (side_thread.joinable()) side_thread.join();
        side_work.clear();
        parked.clear();
        work.clear();
        if (epoll_fd >= 0) ::close(epoll_fd);
    }
};

void DeadlineServer::Shared::poll_loop() {
    std::vector<epoll_event> events(256);
    while (true) {
        int ready = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 200);
        std::vector<Parked> woken;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            for (int i = 0; i < ready; ++i) {
                auto it = parked.find(events[static_cast<std::size_t>(i)].data.fd);
                if (it == parked.end()) continue;
                epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->first, nullptr);
                woken.push_back(std::move(it->second));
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
        // Reads never wait, so the poller stays free for every other connection.
        for (auto& conn : woken) wake(std::move(conn));
    }
}

namespace {

// The library's accept loop hands each new socket through this, which parks it in the poller
// at once, on the accepting thread: a new connection never waits for a free worker. The queue
// shuts the workers down when the loop ends: they finish the requests under way first, so that
// nothing the handlers use is torn down beneath them.
class ParkingQueue : public httplib::TaskQueue {
public:
    explicit ParkingQueue(std::function<void()> shutdown) : m_shutdown(std::move(shutdown)) {}
    void enqueue(std::function<void()> park) override { park(); }
    void shutdown() override { m_shutdown(); }

private:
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
        return new ParkingQueue([shared] { shared->stop(); });
    };
}

DeadlineServer::~DeadlineServer() {
    stop();
    m->stop();
}

int DeadlineServer::bind_listening(const std::string& host, int port) {
    if (port == 0) {
        port = bind_to_any_port(host);
    } else if (!bind_to_port(host, port)) {
        return -1;
    }
    if (port <= 0) return -1;
    // The library listens with a backlog of 5; listening again changes it, and the kernel caps
    // SOMAXCONN at the system's own setting.
    ::listen(svr_sock_, SOMAXCONN);
    return port;
}

void DeadlineServer::set_side_route(SideRoute route) {
    m->side = std::move(route);
}

void DeadlineServer::drain() {
    m->draining = true;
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
    // It waits for its handshake and its first header in the poller, not on a worker. A new
    // connection must start its request as promptly as it must send its headers.
    m->park(std::make_shared<Connection>(sock, ssl), Clock::now() + m->limits.header_timeout, false);
    return true;
}

void DeadlineServer::serve(std::shared_ptr<Connection> conn) {
    const Limits& limits = m->limits;
    while (true) {
        // After a stop, a connection's first request, already sent, is still answered; a
        // kept-alive connection is closed instead of being read again.
        bool stopped = svr_sock_ == INVALID_SOCKET;
        if (stopped && conn->requests > 0) return;
        if (!conn->has_whole_header()) {
            if (stopped) return;
            const bool idle = !conn->has_buffered();
            Gathered gathered = gather(*conn);
            if (gathered == Gathered::Closed) return;
            if (gathered != Gathered::Whole) {
                const bool waiting = idle && !conn->has_buffered();
                m->park(std::move(conn),
                        Clock::now() + (waiting ? limits.idle_timeout : limits.header_timeout), waiting,
                        gathered == Gathered::WantWrite);
                return;
            }
        }
        if (m->take_aside(conn)) return;
        ConnectionStream stream(*conn, Clock::now() + limits.header_timeout, limits.stall_timeout);
        bool close_connection = ++conn->requests >= keep_alive_max_count_ || stopped || m->draining;
        bool connection_closed = false;
        bool answered = process_request(stream, close_connection, connection_closed, nullptr);
        // A request whose headers never came whole (late, or malformed) ends the connection:
        // what follows on it cannot be trusted to start a request.
        if (!answered || connection_closed || !stream.headers_complete()) return;
    }
}

}  // namespace rovak::server
