#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "server_client.h"
#include "support/free_port.h"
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

    // Not closed by the server, nor answered.
    bool untouched() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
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

// Idle connections, and connections trickling their headers a byte at a time, wait in the
// poller: with two workers and thirty tricklers, a normal request is answered while every
// trickler is still within its header time, and each trickler is cut off at the deadline of its
// own connection, however steadily it sends.
TEST(ServerConnections, SlowAndIdleClientsDoNotKeepOthersWaiting) {
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--header-timeout", "8", "--threads", "2"});
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(server.port()));
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 30; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("G");
    }
    std::atomic<bool> dripping = true;
    std::thread drip([&] {
        const std::string rest = "ET /api/v1/videojocs HTTP/1.1\r\nHost: x\r\nX-Lent: ";
        for (std::size_t i = 0; dripping; ++i) {
            std::this_thread::sleep_for(200ms);
            for (auto& connection : slow) connection->send(std::string(1, i < rest.size() ? rest[i] : 'a'));
        }
    });

    ApiClient api(server, "jugador", "secret");
    api.http().set_read_timeout(25, 0);
    auto answered = api.get(api_path({"videojocs"}));
    ASSERT_TRUE(answered) << httplib::to_string(answered.error());
    EXPECT_EQ(answered->status, 200);
    // Answered before any trickler was cut off, so not by cutting them off.
    for (auto& connection : slow) EXPECT_TRUE(connection->untouched());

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

// A header that cannot fit what the server reads ahead ends its connection instead of waiting.
TEST(ServerConnections, AnEndlessHeaderIsCutOff) {
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--header-timeout", "60"});
    RawConnection endless(server.port());
    ASSERT_TRUE(endless.connected());
    endless.send("GET / HTTP/1.1\r\nX-Llarg: " + std::string(64 * 1024, 'a'));
    EXPECT_TRUE(endless.read_until_closed(20s).has_value());
}

// Requests through a trusted balancer, each from the client address it names.
httplib::Result get_from(int port, const std::string& address, const std::string& usuari,
                         const std::string& contrasenya) {
    httplib::Client client("127.0.0.1", port);
    client.set_basic_auth(usuari, contrasenya);
    client.set_read_timeout(20, 0);
    return client.Get(api_path({"videojocs"}), {{"X-Forwarded-For", address}});
}

// A crowd guessing one account's password is answered 429 at once rather than held: with two
// workers and twenty guessers, other accounts, the owner's own machine and the health check are
// all answered while the guessing goes on.
TEST(ServerConnections, AFloodOfWrongPasswordsStallsNobody) {
    auto server = ServerProcess::start(
        {{"jugador", "secret"}, {"altre", "secret2"}},
        {"--threads", "2", "--failed-login-delay-ms", "4000", "--trusted-proxy", "127.0.0.1"});
    // The owner's machine has signed in before.
    auto before = get_from(server.port(), "10.0.0.1", "jugador", "secret");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200);

    std::atomic<bool> flooding = true;
    std::atomic<int> refused = 0;
    std::atomic<int> throttled = 0;
    std::atomic<int> other = 0;
    std::atomic<bool> retry_after_given = false;
    std::vector<std::thread> guessers;
    for (int i = 0; i < 20; ++i) {
        guessers.emplace_back([&, i] {
            while (flooding) {
                auto res = get_from(server.port(), "10.1.0." + std::to_string(i % 4), "jugador", "guess");
                if (!res) continue;
                if (res->status == 401)
                    ++refused;
                else if (res->status == 429) {
                    ++throttled;
                    if (std::atoi(res->get_header_value("Retry-After").c_str()) > 0) retry_after_given = true;
                } else {
                    ++other;
                }
            }
        });
    }
    // The guessers are under way: their name is shut out.
    while (throttled == 0) std::this_thread::sleep_for(10ms);

    auto stranger = get_from(server.port(), "10.0.0.2", "altre", "secret2");
    auto owner = get_from(server.port(), "10.0.0.1", "jugador", "secret");
    auto elsewhere = get_from(server.port(), "10.0.0.3", "jugador", "secret");
    httplib::Client health_client("127.0.0.1", server.port());
    health_client.set_read_timeout(20, 0);
    auto health = health_client.Get("/healthz");
    const bool answered_during_flood = flooding.load();
    flooding = false;
    for (auto& guesser : guessers) guesser.join();

    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->status, 200);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->status, 200);
    // The owner's password from an unknown address waits like any guess.
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 429);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(answered_during_flood);
    EXPECT_TRUE(retry_after_given);
    EXPECT_EQ(other, 0);
    // Only the first guesses, made before any had failed, were checked: the name has been shut
    // out since, and every later guess was turned away unchecked.
    EXPECT_LE(refused, 20);
    EXPECT_GT(throttled, 20);
}

// Guessers at many names from many address blocks keep the budget of new logins spent (each
// guess a derivation made slow on purpose): further new logins are answered 429 at once, while a
// player who has signed in before still synchronises and the health check answers.
TEST(ServerConnections, GuessersHoldingTheBudgetOfNewLoginsStallNoKnownPlayer) {
    auto server = ServerProcess::start(
        {{"jugador", "secret"}},
        {"--new-login-checks", "2", "--trusted-proxy", "127.0.0.1", "--pbkdf2-iterations", "300000"});
    ApiClient player(server, "jugador", "secret");
    ASSERT_EQ(player.get(api_path({"videojocs"}))->status, 200);

    std::atomic<bool> flooding = true;
    std::atomic<int> throttled = 0;
    std::vector<std::thread> guessers;
    for (int i = 0; i < 4; ++i) {
        guessers.emplace_back([&, i] {
            while (flooding) {
                const std::string address = "10." + std::to_string(i) + ".0.1";
                auto res = get_from(server.port(), address, "guesser" + std::to_string(i), "guess");
                if (res && res->status == 429 && res->get_header_value("Retry-After") == "1") ++throttled;
            }
        });
    }
    // Spent once a new login from yet another block is turned away.
    int refused_newcomer = 0;
    for (int i = 0; i < 400 && refused_newcomer == 0; ++i) {
        // Never one that signed in, or it would be known from then on.
        auto newcomer = get_from(server.port(), "192.0.2." + std::to_string(i % 250 + 1), "sonda", "guess");
        if (newcomer && newcomer->status == 429) {
            refused_newcomer = 1;
            EXPECT_EQ(newcomer->get_header_value("Retry-After"), "1");
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(refused_newcomer, 1);
    // The player's right password from a new address is turned away alike, remembered as it is:
    // answering it at once would tell a right guess from a wrong one.
    int refused_right_guess = 0;
    for (int i = 0; i < 400 && refused_right_guess == 0; ++i) {
        auto right = get_from(server.port(), "192.0.3." + std::to_string(i % 250 + 1), "jugador", "secret");
        if (right && right->status == 429) refused_right_guess = 1;
    }
    EXPECT_EQ(refused_right_guess, 1);

    auto uploaded = player.upload("Joc", "a.sav", "abc");
    auto listed = player.videojocs();
    httplib::Client health_client("127.0.0.1", server.port());
    auto health = health_client.Get("/healthz");
    const bool answered_during_flood = flooding.load();
    flooding = false;
    for (auto& guesser : guessers) guesser.join();

    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->status, 201);
    EXPECT_EQ(listed, std::vector<std::string>{"Joc"});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_TRUE(answered_during_flood);
    EXPECT_GT(throttled, 0);
    // Logged apart from a shut-out, for tools that ban guessers to leave alone.
    EXPECT_NE(read_file(server.log_path()).find(" 429 "), std::string::npos);
    EXPECT_NE(read_file(server.log_path()).find("ms ocupat usuari=sonda\n"), std::string::npos);
}

// Two workers held by uploads that stall half way: the health check is still answered, while
// a protocol request waits for a worker.
TEST(ServerConnections, HealthAnswersWhileEveryWorkerIsBusy) {
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--threads", "2"});
    std::string body = upload_body("a.sav", "abc");
    std::string head = "POST " + api_path({"videojocs", "Joc", "partides"}) +
                       " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic anVnYWRvcjpzZWNyZXQ=\r\n"
                       "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 2; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(stalled.back()->send(head + body.substr(0, 5)));
    }
    std::atomic<bool> listed = false;
    std::thread waiting([&] {
        ApiClient api(server, "jugador", "secret");
        api.http().set_read_timeout(60, 0);
        auto res = api.get(api_path({"videojocs"}));
        listed = res && res->status == 200;
    });

    httplib::Client health_client("127.0.0.1", server.port());
    health_client.set_read_timeout(20, 0);
    auto health = health_client.Get("/healthz");
    const bool listed_before_health = listed.load();
    for (auto& upload : stalled) upload->send(body.substr(5));
    waiting.join();

    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    EXPECT_FALSE(listed_before_health);
    EXPECT_TRUE(listed);
}

// Request bodies in flight share a memory budget: an upload beyond it is answered 503 with
// Retry-After, one that could never fit 413, and the room comes back when an upload ends.
TEST(ServerConnections, UploadsBeyondTheMemoryBudgetAreTurnedAway) {
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--upload-memory", "1000000"});
    const std::string save(700'000, 'x');
    auto put_head = [&](const std::string& nom, std::size_t size) {
        return "PUT " + contingut_path("Joc", nom) +
               " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic anVnYWRvcjpzZWNyZXQ=\r\n"
               "Content-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    };
    RawConnection first(server.port());
    ASSERT_TRUE(first.send(put_head("a.sav", save.size()) + save.substr(0, 1000)));
    std::this_thread::sleep_for(300ms);  // its share is taken once its headers are in

    // Its whole body before it reads, as clients send: the body is read and dropped, and the
    // answer arrives rather than a reset connection.
    RawConnection second(server.port());
    ASSERT_TRUE(second.send(put_head("b.sav", save.size()) + save));
    auto turned_away = second.read_until_closed(30s);
    ASSERT_TRUE(turned_away.has_value());
    EXPECT_EQ(turned_away->rfind("HTTP/1.1 503", 0), 0u) << *turned_away;
    EXPECT_NE(turned_away->find("Retry-After: 5"), std::string::npos) << *turned_away;

    RawConnection too_big(server.port());
    ASSERT_TRUE(too_big.send(put_head("c.sav", 2'000'000)));
    auto never = too_big.read_until_closed(30s);
    ASSERT_TRUE(never.has_value());
    EXPECT_EQ(never->rfind("HTTP/1.1 413", 0), 0u) << *never;

    ASSERT_TRUE(first.send(save.substr(1000)));
    auto landed = first.read_until_closed(30s);
    ASSERT_TRUE(landed.has_value());
    EXPECT_EQ(landed->rfind("HTTP/1.1 201", 0), 0u) << *landed;

    ApiClient api(server, "jugador", "secret");
    auto after = api.http().Put(contingut_path("Joc", "b.sav"), save, "application/octet-stream");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 201);
}

// One batch request names or carries at most a bounded number of saves, counted before any is
// decoded.
TEST(ServerConnections, BatchesBeyondTheirBoundAreRefusedUndecoded) {
    auto server = ServerProcess::start();
    ApiClient api(server, "jugador", "secret");
    std::string names = "[";
    for (int i = 0; i < 5000; ++i) names += std::string(i == 0 ? "" : ",") + "\"\"";
    names += "]";
    auto continguts = api.post(api_path({"videojocs", "Joc", "continguts"}), names);
    ASSERT_TRUE(continguts);
    EXPECT_EQ(continguts->status, 413);
    auto lot = api.post(api_path({"videojocs", "Joc", "lot"}), std::string(5000, '\n'));
    ASSERT_TRUE(lot);
    EXPECT_EQ(lot->status, 413);
    // Within the bound, the same routes answer as ever.
    auto few = api.post(api_path({"videojocs", "Joc", "continguts"}), "[\"a.sav\"]");
    ASSERT_TRUE(few);
    EXPECT_EQ(few->status, 200);
}

// A batch announced larger than a body that is held whole may be is answered 413 as too large,
// once it has been read and dropped, and takes none of the upload memory meanwhile: an upload
// that needs most of it goes ahead while the batch is still arriving.
TEST(ServerConnections, BatchAnnouncedTooLargeHoldsNoMemoryAndIsRefused) {
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--upload-memory", "140000000"});
    const std::size_t announced = (std::size_t{64} << 20) + 1;
    RawConnection batch(server.port());
    ASSERT_TRUE(batch.send("POST " + api_path({"videojocs", "Joc", "lot"}) +
                           " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic anVnYWRvcjpzZWNyZXQ=\r\n"
                           "Content-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(announced) + "\r\n\r\n" + std::string(1 << 20, '\n')));
    std::this_thread::sleep_for(300ms);  // its body is being read by now

    ApiClient api(server, "jugador", "secret");
    const std::string save(20'000'000, 's');
    auto upload = api.http().Put(contingut_path("Joc", "gran.sav"), save, "application/octet-stream");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 201) << upload->body;

    ASSERT_TRUE(batch.send(std::string(announced - (1 << 20), '\n')));
    auto refused = batch.read_until_closed(60s);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->rfind("HTTP/1.1 413", 0), 0u) << refused->substr(0, 200);
    EXPECT_NE(refused->find("El cos de la petició és massa gran."), std::string::npos) << *refused;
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

// Behind a balancer a stop first drains: for the drain time `/healthz` says 503 while requests
// are still served, each answer closing its connection; then the process ends cleanly.
TEST(ServerConnections, SigtermDrainsBeforeItStops) {
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--drain", "3"});
    ApiClient api(server, "jugador", "secret");
    ASSERT_TRUE(api.get(api_path({"videojocs"})));
    server.child().signal(SIGTERM);

    httplib::Client health_client("127.0.0.1", server.port());
    int status = 0;
    for (int i = 0; i < 100 && status != 503; ++i) {
        auto health = health_client.Get("/healthz");
        status = health ? health->status : -1;
        if (status != 503) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 503);
    // Still served, on the kept-alive connection too, which the answer then closes.
    auto during = api.get(api_path({"videojocs"}));
    ASSERT_TRUE(during) << httplib::to_string(during.error());
    EXPECT_EQ(during->status, 200);
    EXPECT_EQ(during->get_header_value("Connection"), "close");
    EXPECT_EQ(server.child().wait(), 0);
}

// The metrics are served on their own address only, in Prometheus's text format: every line a
// comment or "name{labels} value", the requests counted by route and status.
TEST(ServerConnections, MetricsAreServedApartInPrometheusFormat) {
    const int metrics_port = free_port();
    auto server = ServerProcess::start({{"jugador", "secret"}},
                                       {"--metrics-listen", "127.0.0.1:" + std::to_string(metrics_port)});
    ApiClient api(server, "jugador", "secret");
    ASSERT_EQ(api.get(api_path({"videojocs"}))->status, 200);
    ASSERT_EQ(api.get(api_path({"videojocs"}))->status, 200);
    ApiClient wrong(server, "jugador", "no");
    ASSERT_EQ(wrong.get(api_path({"videojocs"}))->status, 401);

    httplib::Client scraper("127.0.0.1", metrics_port);
    std::map<std::string, double> values;
    // The logger counts a request just after its answer has gone out.
    for (int i = 0; i < 200 && values["rovak_logins_failed_total"] < 1; ++i) {
        auto scraped = scraper.Get("/metrics");
        ASSERT_TRUE(scraped);
        ASSERT_EQ(scraped->status, 200);
        values.clear();
        std::istringstream lines(scraped->body);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line[0] == '#') continue;
            auto space = line.rfind(' ');
            ASSERT_NE(space, std::string::npos) << line;
            std::size_t used = 0;
            double value = std::stod(line.substr(space + 1), &used);
            ASSERT_EQ(used, line.size() - space - 1) << line;
            values[line.substr(0, space)] = value;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ((values["rovak_requests_total{route=\"videojocs\",status=\"200\"}"]), 2);
    EXPECT_EQ((values["rovak_requests_total{route=\"videojocs\",status=\"401\"}"]), 1);
    EXPECT_EQ(values["rovak_logins_failed_total"], 1);
    EXPECT_EQ(values["rovak_request_duration_seconds_count"], 3);
    EXPECT_EQ(values["rovak_request_duration_seconds_bucket{le=\"+Inf\"}"], 3);
    EXPECT_EQ(values.count("rovak_uploads_in_flight"), 1u);
    // Not on the protocol's port.
    auto elsewhere = api.get("/metrics");
    ASSERT_TRUE(elsewhere);
    EXPECT_NE(elsewhere->status, 200);
}

}  // namespace
}  // namespace rovak::test
