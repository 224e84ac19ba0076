#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "machine.h"

namespace rovak::test {
namespace {

httplib::Client as(const ServerProcess& server, const std::string& usuari, const std::string& contrasenya) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_basic_auth(usuari, contrasenya);
    return client;
}

TEST(ServerAccounts, NoRouteReachesAnotherAccountsSaves) {
    auto server = ServerProcess::start({{"anna", "clau-anna"}, {"biel", "clau-biel"}});
    server_put(server.port(), "Joc", "a.sav", "de l'Anna", "anna", "clau-anna");
    auto biel = as(server, "biel", "clau-biel");

    auto games = biel.Get("/api/v1/videojocs");
    ASSERT_TRUE(games);
    EXPECT_EQ(games->body, "[]");
    auto listing = biel.Get("/api/v1/videojocs/Joc/partides");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->body, "[]");
    auto content = biel.Get("/api/v1/videojocs/Joc/partides/a.sav/contingut");
    ASSERT_TRUE(content);
    EXPECT_EQ(content->status, 404);
    EXPECT_EQ(content->body.find("Anna"), std::string::npos);

    // Changing and deleting "the same" save or game only ever touches Biel's own.
    server_put(server.port(), "Joc", "a.sav", "del Biel", "biel", "clau-biel");
    EXPECT_EQ(server_state(server.port(), "Joc", "anna", "clau-anna"), (Folder{{"a.sav", "de l'Anna"}}));
    EXPECT_EQ(server_state(server.port(), "Joc", "biel", "clau-biel"), (Folder{{"a.sav", "del Biel"}}));
    ASSERT_TRUE(biel.Delete("/api/v1/videojocs/Joc/partides/a.sav"));
    ASSERT_TRUE(biel.Delete("/api/v1/videojocs/Joc"));
    EXPECT_EQ(server_state(server.port(), "Joc", "anna", "clau-anna"), (Folder{{"a.sav", "de l'Anna"}}));
    EXPECT_TRUE(server_state(server.port(), "Joc", "biel", "clau-biel").empty());
}

// The status line of what the server answers to `request`, sent raw; empty when
// no answer comes within three seconds (the server would be waiting for the body).
std::string raw_status(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[1024];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) answer.assign(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

TEST(ServerLimits, AnOversizedBodyIsRefusedBeforeItIsSent) {
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--max-body", "1000"});
    // Announces a terabyte and sends none of it: only an answer that does not wait
    // for the body can arrive.
    const std::string headers =
        "POST /api/v1/videojocs/Joc/partides HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Basic anVnYWRvcjpzZWNyZXQ=\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000000000\r\n\r\n";
    EXPECT_EQ(raw_status(server.port(), headers), "HTTP/1.1 413 Payload Too Large");
    EXPECT_TRUE(server_state(server.port(), "Joc").empty());
}

TEST(ServerAccounts, PasswordsAreStoredSaltedAndSlow) {
    TempDir dir;
    const std::string db = (dir / "comptes.db").string();
    for (const char* nom : {"anna", "biel"}) {
        RunOptions options;
        options.input = "la mateixa clau\n";
        auto added = run({ROVAK_SERVER_BIN, "account", "add", nom, "--db", db}, options);
        ASSERT_EQ(added.exit_code, 0) << added.err;
    }
    EXPECT_EQ(read_file(db).find("la mateixa clau"), std::string::npos);

    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(handle, "SELECT salt, iteracions, hash FROM comptes", -1, &statement, nullptr),
        SQLITE_OK);
    std::vector<std::pair<std::string, std::string>> stored;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        auto blob = [&](int column) {
            return std::string(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                               static_cast<size_t>(sqlite3_column_bytes(statement, column)));
        };
        EXPECT_GE(sqlite3_column_int(statement, 1), 600000);
        EXPECT_GE(blob(0).size(), 16u);
        stored.emplace_back(blob(0), blob(2));
    }
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    ASSERT_EQ(stored.size(), 2u);
    // The same password, two accounts: nothing in common.
    EXPECT_NE(stored[0].first, stored[1].first);
    EXPECT_NE(stored[0].second, stored[1].second);
}

}  // namespace
}  // namespace rovak::test
