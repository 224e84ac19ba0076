#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server_client.h"
#include "support/temp_dir.h"

namespace rovak::test {
namespace {

using namespace std::chrono_literals;

// A raw TCP connection to the server, for clients that misbehave on purpose.
class RawConnection {
public:
    explicit RawConnection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(m_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_connected; }
    bool send(std::string_view text) { return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0; }

    // Everything the server sends until it closes the connection, or nothing if it has not
    // closed it within `limit`.
    std::optional<std::string> read_until_closed(std::chrono::milliseconds limit) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int m_fd;
    bool m_connected = false;
};

TEST(ServerConnections, HealthRouteAnswersWithoutCredentials) {
    auto server = ServerProcess::start();
    httplib::Client client("127.0.0.1", server.port());
    auto health = client.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // It stands outside the protocol: its routes still want credentials.
    auto api = client.Get(api_path({"videojocs"}));
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 401);
}

// Slow and idle clients used to take every worker thread, leaving others unanswered.
TEST(ServerConnections, SlowAndIdleClientsDoNotKeepOthersWaiting) {
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--header-timeout", "2", "--threads", "4"});
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 9; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("GET /api/v1/videojocs HTTP/1.1\r\nHost: x\r\n");
    }
    std::atomic<bool> dripping = true;
    std::thread drip([&] {
        // One header line at a time, each well inside a per-read timeout.
        for (int round = 0; round < 20 && dripping; ++round) {
            std::this_thread::sleep_for(500ms);
            for (auto& connection : slow) connection->send("X-Lent: " + std::to_string(round) + "\r\n");
        }
    });

    ApiClient api(server, "jugador", "secret");
    api.http().set_read_timeout(25, 0);
    auto answered = api.get(api_path({"videojocs"}));
    ASSERT_TRUE(answered) << httplib::to_string(answered.error());
    EXPECT_EQ(answered->status, 200);

    // The slow ones are cut off at the header deadline instead of holding a thread for ever.
    for (auto& connection : slow) {
        auto rest = connection->read_until_closed(30s);
        EXPECT_TRUE(rest.has_value());
        if (rest) {
            EXPECT_EQ(rest->find("200 OK"), std::string::npos) << *rest;
        }
    }
    dripping = false;
    drip.join();
}

// A stop lets the request under way finish: an upload half sent when SIGTERM comes still
// lands, and the process then ends cleanly.
TEST(ServerConnections, SigtermFinishesTheRequestUnderWayThenExits) {
    auto server = ServerProcess::start();
    std::string body = upload_body("a.sav", "abc");
    std::string head = "POST " + api_path({"videojocs", "Joc", "partides"}) +
                       " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic anVnYWRvcjpzZWNyZXQ=\r\n"
                       "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    RawConnection upload(server.port());
    ASSERT_TRUE(upload.connected());
    ASSERT_TRUE(upload.send(head + body.substr(0, 5)));
    // The signal comes while the body is still on its way, whether or not the server has
    // begun to read it.
    std::this_thread::sleep_for(300ms);
    server.child().signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(upload.send(body.substr(5)));
    auto answer = upload.read_until_closed(20s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find("HTTP/1.1 201"), std::string::npos) << *answer;
    EXPECT_EQ(server.child().wait(), 0);
    // Nothing is accepted any more.
    RawConnection late(server.port());
    EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace rovak::test
