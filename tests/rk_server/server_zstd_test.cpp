#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/lot_codec.h"
#include "protocol/zstd_codec.h"
#include "server_client.h"

namespace rovak::test {
namespace {

const httplib::Headers ZSTD_BODY = {{"Content-Encoding", "zstd"}};

std::string text_save(std::size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i)
        out += "posicio=" + std::to_string(i % 113) + ";vida=" + std::to_string(i * 31 % 1009) + "\n";
    out.resize(size);
    return out;
}

std::string random_save(std::size_t size) {
    std::mt19937 rng(11);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

std::string compressed(std::string_view body) {
    std::optional<std::string> frame = codec::compress_if_smaller(body);
    if (!frame) throw std::runtime_error("the test's body does not compress");
    return *frame;
}

std::string lot_line(std::string_view nom, std::string_view contingut) {
    std::string body;
    codec::encode_linia_lot(codec::LiniaLot::Condicio::Cap, "", nom, bytes(contingut), body);
    return body;
}

std::string hash_of(std::string_view text) {
    return sha256_hex(bytes(text));
}

// The three routes that take a save's content, each given a compressed body.
struct Route {
    const char* name;
    std::function<httplib::Result(ApiClient&, std::string_view nom, const std::string& body)> send;
    // The body for the save `nom` holding `contingut`, before compression.
    std::function<std::string(std::string_view nom, std::string_view contingut)> body;
};

const std::vector<Route>& routes() {
    static const std::vector<Route> all = {
        {"bytes",
         [](ApiClient& api, std::string_view nom, const std::string& body) {
             return api.http().Put(contingut_path("Joc", nom), ZSTD_BODY, body, "application/octet-stream");
         },
         [](std::string_view, std::string_view contingut) { return std::string(contingut); }},
        {"JSON record",
         [](ApiClient& api, std::string_view, const std::string& body) {
             return api.http().Post(api_path({"videojocs", "Joc", "partides"}), ZSTD_BODY, body,
                                    "application/json");
         },
         [](std::string_view nom, std::string_view contingut) { return upload_body(nom, contingut); }},
        {"batch",
         [](ApiClient& api, std::string_view, const std::string& body) {
             return api.http().Post(api_path({"videojocs", "Joc", "lot"}), ZSTD_BODY, body,
                                    "application/x-ndjson");
         },
         [](std::string_view nom, std::string_view contingut) { return lot_line(nom, contingut); }},
    };
    return all;
}

// A compressing server stores the bytes themselves under their own hash, whichever route
// brought them compressed, and compresses an answer only for a client that asked, and only
// when that shrinks it.
TEST(ServerZstd, CompressedUploadsStoreTheBytesAndAnswersCompressOnlyWhenAskedAndWorthIt) {
    ServerProcess server = ServerProcess::start();
    ApiClient api(server, "jugador", "secret");
    const std::string save = text_save(300'000);
    for (const Route& route : routes()) {
        const std::string nom = std::string(route.name) + ".sav";
        auto res = route.send(api, nom, compressed(route.body(nom, save)));
        ASSERT_TRUE(res) << route.name;
        EXPECT_TRUE(res->status == 200 || res->status == 201) << route.name << ": " << res->body;
        EXPECT_NE(res->get_header_value(EXTENSIONS_HEADER).find("zstd"), std::string::npos);
    }
    const std::vector<PartidaGuardadaAPI> listed = api.partides("Joc");
    ASSERT_EQ(listed.size(), routes().size());
    for (const PartidaGuardadaAPI& partida : listed) EXPECT_EQ(partida.hash, hash_of(save)) << partida.nom;

    const std::string soroll = random_save(300'000);
    ASSERT_EQ(api.http().Put(contingut_path("Joc", "soroll.sav"), soroll, "application/octet-stream")->status,
              201);
    auto download = [&](std::string_view nom, bool accept_zstd) {
        httplib::Headers headers = {{"Accept", "application/octet-stream"}};
        if (accept_zstd) headers.emplace("Accept-Encoding", "zstd");
        auto res = api.http().Get(contingut_path("Joc", nom), headers);
        if (!res || res->status != 200) throw std::runtime_error("download failed");
        return std::make_pair(res->get_header_value("Content-Encoding"), res->body);
    };
    auto [plain_coding, plain] = download("bytes.sav", false);
    EXPECT_EQ(plain_coding, "");
    EXPECT_EQ(plain, save);
    auto [coding, body] = download("bytes.sav", true);
    EXPECT_EQ(coding, "zstd");
    EXPECT_LT(body.size(), save.size() / 4);
    EXPECT_EQ(codec::decompress(body, save.size()).value(), save);
    auto [noise_coding, noise] = download("soroll.sav", true);
    EXPECT_EQ(noise_coding, "");
    EXPECT_EQ(noise, soroll);

    // A batch's answer, held whole, compresses as a whole.
    auto batch = api.http().Post(api_path({"videojocs", "Joc", "continguts"}), {{"Accept-Encoding", "zstd"}},
                                 "[\"bytes.sav\",\"batch.sav\"]", "application/json");
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->status, 200);
    EXPECT_EQ(batch->get_header_value("Content-Encoding"), "zstd");
    auto continguts = codec::decode_continguts(codec::decompress(batch->body, 64 << 20).value());
    ASSERT_TRUE(continguts.ok());
    ASSERT_EQ(continguts->size(), 2u);
    EXPECT_EQ((*continguts)[1].contingut, bytes(save));
}

// A compressed body that does not decompress whole is refused as a bad body on every route,
// and no save is stored from it; the connection stays usable.
TEST(ServerZstd, CorruptCompressedBodiesAreRefusedAndStoreNothing) {
    ServerProcess server = ServerProcess::start();
    ApiClient api(server, "jugador", "secret");
    for (const Route& route : routes()) {
        const std::string good = compressed(route.body("dolenta.sav", text_save(50'000)));
        std::string flipped = good;
        flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x21);
        for (const std::string& body :
             {good.substr(0, good.size() - 5), flipped, std::string("no és zstd")}) {
            auto res = route.send(api, "dolenta.sav", body);
            ASSERT_TRUE(res) << route.name;
            // A batch answers per line; a body that is not one refuses the request itself.
            EXPECT_EQ(res->status, 400) << route.name << ": " << res->body;
            EXPECT_NE(res->body.find("zstd"), std::string::npos) << route.name << ": " << res->body;
        }
    }
    auto videojocs = api.get(api_path({"videojocs", "Joc", "partides"}));
    ASSERT_TRUE(videojocs);
    EXPECT_EQ(videojocs->body, "[]");
}

// A few kilobytes that would decompress to sixteen times the body limit are refused as an upload
// over the limit is, on every route, before the excess is ever made; the server goes on serving.
TEST(ServerZstd, ABombIsRefusedAsAnOversizedUpload) {
    ServerProcess server = ServerProcess::start({{"jugador", "secret"}}, {"--max-body", "1000000"});
    ApiClient api(server, "jugador", "secret");
    auto oversized = api.http().Put(contingut_path("Joc", "gran.sav"), std::string(1'000'001, 'x'),
                                    "application/octet-stream");
    ASSERT_TRUE(oversized);
    ASSERT_EQ(oversized->status, 413);
    const std::string zeros(16'000'000, '0');
    for (const Route& route : routes()) {
        const std::string bomb = compressed(route.body("bomba.sav", zeros));
        ASSERT_LT(bomb.size(), 100'000u) << route.name;
        auto res = route.send(api, "bomba.sav", bomb);
        ASSERT_TRUE(res) << route.name;
        EXPECT_EQ(res->status, 413) << route.name;
        EXPECT_EQ(res->body, oversized->body) << route.name;
    }
    auto fits = api.http().Put(contingut_path("Joc", "petita.sav"), ZSTD_BODY, compressed(text_save(500'000)),
                               "application/octet-stream");
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 201);
    const std::vector<PartidaGuardadaAPI> listed = api.partides("Joc");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].hash, hash_of(text_save(500'000)));
}

// A server told not to compress does not name zstd, refuses a compressed body rather than
// storing it as if it were the save, and answers plain whatever the client accepts.
TEST(ServerZstd, WithoutZstdTheServerNeitherNamesNorTakesIt) {
    ServerProcess server = ServerProcess::start({{"jugador", "secret"}}, {"--no-zstd"});
    ApiClient api(server, "jugador", "secret");
    const std::string save = text_save(100'000);
    auto refused = api.http().Put(contingut_path("Joc", "a.sav"), ZSTD_BODY, compressed(save),
                                  "application/octet-stream");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 415);
    EXPECT_EQ(refused->get_header_value(EXTENSIONS_HEADER), "lots, octets, subcarpetes");
    EXPECT_EQ(api.get(api_path({"videojocs", "Joc", "partides"}))->body, "[]");

    ASSERT_EQ(api.http().Put(contingut_path("Joc", "a.sav"), save, "application/octet-stream")->status, 201);
    auto res = api.http().Get(contingut_path("Joc", "a.sav"),
                              {{"Accept", "application/octet-stream"}, {"Accept-Encoding", "zstd"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(res->body, save);
}

}  // namespace
}  // namespace rovak::test
