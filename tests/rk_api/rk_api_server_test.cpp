#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rk_api/rk_api.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "videojoc/mod.h"

namespace rovak::test {
namespace {

// The client against a real server process: what one side writes the other reads.
class RkAPIServerTest : public testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override { testing::internal::GetCapturedStdout(); }

    ServerProcess server = ServerProcess::start();
    RkAPI api{server.url(), "jugador", "secret"};
    TempDir dir;

    PartidaGuardada save(const std::string& joc, const std::string& nom, std::string_view content) {
        write_file(dir / nom, content);
        PartidaGuardada p;
        p.videojoc = joc;
        p.nom = nom;
        p.path = (dir / nom).string();
        return p;
    }
};

TEST_F(RkAPIServerTest, UploadListDownloadAndDelete) {
    const std::string joc_nom = "Joc à 1";
    std::string binary;
    for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
    PartidaGuardada partida = save(joc_nom, "partida à 1.sav", binary);
    PartidaGuardada buida = save(joc_nom, "buida.sav", "");

    ASSERT_TRUE(api.probar_connexio());
    for (const PartidaGuardada* p : {&partida, &buida}) {
        auto pujada = api.post_partida_guardada(*p);
        ASSERT_TRUE(pujada.ok()) << pujada.error().message;
        EXPECT_EQ(*pujada, std::nullopt) << **pujada;
    }

    auto jocs = api.get_videojocs();
    ASSERT_TRUE(jocs.ok()) << jocs.error().message;
    EXPECT_EQ(*jocs, std::vector<std::string>{joc_nom});

    Videojoc joc;
    joc.nom = joc_nom;
    joc.path = dir.str();
    auto llista = api.get_partides_guardades(joc);
    ASSERT_TRUE(llista.ok()) << llista.error().message;
    ASSERT_EQ(llista->size(), 2u);
    for (const PartidaGuardada& remota : *llista) {
        EXPECT_EQ(remota.videojoc, joc_nom);
        EXPECT_EQ(remota.path, dir.str() + "/" + remota.nom);
        // The server reports hashes in the form the client computes.
        EXPECT_EQ(remota.hash, PartidaGuardada::hash_file(remota.path)) << remota.nom;
    }

    auto baixada = api.get_partida_guardada(partida);
    ASSERT_TRUE(baixada.ok()) << baixada.error().message;
    EXPECT_EQ(*baixada, Contingut(binary.begin(), binary.end()));
    auto baixada_buida = api.get_partida_guardada(buida);
    ASSERT_TRUE(baixada_buida.ok()) << baixada_buida.error().message;
    EXPECT_TRUE(baixada_buida->empty());

    ASSERT_TRUE(api.delete_partida_guardada(partida).ok());
    llista = api.get_partides_guardades(joc);
    ASSERT_TRUE(llista.ok()) << llista.error().message;
    ASSERT_EQ(llista->size(), 1u);
    EXPECT_EQ((*llista)[0].nom, "buida.sav");

    ASSERT_TRUE(api.delete_videojoc(joc_nom).ok());
    jocs = api.get_videojocs();
    ASSERT_TRUE(jocs.ok()) << jocs.error().message;
    EXPECT_TRUE(jocs->empty());
}

TEST_F(RkAPIServerTest, UnknownGameListsNothingAndWrongPasswordIsRefused) {
    Videojoc joc;
    joc.nom = "Mai vist";
    joc.path = dir.str();
    auto llista = api.get_partides_guardades(joc);
    ASSERT_TRUE(llista.ok()) << llista.error().message;
    EXPECT_TRUE(llista->empty());

    RkAPI intrus(server.url(), "jugador", "dolenta");
    EXPECT_FALSE(intrus.probar_connexio());
    auto pujada = intrus.post_partida_guardada(save("Joc", "x.sav", "x"));
    ASSERT_TRUE(pujada.ok()) << pujada.error().message;
    ASSERT_TRUE(pujada->has_value());
    EXPECT_TRUE(pujada->value().starts_with("Error al sincronitzar 401 Unauthorized: ")) << pujada->value();
}

// HTTPS end to end, with a certificate made for this test: the client verifies the server's
// certificate and name, and trusts a private authority only when it is named.
TEST(RkAPIServerTls, VerifiesTheCertificateAndTrustsOnlyTheNamedAuthority) {
    TempDir dir;
    const std::string cert = (dir / "cert.pem").string();
    const std::string key = (dir / "key.pem").string();
    auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                     "-addext", "subjectAltName=DNS:localhost"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--tls-cert", cert, "--tls-key", key});
    const std::string port = std::to_string(server.port());

    testing::internal::CaptureStdout();
    struct Case {
        const char* label;
        std::string url;
        std::string ca_file;
        bool reached;
    };
    const std::vector<Case> cases = {
        {"trusted authority, matching name", "https://localhost:" + port, cert, true},
        {"the system's authorities only", "https://localhost:" + port, "", false},
        {"a name the certificate does not carry", "https://127.0.0.1:" + port, cert, false},
        {"plain HTTP to an HTTPS server", "http://localhost:" + port, cert, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RkAPI api(c.url, "jugador", "secret", std::chrono::seconds(10), c.ca_file);
        auto jocs = api.get_videojocs();
        EXPECT_EQ(jocs.ok(), c.reached);
        if (!jocs.ok())
            EXPECT_TRUE(jocs.error().message.starts_with("Error en la petició: ")) << jocs.error().message;
    }
    // The refused handshakes left the server serving.
    RkAPI api("https://localhost:" + port, "jugador", "secret", std::chrono::seconds(10), cert);
    EXPECT_TRUE(api.probar_connexio());
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace rovak::test
