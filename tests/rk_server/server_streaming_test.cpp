#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/partida_contingut_decoder.h"
#include "rk_server/contingut_answer.h"
#include "server_client.h"
#include "support/postgres_server.h"

namespace rovak::test {
namespace {

enum class Backend { Sqlite, Postgres };

// Uploads and downloads of a real server process, on each store backend (PostgreSQL skipped
// where it is not installed).
class ServerStreaming : public ::testing::TestWithParam<Backend> {
protected:
    ServerProcess start(const std::vector<std::string>& extra_args = {}) {
        if (GetParam() == Backend::Sqlite) return ServerProcess::start({{"jugador", "secret"}}, extra_args);
        return ServerProcess::start_on(m_postgres->fresh_database(), {{"jugador", "secret"}}, extra_args);
    }

    void SetUp() override {
        if (GetParam() == Backend::Postgres) {
            m_postgres = PostgresServer::shared();
            if (m_postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
        }
    }

private:
    PostgresServer* m_postgres = nullptr;
};

// The upload's text made as it is sent, with its length declared, so that the test never holds
// it whole either: it is the same record as a content answer.
httplib::Result post_streamed(ApiClient& api, const std::string& videojoc, const std::string& nom,
                              const Contingut& contingut) {
    auto text =
        server::ContingutAnswer::make(nom, std::make_unique<server::LectorMemoria>(contingut)).value();
    return api.http().Post(
        api_path({"videojocs", videojoc, "partides"}), text->size(),
        [text](std::size_t, std::size_t, httplib::DataSink& sink) {
            std::vector<char> piece(1 << 16);
            std::size_t n = text->write(piece.data(), piece.size());
            return n > 0 && sink.write(piece.data(), n);
        },
        "application/json");
}

// A download decoded as it arrives; fails the test when it does not come back whole.
Contingut download(ApiClient& api, const std::string& videojoc, const std::string& nom) {
    codec::PartidaContingutDecoder decoder;
    bool fed = true;
    auto res = api.http().Get(contingut_path(videojoc, nom), [&](const char* data, std::size_t length) {
        fed = fed && decoder.feed(std::string_view(data, length)).ok();
        return fed;
    });
    EXPECT_TRUE(res && res->status == 200);
    auto record = decoder.finish();
    EXPECT_TRUE(record.ok());
    if (!record.ok()) return {};
    EXPECT_EQ(record->nom, nom);
    return std::move(record->contingut);
}

// A random save whose text (about 3.6 bytes a byte) is over 256 MiB, the body limit that refused
// it before, goes through the default limit and comes back whole.
TEST_P(ServerStreaming, ASaveOverTheOldBodyLimitGoesThroughWhole) {
    ServerProcess server = start();
    ApiClient api(server, "jugador", "secret");
    // Storing and reading back this much may take long on a loaded machine.
    api.http().set_read_timeout(std::chrono::minutes(5));
    api.http().set_write_timeout(std::chrono::minutes(5));
    Contingut contingut(std::size_t{76} << 20);
    std::mt19937_64 random(7);
    for (std::size_t at = 0; at + 8 <= contingut.size(); at += 8) {
        const std::uint64_t value = random();
        std::memcpy(contingut.data() + at, &value, 8);
    }
    ASSERT_GT(codec::contingut_json_size(contingut), std::size_t{256} << 20);

    auto res = post_streamed(api, "Joc", "gran.sav", contingut);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    const std::string hash = sha256_hex(contingut);
    const std::vector<PartidaGuardadaAPI> listed = {{"gran.sav", hash}};
    EXPECT_EQ(api.partides("Joc"), listed);
    EXPECT_TRUE(download(api, "Joc", "gran.sav") == contingut);
}

// Opens a connection, sends the headers and part of an upload's body, and drops it.
void drop_upload_half_way(int port, const std::string& path, const std::string& body,
                          const std::string& method = "POST", const std::string& type = "application/json") {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        method + " " + path +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic anVnYWRvcjpzZWNyZXQ=\r\n"  // jugador:secret
        "Content-Type: " +
        type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body.substr(0, body.size() / 2);
    ASSERT_EQ(::send(sock, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::close(sock);
}

// Waits, generously, until the server's log holds `text`.
bool log_shows(const ServerProcess& server, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream log(server.log_path());
        std::stringstream all;
        all << log.rdbuf();
        if (all.str().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// An upload that fails at any point leaves the save, its listing and the store's revision as
// they were: nothing of it reaches the store.
TEST_P(ServerStreaming, AnUploadThatFailsHalfWayChangesNothing) {
    ServerProcess server = start({"--max-body", "20000"});
    ApiClient api(server, "jugador", "secret");
    const std::string path = api_path({"videojocs", "Joc", "partides"});
    ASSERT_EQ(api.upload("Joc", "s.sav", "abans")->status, 201);
    auto state = [&] {
        auto res = api.get(path);
        return res ? res->body + " " + res->get_header_value(STORE_REVISION_HEADER) : std::string("-");
    };
    const std::string before = state();

    const std::string replacement = upload_body("s.sav", std::string(3000, 'x'));
    std::string bad_value = replacement;
    bad_value.replace(bad_value.size() / 2, 3, "256");
    const std::string too_large = upload_body("s.sav", std::string(9000, 'x'));
    ASSERT_GT(too_large.size(), 20000u);
    httplib::Headers stale = {{"If-Match", "\"" + sha256_hex(std::string_view("una altra")) + "\""}};
    struct Case {
        const char* what;
        std::function<httplib::Result()> send;
        int status;
    };
    const Case cases[] = {
        {"a value out of range half way", [&] { return api.post(path, bad_value); }, 400},
        {"a body cut short", [&] { return api.post(path, replacement.substr(0, replacement.size() - 2)); },
         400},
        {"a chunked body over the limit",
         [&] {
             return api.http().Post(
                 path,
                 [&](std::size_t, httplib::DataSink& sink) {
                     for (std::size_t at = 0; at < too_large.size(); at += 1000)
                         sink.write(too_large.data() + at,
                                    std::min<std::size_t>(1000, too_large.size() - at));
                     sink.done();
                     return true;
                 },
                 "application/json");
         },
         413},
        {"a save that moved on",
         [&] { return api.http().Post(path, stale, replacement, "application/json"); }, 412},
        {"bytes alone that hash otherwise than their client said",
         [&] {
             return api.http().Put(contingut_path("Joc", "s.sav"),
                                   {{"X-Rovak-Hash", sha256_hex(std::string_view("una altra"))}},
                                   std::string(3000, 'x'), "application/octet-stream");
         },
         400},
        {"bytes alone with a hash that is not one",
         [&] {
             return api.http().Put(contingut_path("Joc", "s.sav"), {{"X-Rovak-Hash", "XYZ"}},
                                   std::string(3000, 'x'), "application/octet-stream");
         },
         400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = c.send();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(state(), before);
        EXPECT_EQ(api.contingut("Joc", "s.sav"), "abans");
    }

    drop_upload_half_way(server.port(), path, replacement);
    ASSERT_TRUE(log_shows(server, "POST " + path + " 400"));
    EXPECT_EQ(state(), before);
    EXPECT_EQ(api.contingut("Joc", "s.sav"), "abans");
}

// A save larger than a row keeps goes up as its bytes alone, checked against the hash its
// client sent, and comes down in pieces, as bytes or as the JSON record; one that hashes
// otherwise, or that stops half way, leaves the stored save as it was.
TEST_P(ServerStreaming, LargeBytesAloneAreCheckedAgainstTheirHashAndComeDownWhole) {
    ServerProcess server = start();
    ApiClient api(server, "jugador", "secret");
    std::string save((std::size_t{3} << 20) + 5, '\0');
    std::mt19937 random(11);
    for (char& c : save) c = static_cast<char>(random());
    const std::string path = contingut_path("Joc", "gran.sav");
    auto put = api.http().Put(path, {{"X-Rovak-Hash", sha256_hex(save)}}, save, "application/octet-stream");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 201) << put->body;
    auto bytes = api.http().Get(path, {{"Accept", "application/octet-stream"}});
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->body == save);
    EXPECT_TRUE(download(api, "Joc", "gran.sav") == Contingut(save.begin(), save.end()));

    std::string changed = save;
    changed[changed.size() / 2] ^= 1;
    auto refused =
        api.http().Put(path, {{"X-Rovak-Hash", sha256_hex(save)}}, changed, "application/octet-stream");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body.rfind("Cos no vàlid: ", 0), 0u) << refused->body;
    EXPECT_NE(refused->body.find(sha256_hex(changed)), std::string::npos) << refused->body;

    drop_upload_half_way(server.port(), path, changed, "PUT", "application/octet-stream");
    ASSERT_TRUE(log_shows(server, "PUT " + path + " 400"));
    const std::vector<PartidaGuardadaAPI> listed = {{"gran.sav", sha256_hex(save)}};
    EXPECT_EQ(api.partides("Joc"), listed);
    auto versions = api.get(api_path({"videojocs", "Joc", "versions"}));
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->body, "[]");
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerStreaming, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) {
                             return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace rovak::test
