#include <gtest/gtest.h>

#include "server_client.h"

namespace rovak::test {
namespace {

class ServerNames : public ::testing::Test {
protected:
    ServerProcess server = ServerProcess::start({{"jugador", "secret"}});
    ApiClient api{server, "jugador", "secret"};
};

TEST_F(ServerNames, AnyPlainFileNameTravelsPercentEncoded) {
    const std::vector<std::string> names = {"partida 1.sav",
                                            "à",
                                            "Ñandú còpia (2).sav",
                                            "日本語のセーブ",
                                            "😀.dat",
                                            "a+b=c&d;e",
                                            "100%",
                                            "-._~",
                                            "'quoted' \"name\"",
                                            "tab\there",
                                            std::string(255, 'x'),
                                            "..."};
    for (const auto& nom : names) {
        SCOPED_TRACE(nom);
        auto res = api.upload(nom, nom, "contingut de " + nom);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 201) << res->body;
        auto partides = api.partides(nom);
        ASSERT_EQ(partides.size(), 1u);
        EXPECT_EQ(partides[0].nom, nom);
        EXPECT_EQ(api.contingut(nom, nom), "contingut de " + nom);
        EXPECT_EQ(api.del(api_path({"videojocs", nom, "partides", nom}))->status, 204);
        EXPECT_EQ(api.del(api_path({"videojocs", nom}))->status, 204);
    }
    EXPECT_TRUE(api.videojocs().empty());
}

// A server told to keep plain file names only: a name with "/" is refused as any other bad name.
class PlainServerNames : public ::testing::Test {
protected:
    ServerProcess server = ServerProcess::start({{"jugador", "secret"}}, {"--no-subfolders"});
    ApiClient api{server, "jugador", "secret"};
};

TEST_F(PlainServerNames, NamesThatEscapeOrDoNotDecodeAreRefusedOnEveryRoute) {
    // Segments as they appear in the URL, already encoded (or deliberately broken).
    const std::vector<std::string> segments = {
        "",    ".",   "..",     "%2E",       "%2E%2E", "a%2Fb", "%2F", "a%00b",
        "%FF", "%C3", "%C0%AF", "%ED%A0%80", "%",      "%4",    "%G1", std::string(256, 'y')};
    ASSERT_EQ(api.upload("Joc", "bona.sav", "1")->status, 201);
    for (const auto& bad : segments) {
        SCOPED_TRACE(bad);
        const std::vector<std::pair<std::string, std::string>> requests = {
            {"GET", "/api/v1/videojocs/" + bad + "/partides"},
            {"POST", "/api/v1/videojocs/" + bad + "/partides"},
            {"DELETE", "/api/v1/videojocs/" + bad},
            {"GET", "/api/v1/videojocs/Joc/partides/" + bad + "/contingut"},
            {"DELETE", "/api/v1/videojocs/Joc/partides/" + bad},
            {"GET", "/api/v1/videojocs/" + bad + "/partides/bona.sav/contingut"},
            {"DELETE", "/api/v1/videojocs/" + bad + "/partides/bona.sav"},
        };
        for (const auto& [method, path] : requests) {
            SCOPED_TRACE(method + " " + path);
            httplib::Result res = method == "GET"    ? api.get(path)
                                  : method == "POST" ? api.post(path, upload_body("c.sav", "1"))
                                                     : api.del(path);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 400);
        }
    }
    EXPECT_EQ(api.videojocs(), std::vector<std::string>{"Joc"});
    EXPECT_EQ(api.partides("Joc").size(), 1u);
}

TEST_F(PlainServerNames, BadNamesInsideTheUploadBodyAreRefused) {
    // The "nom" member as it appears inside the JSON text.
    const std::vector<std::string> names = {
        "", ".", "..", "a/b", "/", "a\\u0000b", "\xff\xfe", "\xc3", "\\ud800", std::string(256, 'z')};
    for (const auto& nom : names) {
        SCOPED_TRACE(nom);
        auto res = api.post(api_path({"videojocs", "Joc", "partides"}),
                            "{\"nom\":\"" + nom + "\",\"contingut\":[1]}");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
    EXPECT_TRUE(api.videojocs().empty());
}

// With the subfolders extension a save's name may be a path inside the game's folder, sent in
// one segment with its "/" as %2F; nothing that could leave the folder is ever a name, in a route
// or in a body.
TEST_F(ServerNames, SaveNamesInSubfoldersAreKeptAndThoseThatWouldEscapeAreRefused) {
    for (const std::string nom : {"profile1/deep.sav", "a/b/c/d.sav", "perfil à/😀.sav"}) {
        SCOPED_TRACE(nom);
        ASSERT_EQ(api.upload("Joc", nom, "c " + nom)->status, 201);
        EXPECT_EQ(api.contingut("Joc", nom), "c " + nom);
        ASSERT_EQ(api.put(contingut_path("Joc", nom), "bytes", "application/octet-stream")->status, 200);
        EXPECT_EQ(api.contingut("Joc", nom), "bytes");
        EXPECT_EQ(api.get(api_path({"videojocs", "Joc", "partides", nom, "versions"}))->status, 200);
    }
    EXPECT_EQ(api.partides("Joc").size(), 3u);
    EXPECT_EQ(api.del(api_path({"videojocs", "Joc", "partides", "a/b/c/d.sav"}))->status, 204);

    // Names as the client would mean them, and as they appear inside the JSON text of a body;
    // in a route each goes percent-encoded whole into one segment.
    struct Nom {
        std::string nom;
        std::string json;
    };
    const std::string llarg = std::string(2100, 'a') + "/" + std::string(2100, 'b');
    const std::vector<Nom> escaping = {{"../x", "../x"},
                                       {"/abs", "/abs"},
                                       {"a//b", "a//b"},
                                       {"a/", "a/"},
                                       {"a/./b", "a/./b"},
                                       {"a/../b", "a/../b"},
                                       {"..", ".."},
                                       {"\xff/x", "\xff/x"},
                                       {std::string("a/\0b", 4), "a/\\u0000b"},
                                       {"a/" + std::string(256, 'y'), "a/" + std::string(256, 'y')},
                                       {llarg, llarg}};
    for (const Nom& c : escaping) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(api.get(contingut_path("Joc", c.nom))->status, 400);
        EXPECT_EQ(api.del(api_path({"videojocs", "Joc", "partides", c.nom}))->status, 400);
        EXPECT_EQ(api.put(contingut_path("Joc", c.nom), "x", "application/octet-stream")->status, 400);
        const std::string body = "{\"nom\":\"" + c.json + "\",\"contingut\":[1]}";
        EXPECT_EQ(api.post(api_path({"videojocs", "Joc", "partides"}), body)->status, 400);
        auto lot = api.post(api_path({"videojocs", "Joc", "lot"}), "- " + body + "\n");
        ASSERT_TRUE(lot);
        EXPECT_EQ(lot->status, 200);
        EXPECT_NE(lot->body.find("400"), std::string::npos) << lot->body;
    }
    EXPECT_EQ(api.partides("Joc").size(), 2u);
}

TEST_F(ServerNames, AnEncodedSlashNeverReachesAnotherRoute) {
    ASSERT_EQ(api.upload("x", "y", "keep")->status, 201);
    // Decoded before routing, this would read as DELETE /videojocs/x/partides/y.
    auto res = api.del("/api/v1/videojocs/x%2Fpartides%2Fy");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(api.contingut("x", "y"), "keep");
}

}  // namespace
}  // namespace rovak::test
