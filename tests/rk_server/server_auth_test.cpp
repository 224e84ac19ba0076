#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "server_client.h"

namespace rovak::test {
namespace {

std::string base64(std::string_view text) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        auto n = (static_cast<unsigned char>(text[i]) << 16) |
                 (static_cast<unsigned char>(text[i + 1]) << 8) | static_cast<unsigned char>(text[i + 2]);
        out +=
            {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
    }
    if (text.size() - i == 1) {
        auto n = static_cast<unsigned char>(text[i]) << 16;
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
    } else if (text.size() - i == 2) {
        auto n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
    }
    return out;
}

class ServerAuth : public ::testing::Test {
protected:
    ServerProcess server = ServerProcess::start({{"jugador", "secret"}, {"altre", "una altra"}});

    // A request with exactly this Authorization header, or none when empty.
    httplib::Result request(const std::string& method, const std::string& path,
                            const std::string& authorization) {
        httplib::Client client("127.0.0.1", server.port());
        client.set_url_encode(false);
        httplib::Headers headers;
        if (!authorization.empty()) headers.emplace("Authorization", authorization);
        if (method == "POST")
            return client.Post(path, headers, upload_body("a.sav", "abc"), "application/json");
        if (method == "DELETE") return client.Delete(path, headers);
        return client.Get(path, headers);
    }
};

TEST_F(ServerAuth, EveryRouteRefusesBadCredentialsAlike) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"missing", ""},
        {"other scheme", "Bearer " + base64("jugador:secret")},
        {"not base64", "Basic !!!!"},
        {"bad padding", "Basic " + base64("jugador:secret").substr(1)},
        {"no colon", "Basic " + base64("jugadorsecret")},
        {"wrong password", "Basic " + base64("jugador:Secret")},
        {"another's password", "Basic " + base64("jugador:una altra")},
        {"empty password", "Basic " + base64("jugador:")},
        {"unknown user", "Basic " + base64("ningu:secret")},
        {"user name case", "Basic " + base64("Jugador:secret")},
    };
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", api_path({"test"})},
        {"GET", api_path({"videojocs"})},
        {"POST", api_path({"videojocs", "Joc", "partides"})},
        {"GET", api_path({"videojocs", "Joc", "partides"})},
        {"GET", contingut_path("Joc", "a.sav")},
        {"DELETE", api_path({"videojocs", "Joc", "partides", "a.sav"})},
        {"DELETE", api_path({"videojocs", "Joc"})},
        {"GET", "/no/such/route"},
    };
    std::optional<std::string> first_body;
    for (const auto& [method, path] : routes) {
        for (const auto& [why, authorization] : refused) {
            SCOPED_TRACE(method + " " + path + ": " + why);
            auto res = request(method, path, authorization);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 401);
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Basic realm=\"rovak\"");
            // One answer for all, so that it does not reveal which user names exist.
            if (!first_body) first_body = res->body;
            EXPECT_EQ(res->body, *first_body);
        }
    }
    // Nothing reached the store.
    ApiClient api(server, "jugador", "secret");
    EXPECT_TRUE(api.videojocs().empty());
}

TEST_F(ServerAuth, SchemeIsCaseInsensitiveAndCredentialsWork) {
    auto res = request("GET", api_path({"test"}), "basic " + base64("jugador:secret"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(ServerAuth, RefusedUploadDoesNotDesynchroniseAKeptAliveConnection) {
    ApiClient wrong(server, "jugador", "wrong");
    auto refused = wrong.upload("Joc", "a.sav", std::string(5000, 'x'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // Same connection, now with good credentials: the refused body must not be read as a request.
    wrong.http().set_basic_auth("jugador", "secret");
    auto listing = wrong.get(api_path({"videojocs"}));
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->status, 200);
    EXPECT_EQ(listing->body, "[]");
}

TEST_F(ServerAuth, RemovingAnAccountLocksItOutOfARunningServer) {
    ApiClient api(server, "jugador", "secret");
    ASSERT_EQ(api.get(api_path({"test"}))->status, 200);
    auto removed = run({ROVAK_SERVER_BIN, "account", "remove", "jugador", "--db", server.db_path(), "--yes"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(api.get(api_path({"test"}))->status, 401);

    // A new account of the same name starts empty and with its own password.
    ApiClient altre(server, "altre", "una altra");
    ASSERT_EQ(altre.upload("Joc", "a.sav", "1")->status, 201);
    RunOptions options;
    options.input = "nova\n";
    auto added = run({ROVAK_SERVER_BIN, "account", "add", "jugador", "--db", server.db_path(),
                      "--pbkdf2-iterations", "1000"},
                     options);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(api.get(api_path({"test"}))->status, 401);
    ApiClient renewed(server, "jugador", "nova");
    EXPECT_TRUE(renewed.videojocs().empty());
}

// A new password takes effect in a running server at once: the old one, remembered from a
// login a moment ago, no longer opens the account, and the data stays.
TEST_F(ServerAuth, ChangingAPasswordTakesEffectInARunningServer) {
    ApiClient api(server, "jugador", "secret");
    ASSERT_EQ(api.upload("Joc", "a.sav", "1")->status, 201);
    RunOptions options;
    options.input = "nova\n";
    auto changed = run({ROVAK_SERVER_BIN, "account", "passwd", "jugador", "--db", server.db_path(),
                        "--pbkdf2-iterations", "1000"},
                       options);
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    EXPECT_EQ(api.get(api_path({"test"}))->status, 401);
    ApiClient renewed(server, "jugador", "nova");
    EXPECT_EQ(renewed.videojocs(), std::vector<std::string>{"Joc"});

    options.input = "\n";
    auto empty = run({ROVAK_SERVER_BIN, "account", "passwd", "jugador", "--db", server.db_path()}, options);
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_EQ(renewed.get(api_path({"test"}))->status, 200);

    options.input = "x\n";
    auto unknown = run({ROVAK_SERVER_BIN, "account", "passwd", "ningu", "--db", server.db_path()}, options);
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("no existeix"), std::string::npos) << unknown.err;
}

TEST_F(ServerAuth, TheLogHasOneLinePerRequestAndNoPassword) {
    ApiClient api(server, "jugador", "secret");
    ASSERT_EQ(api.upload("Joc 1", "a.sav", "abc")->status, 201);
    ASSERT_EQ(api.get(api_path({"videojocs"}))->status, 200);
    ApiClient wrong(server, "altre", "contrasenya-equivocada");
    ASSERT_EQ(wrong.get(api_path({"test"}))->status, 401);

    std::string log;
    // The line is written after the answer has gone out; give the server a moment, a long one
    // on a loaded machine (the loop ends as soon as the line is there).
    for (int i = 0; i < 1000; ++i) {
        log = read_file(server.log_path());
        if (log.find(" 401 ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(log.find("POST /api/v1/videojocs/Joc%201/partides 201"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /api/v1/videojocs 200"), std::string::npos) << log;
    // A refused login's line names its address and the account it tried, for fail2ban.
    auto refused = log.find(" 127.0.0.1 GET /api/v1/test 401 ");
    ASSERT_NE(refused, std::string::npos) << log;
    std::string line = log.substr(refused, log.find('\n', refused) - refused);
    EXPECT_NE(line.find(" usuari=altre"), std::string::npos) << line;
    for (const std::string& secret :
         std::vector<std::string>{"secret", "contrasenya-equivocada", base64("jugador:secret"),
                                  base64("altre:contrasenya-equivocada"), "Authorization"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

}  // namespace
}  // namespace rovak::test
