#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <functional>

#include "server_client.h"

namespace rovak::test {
namespace {

using ::testing::ElementsAre;

class ServerProtocol : public ::testing::Test {
protected:
    ServerProcess server = ServerProcess::start({{"jugador", "secret"}});
    ApiClient api{server, "jugador", "secret"};
};

TEST_F(ServerProtocol, UploadListDownloadReplaceAndDelete) {
    EXPECT_TRUE(api.videojocs().empty());

    // The game does not exist until its first upload creates it.
    auto first = api.upload("Joc 1", "partida 1.sav", "abc");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 201);
    ASSERT_EQ(api.upload("Joc 1", "a.sav", "")->status, 201);
    EXPECT_EQ(api.videojocs(), std::vector<std::string>{"Joc 1"});

    // Listed by name, with the hash the server computed of what it received.
    EXPECT_THAT(
        api.partides("Joc 1"),
        ElementsAre(
            PartidaGuardadaAPI{"a.sav", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            PartidaGuardadaAPI{"partida 1.sav",
                               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
    EXPECT_EQ(api.contingut("Joc 1", "partida 1.sav"), "abc");
    EXPECT_EQ(api.contingut("Joc 1", "a.sav"), "");

    // A second upload under the same name replaces content and hash.
    std::string binary("\x00\xff\x10 binari\n", 10);
    auto replaced = api.upload("Joc 1", "partida 1.sav", binary);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->status, 200);
    EXPECT_EQ(api.partides("Joc 1")[1].hash, sha256_hex(binary));
    EXPECT_EQ(api.contingut("Joc 1", "partida 1.sav"), binary);

    EXPECT_EQ(api.del(api_path({"videojocs", "Joc 1", "partides", "partida 1.sav"}))->status, 204);
    EXPECT_THAT(api.partides("Joc 1"), ElementsAre(PartidaGuardadaAPI{"a.sav", sha256_hex("")}));
    EXPECT_EQ(api.contingut("Joc 1", "partida 1.sav"), "<404>");
    EXPECT_EQ(api.del(api_path({"videojocs", "Joc 1", "partides", "partida 1.sav"}))->status, 404);

    // Deleting the game takes its saves with it.
    EXPECT_EQ(api.del(api_path({"videojocs", "Joc 1"}))->status, 204);
    EXPECT_TRUE(api.videojocs().empty());
    EXPECT_TRUE(api.partides("Joc 1").empty());
    EXPECT_EQ(api.contingut("Joc 1", "a.sav"), "<404>");
    EXPECT_EQ(api.del(api_path({"videojocs", "Joc 1"}))->status, 404);
}

TEST_F(ServerProtocol, WritesCarryingPreconditionsAreRefusedWith412WhenTheSaveMovedOn) {
    const std::string partides = api_path({"videojocs", "Joc", "partides"});
    const std::string save = api_path({"videojocs", "Joc", "partides", "s.sav"});
    auto post = [&](const std::string& contingut, const httplib::Headers& headers) {
        auto res = api.http().Post(partides, headers, upload_body("s.sav", contingut), "application/json");
        return res ? res->status : -1;
    };
    auto del = [&](const httplib::Headers& headers) {
        auto res = api.http().Delete(save, headers);
        return res ? res->status : -1;
    };
    const std::string v1 = "\"" + sha256_hex("v1") + "\"";
    const std::string v2 = "\"" + sha256_hex("v2") + "\"";

    struct Step {
        std::string what;
        std::function<int()> send;
        int status;
        std::string holds;  // the server's content afterwards
    };
    const std::vector<Step> steps = {
        {"create if absent",
         [&] {
             return post("v1", {{"If-None-Match", "*"}});
         },
         201, "v1"},
        {"create again",
         [&] {
             return post("other", {{"If-None-Match", "*"}});
         },
         412, "v1"},
        {"replace another version",
         [&] {
             return post("other", {{"If-Match", v2}});
         },
         412, "v1"},
        {"replace from a weak tag",
         [&] {
             return post("other", {{"If-Match", "W/" + v1}});
         },
         412, "v1"},
        {"replace from one of a list",
         [&] {
             return post("v2", {{"If-Match", "\"abc\", " + v1}});
         },
         200, "v2"},
        {"delete another version",
         [&] {
             return del({{"If-Match", v1}});
         },
         412, "v2"},
        {"delete unless it is v2",
         [&] {
             return del({{"If-None-Match", v2}});
         },
         412, "v2"},
        {"delete the version listed",
         [&] {
             return del({{"If-Match", v2}});
         },
         204, "<404>"},
        {"delete what is gone",
         [&] {
             return del({{"If-Match", v2}});
         },
         412, "<404>"},
        {"unconditional upload", [&] { return post("v3", {}); }, 201, "v3"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.send(), step.status);
        EXPECT_EQ(api.contingut("Joc", "s.sav"), step.holds);
    }
    EXPECT_EQ(api.contingut("Joc", "s.sav"), "v3");
    auto refused =
        api.http().Post(partides, {{"If-None-Match", "*"}}, upload_body("s.sav", "x"), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body, "La partida ha canviat al servidor.");
}

TEST_F(ServerProtocol, ListingsCarryTheStoreIdentityAndARevisionThatGrowsWithEveryChange) {
    auto state = [&](const std::string& path) {
        auto res = api.get(path);
        EXPECT_TRUE(res);
        return std::make_pair(res->get_header_value("X-Rovak-Store"),
                              std::stoll(res->get_header_value("X-Rovak-Revision")));
    };
    const std::string joc = api_path({"videojocs", "Joc", "partides"});
    const auto first = state(joc);
    EXPECT_EQ(first.first.size(), 32u);
    EXPECT_EQ(state(api_path({"videojocs"})), first);
    ASSERT_EQ(api.upload("Joc", "a.sav", "1")->status, 201);
    const auto second = state(joc);
    EXPECT_EQ(second.first, first.first);
    EXPECT_GT(second.second, first.second);
    ASSERT_EQ(api.del(api_path({"videojocs", "Joc", "partides", "a.sav"}))->status, 204);
    EXPECT_GT(state(api_path({"videojocs"})).second, second.second);
}

TEST_F(ServerProtocol, ListingsAreEmptyArraysAndOrderedByBytes) {
    auto unknown = api.get(api_path({"videojocs", "Mai vist", "partides"}));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 200);
    EXPECT_EQ(unknown->body, "[]");
    auto games = api.get(api_path({"videojocs"}));
    ASSERT_TRUE(games);
    EXPECT_EQ(games->body, "[]");

    for (const char* videojoc : {"b", "B", "à", "a", "Z"})
        ASSERT_EQ(api.upload(videojoc, "x", "1")->status, 201);
    EXPECT_EQ(api.videojocs(), (std::vector<std::string>{"B", "Z", "a", "b", "à"}));
    for (const char* nom : {"z.sav", "A.sav", "é.sav", "10.sav", "2.sav"})
        ASSERT_EQ(api.upload("a", nom, "1")->status, 201);
    std::vector<std::string> noms;
    for (const auto& partida : api.partides("a")) noms.push_back(partida.nom);
    EXPECT_EQ(noms, (std::vector<std::string>{"10.sav", "2.sav", "A.sav", "x", "z.sav", "é.sav"}));
}

TEST_F(ServerProtocol, LargeContentSurvivesTheRoundTrip) {
    std::string big(300'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 256);
    ASSERT_EQ(api.upload("Joc", "gran.sav", big)->status, 201);
    EXPECT_EQ(api.partides("Joc")[0].hash, sha256_hex(big));
    EXPECT_EQ(api.contingut("Joc", "gran.sav"), big);
}

TEST_F(ServerProtocol, MalformedBodiesAreRefusedAndStoreNothing) {
    const std::vector<std::string> bodies = {
        "",
        "{",
        "[]",
        "null",
        R"({"nom":"a.sav"})",
        R"({"contingut":[1]})",
        R"({"nom":1,"contingut":[1]})",
        R"({"nom":"a.sav","contingut":"YWJj"})",
        R"({"nom":"a.sav","contingut":[256]})",
        R"({"nom":"a.sav","contingut":[-1]})",
        R"({"nom":"a.sav","contingut":[1.5]})",
        R"({"nom":"a.sav","contingut":[1,]})",
        R"({"nom":"a.sav","nom":"b.sav","contingut":[1]})",
        R"({"nom":"a.sav","contingut":[1]} trailing)",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        auto res = api.post(api_path({"videojocs", "Joc", "partides"}), body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_FALSE(res->body.empty());
    }
    EXPECT_TRUE(api.videojocs().empty());
}

// "/" is the web page's unless --no-web (server_web_test.cpp covers both).
TEST_F(ServerProtocol, UnknownRoutesAndMethods) {
    for (const char* path :
         {"/api", "/api/v1", "/api/v2/test", "/api/v1/res", "/api/v1/videojocs/a/altres",
          "/api/v1/videojocs/a/partides/b/contingut/c", "/api/v1/videojocs/a/partides/b/altres"}) {
        SCOPED_TRACE(path);
        auto res = api.get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    auto wrong_method = api.post(api_path({"videojocs"}), "{}");
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->status, 405);
    EXPECT_EQ(api.get(api_path({"test"}))->status, 200);
}

// Sends `body` with chunked transfer encoding, which declares no length up front.
httplib::Result post_chunked(ApiClient& api, const std::string& path, const std::string& body) {
    return api.http().Post(
        path,
        [&body](std::size_t, httplib::DataSink& sink) {
            for (std::size_t at = 0; at < body.size(); at += 100)
                sink.write(body.data() + at, std::min<std::size_t>(100, body.size() - at));
            sink.done();
            return true;
        },
        "application/json");
}

TEST(ServerLimits, BodiesOverTheLimitAre413AndTheConnectionStaysUsable) {
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--max-body", "1000"});
    ApiClient api(server, "jugador", "secret");
    const std::string path = api_path({"videojocs", "Joc", "partides"});
    const std::string big = upload_body("gran.sav", std::string(600, 'x'));  // about 1.2 kB of JSON
    ASSERT_GT(big.size(), 1000u);

    auto declared = api.post(path, big);
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->status, 413);
    auto chunked = post_chunked(api, path, big);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413);
    // Credentials come first: a stranger learns nothing about the limit.
    ApiClient stranger(server, "jugador", "wrong");
    auto refused = stranger.post(path, big);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    auto fits = api.upload("Joc", "petita.sav", std::string(100, 'x'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 201);
    auto fits_chunked = post_chunked(api, path, upload_body("troços.sav", std::string(200, 'y')));
    ASSERT_TRUE(fits_chunked);
    EXPECT_EQ(fits_chunked->status, 201);
    EXPECT_EQ(api.contingut("Joc", "troços.sav"), std::string(200, 'y'));
    EXPECT_EQ(api.partides("Joc").size(), 2u);
}

TEST(ServerLifecycle, EndsCleanlyOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto server = ServerProcess::start();
        ApiClient api(server, "jugador", "secret");
        ASSERT_EQ(api.upload("Joc", "a.sav", "abc")->status, 201);
        server.child().signal(sig);
        EXPECT_EQ(server.child().wait(), 0);
        EXPECT_NE(read_file(server.log_path()).find("aturat"), std::string::npos);
    }
}

}  // namespace
}  // namespace rovak::test
