#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/durable_file.h"
#include "base/hash.h"
#include "rk_api/rk_api.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/tls_certificate.h"
#include "videojoc/mod.h"

namespace rovak::test {
namespace {

// The client against a real server process: what one side writes the other reads.
class RkAPIServerTest : public testing::Test {
protected:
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

    // Every byte value once, in the order given.
    static std::string every_byte(bool descending = false) {
        std::string out;
        for (int b = 0; b < 256; ++b) out += static_cast<char>(descending ? 255 - b : b);
        return out;
    }
};

// Lists the game "Joc" kept in `folder`: `listed` saves, each with the hash of its file there.
// Then brings `partida` back: exactly `bytes`, with the hash of its file.
void expect_listed_and_brought_back(RkAPI& api, const std::string& folder, std::size_t listed,
                                    const PartidaGuardada& partida, const std::string& bytes) {
    Videojoc joc;
    joc.nom = "Joc";
    joc.path = folder;
    auto llista = api.get_partides_guardades(joc);
    ASSERT_TRUE(llista.ok()) << llista.error().message;
    ASSERT_EQ(llista->size(), listed);
    for (const PartidaGuardada& remota : *llista)
        EXPECT_EQ(remota.hash, PartidaGuardada::hash_file(remota.path)) << remota.nom;

    auto baixada = api.get_partida_guardada_amb_hash(partida);
    ASSERT_TRUE(baixada.ok()) << baixada.error().message;
    EXPECT_EQ(baixada->contingut, Contingut(bytes.begin(), bytes.end()));
    EXPECT_EQ(baixada->hash, PartidaGuardada::hash_file(partida.path));
}

// A server whose quota an upload would pass: the user is told the account's space is full and
// what to do, and neither side loses anything.
TEST(RkAPIServerQuota, AnUploadPastTheAccountsQuotaSaysTheSpaceIsFull) {
    ServerProcess server = ServerProcess::start({{"jugador", "secret"}}, {"--quota", "8"});
    RkAPI api{server.url(), "jugador", "secret"};
    TempDir dir;
    auto save = [&](const std::string& nom, std::string_view content) {
        write_file(dir / nom, content);
        PartidaGuardada p;
        p.videojoc = "Joc";
        p.nom = nom;
        p.path = (dir / nom).string();
        return p;
    };
    auto cabia = api.post_partida_guardada(save("petita.sav", "1234"));
    ASSERT_TRUE(cabia.ok()) << cabia.error().message;
    EXPECT_EQ(*cabia, std::nullopt);

    auto ple = api.post_partida_guardada(save("gran.sav", "0123456789"));
    ASSERT_TRUE(ple.ok()) << ple.error().message;
    ASSERT_TRUE(ple->has_value());
    EXPECT_NE((*ple)->find("l'espai del vostre compte al servidor és ple"), std::string::npos) << **ple;
    EXPECT_NE((*ple)->find("gran.sav"), std::string::npos) << **ple;
    EXPECT_EQ(read_file(dir / "gran.sav"), "0123456789");
    Videojoc joc;
    joc.nom = "Joc";
    joc.path = dir.str();
    auto partides = api.get_partides_guardades(joc);
    ASSERT_TRUE(partides.ok()) << partides.error().message;
    ASSERT_EQ(partides->size(), 1u);
    EXPECT_EQ((*partides)[0].nom, "petita.sav");
}

TEST_F(RkAPIServerTest, UploadListDownloadAndDelete) {
    const std::string joc_nom = "Joc à 1";
    const std::string binary = every_byte();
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

// Batches store each save on its own condition, and bring back what the one-save routes
// would: a refused condition, an empty save, and names with spaces and accents included.
TEST_F(RkAPIServerTest, BatchesStoreEachSaveOnItsOwnConditionAndBringBackTheSameBytes) {
    const std::string joc_nom = "Joc à lots";
    const std::string binary = every_byte();
    PartidaGuardada nova = save(joc_nom, "nova à.sav", binary);
    PartidaGuardada buida = save(joc_nom, "buida.sav", "");
    PartidaGuardada existent = save(joc_nom, "existent.sav", "primera");
    ASSERT_TRUE(api.post_partida_guardada(existent).ok());
    const std::string hash_primera = PartidaGuardada::hash_file(existent.path);
    write_file(dir / "existent.sav", "segona");
    PartidaGuardada refusada = save(joc_nom, "refusada.sav", "no hi ha de ser");

    const std::vector<PujadaLot> lot = {
        {&nova, Precondicio::absent()},
        {&buida, {}},
        {&existent, Precondicio::amb_hash(hash_primera)},
        // The server holds "primera", not this hash: refused, and nothing else with it.
        {&refusada, Precondicio::amb_hash(std::string(64, 'a'))},
    };
    EXPECT_EQ(api.post_partides_guardades(joc_nom, lot), (std::vector<bool>{true, true, true, false}));
    // A second time the save that had to be absent is there.
    EXPECT_EQ(api.post_partides_guardades(joc_nom, {{&nova, Precondicio::absent()}}),
              std::vector<bool>{false});

    Videojoc joc;
    joc.nom = joc_nom;
    joc.path = dir.str();
    auto llista = api.get_partides_guardades(joc);
    ASSERT_TRUE(llista.ok()) << llista.error().message;
    std::vector<std::string> noms;
    for (const PartidaGuardada& remota : *llista) {
        noms.push_back(remota.nom);
        EXPECT_EQ(remota.hash, PartidaGuardada::hash_file(remota.path)) << remota.nom;
    }
    EXPECT_EQ(noms, (std::vector<std::string>{"buida.sav", "existent.sav", "nova à.sav"}));

    // Asked in an order of the caller's, with a name the server does not have.
    auto continguts = api.get_continguts(joc_nom, {"nova à.sav", "cap.sav", "existent.sav", "buida.sav"});
    ASSERT_EQ(continguts.size(), 3u);
    EXPECT_EQ(continguts[0],
              (PartidaGuardadaContingutAPI{"nova à.sav", Contingut(binary.begin(), binary.end())}));
    EXPECT_EQ(continguts[1].nom, "existent.sav");
    EXPECT_EQ(std::string(continguts[1].contingut.begin(), continguts[1].contingut.end()), "segona");
    EXPECT_EQ(continguts[2], (PartidaGuardadaContingutAPI{"buida.sav", {}}));
}

// Once the server has said it takes them, saves travel as their bytes alone, both ways, with
// the same outcomes as the JSON record: byte-exact contents, the listed hash, and a write
// refused when the save is no longer what the client expected.
TEST_F(RkAPIServerTest, SavesTravelAsTheirBytesOnceTheServerSaysItTakesThem) {
    std::string lines;
    api.registre.linia = [&lines](std::string_view line) { (lines += line) += '\n'; };
    ASSERT_TRUE(api.probar_connexio());
    const std::string binary = every_byte(true);
    PartidaGuardada partida = save("Joc", "bytes à.sav", binary);
    PartidaGuardada buida = save("Joc", "buida.sav", "");
    for (const PartidaGuardada* p : {&partida, &buida}) {
        auto pujada = api.post_partida_guardada(*p, Precondicio::absent());
        ASSERT_TRUE(pujada.ok()) << pujada.error().message;
        EXPECT_EQ(*pujada, std::nullopt) << **pujada;
    }
    EXPECT_NE(lines.find("REQUEST PUT " + server.url() +
                         "/api/v1/videojocs/Joc/partides/bytes%20%C3%A0.sav/contingut"),
              std::string::npos)
        << lines;
    // Created already: a second creation is refused, and so is a write expecting another version.
    auto again = api.post_partida_guardada(partida, Precondicio::absent());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, ErrorKind::PreconditionFailed);
    auto stale = api.post_partida_guardada(partida, Precondicio::amb_hash(std::string(64, '0')));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().kind, ErrorKind::PreconditionFailed);

    // Bytes that are not those of the hash the run decided on (the game wrote the save since)
    // are refused, nothing is stored, and the run is told the file changed while it was sent,
    // which it leaves for the next run rather than failing.
    PartidaGuardada canviada = save("Joc", "canviada.sav", "el que hi ha ara");
    canviada.hash = sha256_hex(std::string_view("el que s'havia decidit"));
    auto refusada = api.post_partida_guardada(canviada, Precondicio::absent());
    ASSERT_FALSE(refusada.ok());
    EXPECT_EQ(refusada.error().kind, ErrorKind::ChangedWhileRead) << refusada.error().message;
    std::filesystem::remove(dir / "canviada.sav");

    expect_listed_and_brought_back(api, dir.str(), 2, partida, binary);
    auto baixada_buida = api.get_partida_guardada(buida);
    ASSERT_TRUE(baixada_buida.ok()) << baixada_buida.error().message;
    EXPECT_TRUE(baixada_buida->empty());
    PartidaGuardada absent = partida;
    absent.nom = "cap.sav";
    EXPECT_FALSE(api.get_partida_guardada(absent).ok());
}

// Until an answer of the server says it speaks batches, none is sent: nothing is stored or
// brought, and the one-save requests carry everything, as they do to any peer of the protocol.
TEST(RkAPIWithoutBatches, NoBatchGoesToAServerThatHasNotSaidItTakesThem) {
    ServerProcess server = ServerProcess::start();
    TempDir dir;
    write_file(dir / "a.sav", "a");
    PartidaGuardada partida;
    partida.videojoc = "Joc";
    partida.nom = "a.sav";
    partida.path = (dir / "a.sav").string();
    RkAPI api{server.url(), "jugador", "secret"};
    EXPECT_EQ(api.post_partides_guardades("Joc", {{&partida, {}}}), std::vector<bool>{false});
    EXPECT_TRUE(api.get_continguts("Joc", {"a.sav"}).empty());
    RkAPI real{server.url(), "jugador", "secret"};
    Videojoc joc;
    joc.nom = "Joc";
    joc.path = dir.str();
    auto llista = real.get_partides_guardades(joc);
    ASSERT_TRUE(llista.ok()) << llista.error().message;
    EXPECT_TRUE(llista->empty());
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
    write_self_signed_certificate(cert, key);
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--tls-cert", cert, "--tls-key", key});
    const std::string port = std::to_string(server.port());

    struct Case {
        const char* label;
        std::string url;
        std::string ca_file;
        bool reached;
        // What the explanation of the failure tells the user to look at.
        const char* explains;
    };
    const std::vector<Case> cases = {
        {"trusted authority, matching name", "https://localhost:" + port, cert, true, ""},
        {"the system's authorities only", "https://localhost:" + port, "", false, "ca_file"},
        {"a name the certificate does not carry", "https://127.0.0.1:" + port, cert, false,
         "no és per al nom d'aquesta url"},
        {"plain HTTP to an HTTPS server", "http://localhost:" + port, cert, false, "https://"},
        {"an authorities file that is not there", "https://localhost:" + port, (dir / "cap.pem").string(),
         false, "ca_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RkAPI api(c.url, "jugador", "secret", std::chrono::seconds(10), c.ca_file);
        auto jocs = api.get_videojocs();
        EXPECT_EQ(jocs.ok(), c.reached);
        if (!jocs.ok()) {
            EXPECT_TRUE(jocs.error().message.starts_with("Error en la petició: ")) << jocs.error().message;
            EXPECT_NE(jocs.error().explicacio.find(c.url), std::string::npos) << jocs.error().explicacio;
            EXPECT_NE(jocs.error().explicacio.find(c.explains), std::string::npos) << jocs.error().explicacio;
        }
    }
    // The refused handshakes left the server serving.
    RkAPI api("https://localhost:" + port, "jugador", "secret", std::chrono::seconds(10), cert);
    EXPECT_TRUE(api.probar_connexio());
}

// The bytes the server's log line says one request of `method` to a path ending in `tail`
// carried: `in` for its body, `out` for its answer's. The line is written just after the answer
// is sent, so it is waited for.
std::size_t logged_bytes(const ServerProcess& server, const std::string& method, const std::string& tail,
                         const std::string& which) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::istringstream log(read_file(server.log_path()));
        for (std::string line; std::getline(log, line);) {
            if (line.find(" " + method + " ") == std::string::npos ||
                line.find(tail + " ") == std::string::npos)
                continue;
            const std::size_t at = line.find(" " + which + "=");
            if (at != std::string::npos) return std::stoull(line.substr(at + which.size() + 2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("no log line for " + method + " " + tail);
}

// With a server that speaks zstd a compressible save crosses the link compressed both ways,
// and with one started without it, plain, exactly as to any peer of the protocol; either way
// the server stores, lists and sends back the save's own bytes under their own hash. A server
// at this machine's own address is spoken to plain unless the client is told otherwise.
TEST(RkAPIServerZstd, CompressesBothWaysOnlyWithAServerThatSpeaksItAcrossALink) {
    std::string save_text;
    for (int i = 0; save_text.size() < 400'000; ++i)
        save_text += "{\"x\":" + std::to_string(i % 1000) + ",\"estat\":\"viu\"}\n";
    struct Case {
        bool server_zstd;
        bool zstd_en_local;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        const bool zstd = c.server_zstd && c.zstd_en_local;
        SCOPED_TRACE(std::string(c.server_zstd ? "zstd" : "--no-zstd") +
                     (c.zstd_en_local ? ", compressed on loopback too" : ", loopback left plain"));
        ServerProcess server = ServerProcess::start(
            {{"jugador", "secret"}},
            c.server_zstd ? std::vector<std::string>{} : std::vector<std::string>{"--no-zstd"});
        RkAPI api{server.url(), "jugador", "secret"};
        api.zstd_en_local = c.zstd_en_local;
        TempDir dir;
        write_file(dir / "gran.sav", save_text);
        write_file(dir / "petita.sav", save_text.substr(0, 20'000));
        PartidaGuardada gran{
            .videojoc = "Joc", .nom = "gran.sav", .path = (dir / "gran.sav").string(), .hash = {}};
        PartidaGuardada petita{
            .videojoc = "Joc", .nom = "petita.sav", .path = (dir / "petita.sav").string(), .hash = {}};
        ASSERT_TRUE(api.probar_connexio());

        auto pujada = api.post_partida_guardada(gran);
        ASSERT_TRUE(pujada.ok()) << pujada.error().message;
        EXPECT_EQ(*pujada, std::nullopt);
        EXPECT_EQ(api.post_partides_guardades("Joc", {{&petita, {}}}), std::vector<bool>{true});
        const std::size_t put_in = logged_bytes(server, "PUT", "/gran.sav/contingut", "in");
        const std::size_t lot_in = logged_bytes(server, "POST", "/Joc/lot", "in");
        if (zstd) {
            EXPECT_LT(put_in, save_text.size() / 4);
            EXPECT_LT(lot_in, 20'000u / 2);
        } else {
            EXPECT_EQ(put_in, save_text.size());
            EXPECT_GT(lot_in, 20'000u);
        }

        expect_listed_and_brought_back(api, dir.str(), 2, gran, save_text);
        const std::size_t get_out = logged_bytes(server, "GET", "/gran.sav/contingut", "out");
        if (zstd)
            EXPECT_LT(get_out, save_text.size() / 4);
        else
            EXPECT_EQ(get_out, save_text.size());
        auto continguts = api.get_continguts("Joc", {"petita.sav"});
        ASSERT_EQ(continguts.size(), 1u);
        EXPECT_EQ(continguts[0].contingut, Contingut(save_text.begin(), save_text.begin() + 20'000));
    }
}

// A game of its own folder synchronised through the real HTTP client, with saves over
// `mida_en_flux` bytes going from and into their files.
struct JocSincronitzat {
    TempDir dir;
    Videojoc joc;
    explicit JocSincronitzat(const std::string& nom = "Joc") {
        std::filesystem::create_directory(folder());
        joc = Videojoc::new_(folder().string()).value();
        joc.nom = nom;
    }
    std::filesystem::path folder() const { return dir / "Partides"; }
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder()))
            out[entry.path().filename().string()] = read_file(entry.path());
        return out;
    }
};

// Text that zstd shrinks, so that the server sends it compressed and the client decompresses it
// on its way into the file; `seed` makes each one different.
std::string large_save(std::size_t size, char seed) {
    std::string out;
    out.reserve(size + 64);
    for (std::size_t line = 0; out.size() < size; ++line)
        out += "partida " + std::string(1, seed) + " línia " + std::to_string(line * 7919 % 100'003) + "\n";
    out.resize(size);
    return out;
}

// Saves over the threshold go up from their file and come down into a file beside the save, byte
// for byte, and so do both versions of one changed on both machines (the backup included), with no
// temporary file left in either folder.
TEST(RkAPIServerLargeSaves, GoUpAndComeDownIntactThroughTheirFiles) {
    ServerProcess server = ServerProcess::start();
    RkAPI api(server.url(), "jugador", "secret");
    api.mida_en_flux = 64 << 10;
    api.zstd_en_local = true;
    std::string lines;
    api.registre.linia = [&lines](std::string_view line) { (lines += line) += '\n'; };
    JocSincronitzat a, b;
    const std::string gran = large_save(2 << 20, 'a');
    write_file(a.folder() / "gran.sav", gran);
    write_file(a.folder() / "petita.sav", "petita");
    auto primera = a.joc.sync(api, false);
    ASSERT_TRUE(primera.ok()) << primera.error().message;
    EXPECT_NE(lines.find("REQUEST PUT " + server.url() + "/api/v1/videojocs/Joc/partides/gran.sav/contingut"),
              std::string::npos)
        << lines;
    // Compressed as it was read.
    EXPECT_LT(logged_bytes(server, "PUT", "/gran.sav/contingut", "in"), gran.size() / 2);
    auto baixada = b.joc.sync(api, false);
    ASSERT_TRUE(baixada.ok()) << baixada.error().message;
    EXPECT_EQ(b.files(), a.files());

    // Changed on both machines since: both versions end up on both sides.
    const std::string de_a = large_save((2 << 20) + 5, 'b');
    const std::string de_b = large_save((2 << 20) - 5, 'c');
    write_file(a.folder() / "gran.sav", de_a);
    write_file(b.folder() / "gran.sav", de_b);
    ASSERT_TRUE(a.joc.sync(api, false).ok());
    auto conflicte = b.joc.sync(api, false);
    ASSERT_TRUE(conflicte.ok()) << conflicte.error().message;
    ASSERT_TRUE(a.joc.sync(api, false).ok());
    for (const JocSincronitzat* joc : {&a, &b}) {
        std::multiset<std::string> continguts;
        for (const auto& [nom, contingut] : joc->files()) {
            EXPECT_FALSE(is_temp_file_name(nom)) << nom;
            continguts.insert(contingut);
        }
        EXPECT_EQ(continguts, (std::multiset<std::string>{"petita", de_a, de_b}));
    }
    EXPECT_EQ(a.files(), b.files());
}

// A save the game writes while it is being sent is not stored: the transfer stops before its last
// byte, the run says the game is writing it and goes on, and the next run sends what it holds then.
TEST(RkAPIServerLargeSaves, OneThatChangesWhileItIsSentIsNotStoredAndGoesUpTheNextRun) {
    ServerProcess server = ServerProcess::start();
    RkAPI api(server.url(), "jugador", "secret");
    api.mida_en_flux = 64 << 10;
    JocSincronitzat a;
    const std::filesystem::path path = a.folder() / "gran.sav";
    // Bytes that do not shrink, so that they go as they are: the save of the other test goes compressed.
    std::string original(16 << 20, '\0');
    std::mt19937_64 random(7);
    for (char& c : original) c = static_cast<char>(random());
    write_file(path, original);
    write_file(a.folder() / "petita.sav", "petita");
    // The game writes the save's end while its first bytes are on their way.
    bool escrit = false;
    api.set_transfer_progress([&](std::uint64_t fets, std::uint64_t total) {
        if (escrit || fets == 0 || total != original.size()) return;
        escrit = true;
        FILE* file = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, -4, SEEK_END);
        std::fputs("nou!", file);
        std::fclose(file);
    });
    auto primera = a.joc.sync(api, false);
    ASSERT_TRUE(primera.ok()) << primera.error().message;
    ASSERT_TRUE(escrit);
    EXPECT_NE(primera->find("El joc l'està escrivint"), std::string::npos) << *primera;
    auto llista = api.get_partides_guardades(a.joc);
    ASSERT_TRUE(llista.ok()) << llista.error().message;
    ASSERT_EQ(llista->size(), 1u);
    EXPECT_EQ(llista->front().nom, "petita.sav");

    api.set_transfer_progress({});
    auto segona = a.joc.sync(api, false);
    ASSERT_TRUE(segona.ok()) << segona.error().message;
    llista = api.get_partides_guardades(a.joc);
    ASSERT_TRUE(llista.ok()) << llista.error().message;
    ASSERT_EQ(llista->size(), 2u);
    EXPECT_EQ(llista->front().nom, "gran.sav");
    EXPECT_EQ(llista->front().hash, PartidaGuardada::hash_file(path.string()));
    auto contingut = api.get_partida_guardada(llista->front());
    ASSERT_TRUE(contingut.ok()) << contingut.error().message;
    EXPECT_EQ(std::string(contingut->begin(), contingut->end()), read_file(path));
}

}  // namespace
}  // namespace rovak::test
