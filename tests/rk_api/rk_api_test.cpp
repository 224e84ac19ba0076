#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/url_text.h"
#include "protocol/json_codec.h"
#include "rk_api/rk_api.h"
#include "support/temp_dir.h"
#include "videojoc/mod.h"

namespace rovak::test {
namespace {

struct Recorded {
    std::string method;
    std::string target;
    std::string authorization;
    std::optional<std::string> content_type;
    std::string body;
    int remote_port = 0;
};

// An HTTP server on 127.0.0.1 that records every request and answers with
// whatever the test chooses.
class FakeServer {
public:
    using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeServer() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            Reply reply;
            {
                std::lock_guard lock(m_mutex);
                Recorded r{req.method,   req.target, req.get_header_value("Authorization"),
                           std::nullopt, req.body,   req.remote_port};
                if (req.has_header("Content-Type")) r.content_type = req.get_header_value("Content-Type");
                m_requests.push_back(std::move(r));
                reply = m_reply;
            }
            reply(req, res);
        };
        m_server.Get(".*", handler);
        m_server.Post(".*", handler);
        m_server.Delete(".*", handler);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) throw std::runtime_error("no s'ha pogut obrir el servidor de prova");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() only reaches a server that is already running.
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~FakeServer() {
        release();
        m_server.stop();
        m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    void reply_with(int status, std::string body) {
        set_reply([status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    void set_reply(Reply reply) {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(reply);
    }
    // Answers only once released (or after ten seconds).
    void hang() {
        set_reply([this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(m_mutex);
            m_released_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_released; });
            res.set_content("[]", "application/json");
        });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_released_cv.notify_all();
    }

    std::vector<Recorded> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released_cv;
    bool m_released = false;
    std::vector<Recorded> m_requests;
    Reply m_reply = [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    };
};

// The address of a server that has just stopped: nothing listens there.
std::string dead_url() {
    FakeServer stopped;
    return stopped.url();
}

// Base64 of "jugador:secret" and of "jugador:".
constexpr const char* AUTH = "Basic anVnYWRvcjpzZWNyZXQ=";
constexpr const char* AUTH_EMPTY_PASSWORD = "Basic anVnYWRvcjo=";

PartidaGuardada partida(std::string videojoc, std::string nom, std::string path = "") {
    PartidaGuardada p;
    p.videojoc = std::move(videojoc);
    p.nom = std::move(nom);
    p.path = std::move(path);
    return p;
}

// A log that keeps the client's lines, one per line, in `lines`.
Registre keeping_lines(std::string& lines) {
    auto keep = [&lines](std::string_view line) { (lines += line) += '\n'; };
    return {keep, keep};
}

class RkAPITest : public testing::Test {
protected:
    RkAPITest() { api.registre = keeping_lines(lines); }

    FakeServer server;
    RkAPI api{server.url(), "jugador", "secret", std::chrono::seconds(1)};
    std::string lines;  // what the client logged
};

// --- URLs --------------------------------------------------------------------

TEST(RequestUrl, EncodesEachSegment) {
    const std::string base = "http://h:1";
    EXPECT_EQ(request_url(base, "videojocs/Joc 1/partides"), base + "/api/v1/videojocs/Joc%201/partides");
    EXPECT_EQ(request_url(base, "videojocs/à/partides"), base + "/api/v1/videojocs/%C3%A0/partides");
    EXPECT_EQ(request_url(base, "videojocs//partides"), base + "/api/v1/videojocs//partides");
    EXPECT_EQ(request_url(base, "a-._~Zz09/%?#+:@!"), base + "/api/v1/a-._~Zz09/%25%3F%23%2B%3A%40%21");
    EXPECT_EQ(request_url(base + "/", "test"), base + "//api/v1/test");
}

// Which URLs name this machine (spoken to uncompressed) and which send the password readable
// to another one (warned about).
TEST(RequestUrl, ThisMachineAndPlainHttpToAnotherOne) {
    struct Case {
        std::string url;
        bool this_machine;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8000", true, false},
        {"http://127.9.9.9", true, false},
        {"HTTP://LOCALHOST:8000/", true, false},
        {"http://jo:secret@localhost:1/x", true, false},
        {"http://[::1]:8000", true, false},
        {"https://localhost:8443", true, false},
        {"https://example.test", false, false},
        {"http://example.test:8000", false, true},
        {"http://192.0.2.1", false, true},
        {"http://[2001:db8::1]:80", false, true},
        {"http://localhost.example.test", false, true},
        {"http://127.0.0.1.example.test", false, true},
        {"https://jo@127.0.0.1.example.test", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names_this_machine(c.url), c.this_machine) << c.url;
        EXPECT_EQ(is_plain_http_to_network(c.url), c.warned) << c.url;
    }
}

TEST(RequestUrl, TheWarningGoesToTheLogOnceAndWithoutThePassword) {
    // Nothing listens there (a documentation address): the warning comes before the request.
    std::string lines;
    for (int i = 0; i < 2; ++i) {
        RkAPI api("http://jugador:contrasenya-secreta@192.0.2.1:9", "jugador", "secret",
                  std::chrono::seconds(1));
        api.registre.avis = [&lines](std::string_view line) { (lines += line) += '\n'; };
        EXPECT_FALSE(api.probar_connexio());
    }
    EXPECT_EQ(lines,
              "Avís: el servidor http://192.0.2.1:9 és a una altra màquina per HTTP sense xifrar; la "
              "contrasenya viatja llegible a cada petició. Feu servir https://.\n");
}

TEST_F(RkAPITest, RequestLinesAndTargets) {
    Videojoc joc;
    joc.nom = "Joc 1";
    joc.path = "/jocs/Joc 1";
    ASSERT_TRUE(api.get_partides_guardades(joc).ok());
    server.reply_with(200, R"({"nom":"partida 1.sav","contingut":[1,2]})");
    auto contingut = api.get_partida_guardada(partida("Joc 1", "partida 1.sav"));
    ASSERT_TRUE(api.delete_partida_guardada(partida("à", "")).ok());
    ASSERT_TRUE(api.delete_videojoc("a/b").ok());
    const std::string out = lines;
    ASSERT_TRUE(contingut.ok()) << contingut.error().message;
    EXPECT_EQ(*contingut, (Contingut{1, 2}));

    const std::string u = server.url();
    EXPECT_EQ(out, "REQUEST GET " + u +
                       "/api/v1/videojocs/Joc%201/partides\n"
                       "REQUEST GET " +
                       u +
                       "/api/v1/videojocs/Joc%201/partides/partida%201.sav/contingut\n"
                       "REQUEST DELETE " +
                       u +
                       "/api/v1/videojocs/%C3%A0/partides/\n"
                       "REQUEST DELETE " +
                       u + "/api/v1/videojocs/a/b\n");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/videojocs/Joc%201/partides");
    EXPECT_EQ(requests[1].target, "/api/v1/videojocs/Joc%201/partides/partida%201.sav/contingut");
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].target, "/api/v1/videojocs/%C3%A0/partides/");
    EXPECT_EQ(requests[3].target, "/api/v1/videojocs/a/b");
}

TEST_F(RkAPITest, BaseUrlIsUsedAsWritten) {
    RkAPI slash(server.url() + "/", "jugador", "secret");
    slash.registre = keeping_lines(lines);
    EXPECT_TRUE(slash.probar_connexio());
    EXPECT_EQ(lines, "REQUEST GET " + server.url() + "//api/v1/test\n");
    EXPECT_EQ(server.requests().at(0).target, "//api/v1/test");
}

TEST_F(RkAPITest, GameNameThatIsNotUtf8IsRepaired) {
    Videojoc joc;
    joc.nom = "a\xFF";
    joc.path = "/jocs/a";
    ASSERT_TRUE(api.get_partides_guardades(joc).ok());
    EXPECT_EQ(server.requests().at(0).target, "/api/v1/videojocs/a%EF%BF%BD/partides");
}

// --- Headers and connections -------------------------------------------------

TEST_F(RkAPITest, EveryRequestAuthenticatesAndOnlyUploadsCarryJson) {
    TempDir dir;
    write_file(dir / "x.sav", "abc");
    EXPECT_TRUE(api.probar_connexio());
    ASSERT_TRUE(api.get_videojocs().ok());
    auto upload = api.post_partida_guardada(partida("Joc", "x.sav", (dir / "x.sav").string()));
    ASSERT_TRUE(api.delete_videojoc("Joc").ok());
    ASSERT_TRUE(upload.ok()) << upload.error().message;
    EXPECT_FALSE(upload->has_value());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const Recorded& r : requests) {
        EXPECT_EQ(r.authorization, AUTH) << r.method << " " << r.target;
        if (r.method == "POST") {
            EXPECT_EQ(r.content_type, "application/json");
            EXPECT_EQ(r.body, R"({"nom":"x.sav","contingut":[97,98,99]})");
            EXPECT_EQ(r.target, "/api/v1/videojocs/Joc/partides");
        } else {
            EXPECT_EQ(r.content_type, std::nullopt) << r.method << " " << r.target;
            EXPECT_EQ(r.body, "");
        }
    }
    // One kept-alive connection serves them all.
    std::set<int> ports;
    for (const Recorded& r : requests) ports.insert(r.remote_port);
    EXPECT_EQ(ports.size(), 1u);
}

TEST_F(RkAPITest, EmptyPasswordStillSendsTheSeparator) {
    RkAPI no_password(server.url(), "jugador", "");
    EXPECT_TRUE(no_password.probar_connexio());
    EXPECT_EQ(server.requests().at(0).authorization, AUTH_EMPTY_PASSWORD);
}

TEST_F(RkAPITest, PasswordIsNeverPrinted) {
    RkAPI down(dead_url(), "jugador", "contrasenya-secreta");
    down.registre = keeping_lines(lines);
    auto result = down.get_videojocs();
    EXPECT_FALSE(down.probar_connexio());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(lines.find("contrasenya-secreta"), std::string::npos);
    EXPECT_EQ(result.error().message.find("contrasenya-secreta"), std::string::npos);
}

TEST_F(RkAPITest, RequestLineLeavesTheUrlsUserInfoOut) {
    const std::string host = server.url().substr(std::string("http://").size());
    RkAPI with_credentials("http://jugador:contrasenya-secreta@" + host, "jugador", "secret");
    with_credentials.registre = keeping_lines(lines);
    EXPECT_TRUE(with_credentials.probar_connexio());
    RkAPI down("http://jugador:contrasenya-secreta@" + dead_url().substr(7), "jugador", "secret");
    down.registre = keeping_lines(lines);
    auto failed = down.get_videojocs();
    EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), "REQUEST GET " + server.url() + "/api/v1/test\n");
    EXPECT_EQ(lines.find("contrasenya-secreta"), std::string::npos) << lines;
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message.find("contrasenya-secreta"), std::string::npos);

    const std::pair<std::string, std::string> cases[] = {
        {"http://a:b@h:8000/api/v1/x", "http://h:8000/api/v1/x"},
        {"https://a:p@ss@h/x", "https://h/x"},  // the password itself holds an '@'
        {"http://a@h", "http://h"},
        {"http://h:8000/api/v1/videojocs/a@b", "http://h:8000/api/v1/videojocs/a@b"},
        {"http://h?q=a@b", "http://h?q=a@b"},
        {"h:8000", "h:8000"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(url_sense_credencials(url), shown) << url;
}

// --- Uploads -----------------------------------------------------------------

struct UploadCase {
    int status;
    std::string body;
    UserOutcome expected;
};

TEST_F(RkAPITest, UploadStatusDecidesTheOutcome) {
    TempDir dir;
    write_file(dir / "buit.sav", "");
    const UploadCase cases[] = {
        {200, "", std::nullopt},
        {201, "creat", std::nullopt},
        {204, "", std::nullopt},
        {299, "", std::nullopt},
        {300, "tria", "Error al sincronitzar 300 Multiple Choices: tria"},
        {404, "No existeix", "Error al sincronitzar 404 Not Found: No existeix"},
        {409, "", "Error al sincronitzar 409 Conflict: "},
        {500, "ha petat", "Error al sincronitzar 500 Internal Server Error: ha petat"},
        {599, "x", "Error al sincronitzar 599 <unknown status code>: x"},
    };
    for (const UploadCase& c : cases) {
        server.set_reply([&c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            if (!c.body.empty()) res.set_content(c.body, "text/plain");
        });
        auto result = api.post_partida_guardada(partida("Joc", "buit.sav", (dir / "buit.sav").string()));
        ASSERT_TRUE(result.ok()) << c.status << ": " << result.error().message;
        EXPECT_EQ(*result, c.expected) << c.status;
    }
    EXPECT_EQ(server.requests().at(0).body, R"({"nom":"buit.sav","contingut":[]})");
}

TEST_F(RkAPITest, UploadWithoutGameFailsBeforeAnythingHappens) {
    auto result = api.post_partida_guardada(partida("", "x.sav", "/no/existeix/x.sav"));
    auto download = api.get_partida_guardada(partida("", "y.sav"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "No es pot pujar la partida x.sav si no te el videojoc definit.");
    ASSERT_FALSE(download.ok());
    EXPECT_EQ(download.error().message,
              "No es pot descarregar la partida y.sav si no te el videojoc definit.");
    EXPECT_EQ(lines, "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RkAPITest, UnreadableUploadFailsWithoutSending) {
    auto result = api.post_partida_guardada(partida("Joc", "x.sav", "/no/existeix/x.sav"));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(lines, "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RkAPITest, LargeUploadArrivesWhole) {
    TempDir dir;
    std::string content(3 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 256);
    write_file(dir / "gran.sav", content);
    auto result = api.post_partida_guardada(partida("Joc", "gran.sav", (dir / "gran.sav").string()));
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(server.requests().at(0).body,
              codec::encode_partida_contingut("gran.sav", Contingut(content.begin(), content.end())));
}

// --- Listings and downloads ----------------------------------------------------

TEST_F(RkAPITest, ListingBuildsRecordsAndSkipsUnsafeNames) {
    TempDir dir;
    write_file(dir / "local.sav", "contingut local");
    Videojoc joc;
    joc.nom = "Joc";
    joc.path = dir.str();
    const std::string h(64, 'a');
    server.reply_with(
        200, R"([{"nom":"local.sav","hash":")" + h +
                 R"("},{"nom":"../x","hash":"1"},)"
                 R"({"nom":"a/b","hash":"2"},{"nom":"..","hash":"3"},{"nom":".","hash":"4"},)"
                 R"({"nom":"","hash":"5"},{"nom":"a\u0000b","hash":"6"},{"nom":"nou.sav","hash":"7"}])");
    auto result = api.get_partides_guardades(joc);
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_EQ(result->size(), 2u);
    const PartidaGuardada& local = (*result)[0];
    EXPECT_EQ(local.nom, "local.sav");
    EXPECT_EQ(local.videojoc, "Joc");
    EXPECT_EQ(local.path, dir.str() + "/local.sav");
    EXPECT_EQ(local.hash, h);  // the server's, not the local file's
    auto on_disk = PartidaGuardada::new_(dir.str() + "/local.sav");
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(local.modificat_ns, on_disk->modificat_ns);  // the local file's stamp, for conflicts
    EXPECT_EQ((*result)[1].nom, "nou.sav");
    EXPECT_EQ((*result)[1].hash, "7");
    EXPECT_EQ((*result)[1].modificat_ns, 0u);
}

// A game that includes its subfolders takes paths inside its folder from the listing, and only
// from a server that said it keeps them; nothing that would leave the folder is ever taken.
TEST_F(RkAPITest, PathsInsideTheFolderAreTakenOnlyForARecursiveGameOfAServerThatNamesThem) {
    const std::string listing =
        R"([{"nom":"top.sav","hash":"1"},{"nom":"p1/a.sav","hash":"2"},{"nom":"a/b/c","hash":"3"},)"
        R"({"nom":"../x","hash":"4"},{"nom":"/abs","hash":"5"},{"nom":"a//b","hash":"6"},)"
        R"({"nom":"a/","hash":"7"},{"nom":"a/./b","hash":"8"},{"nom":"a/../b","hash":"9"},)"
        R"({"nom":"a/\u0000b","hash":"10"},{"nom":"p1/..","hash":"11"}])";
    auto reply = [&](const std::string& extensions) {
        server.set_reply([listing, extensions](const httplib::Request&, httplib::Response& res) {
            if (!extensions.empty()) res.set_header(EXTENSIONS_HEADER, extensions);
            res.set_content(listing, "application/json");
        });
    };
    struct Case {
        const char* what;
        bool recursiu;
        std::string extensions;
        std::vector<std::string> noms;
    };
    const std::vector<Case> cases = {
        {"recursive, server names it", true, "lots, octets, subcarpetes", {"top.sav", "p1/a.sav", "a/b/c"}},
        {"recursive, server does not", true, "lots, octets", {"top.sav"}},
        {"one level, server names it", false, "lots, octets, subcarpetes", {"top.sav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Videojoc joc;
        joc.nom = "Joc";
        joc.path = "/jocs/Joc";
        joc.recursiu = c.recursiu;
        reply(c.extensions);
        // The extensions a server speaks are those of its last answer.
        ASSERT_TRUE(api.get_partides_guardades(joc).ok());
        auto result = api.get_partides_guardades(joc);
        ASSERT_TRUE(result.ok()) << result.error().message;
        std::vector<std::string> noms;
        for (const PartidaGuardada& p : *result) noms.push_back(p.nom);
        EXPECT_EQ(noms, c.noms);
        if (c.noms.size() > 1) EXPECT_EQ((*result)[1].path, "/jocs/Joc/p1/a.sav");
    }
    // The name travels in one segment, its "/" as %2F.
    server.reply_with(200, R"({"nom":"p1/a.sav","contingut":[1]})");
    ASSERT_TRUE(api.get_partida_guardada(partida("Joc", "p1/a.sav")).ok());
    EXPECT_EQ(server.requests().back().target, "/api/v1/videojocs/Joc/partides/p1%2Fa.sav/contingut");
}

TEST_F(RkAPITest, UndecodableAnswersFailWhateverTheStatus) {
    Videojoc joc;
    joc.nom = "Joc";
    joc.path = "/jocs/Joc";
    server.reply_with(200, R"({"nom":"a","hash":"h"})");
    auto listing = api.get_partides_guardades(joc);
    server.reply_with(200, R"([{"nom":"a"}])");
    auto no_hash = api.get_partides_guardades(joc);
    server.reply_with(200, R"({"nom":"a","contingut":[256]})");
    auto download = api.get_partida_guardada(partida("Joc", "a"));
    server.reply_with(500, "Internal error");
    auto games = api.get_videojocs();
    server.reply_with(404, "[]");
    auto empty_games = api.get_videojocs();
    ASSERT_FALSE(listing.ok() || no_hash.ok() || download.ok() || games.ok());
    for (const auto* failure : {&listing.error(), &no_hash.error(), &download.error(), &games.error()})
        EXPECT_TRUE(failure->message.starts_with("JSON no vàlid")) << failure->message;
    ASSERT_TRUE(empty_games.ok());
    EXPECT_TRUE(empty_games->empty());
}

TEST_F(RkAPITest, LargeDownloadIsDecodedWithOrWithoutALength) {
    // This test is about decoding, not stalls: a busy machine may pause the
    // fake server for longer than the fixture's one-second stall limit.
    RkAPI api{server.url(), "jugador", "secret", std::chrono::seconds(30)};
    Contingut data(3 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 256);
    const std::string text = codec::encode_partida_contingut("gran.sav", data);
    server.reply_with(200, text);
    auto with_length = api.get_partida_guardada(partida("Joc", "gran.sav"));
    // Sent in irregular pieces and without Content-Length: nothing can be reserved ahead.
    server.set_reply([text](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/json", [text](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= text.size()) {
                    sink.done();
                    return true;
                }
                std::size_t n = std::min<std::size_t>(text.size() - offset, 1 + offset % 70001);
                return sink.write(text.data() + offset, n);
            });
    });
    auto chunked = api.get_partida_guardada(partida("Joc", "gran.sav"));
    ASSERT_TRUE(with_length.ok()) << with_length.error().message;
    ASSERT_TRUE(chunked.ok()) << chunked.error().message;
    EXPECT_TRUE(*with_length == data);
    EXPECT_TRUE(*chunked == data);
}

TEST_F(RkAPITest, DownloadThatStopsDecodingFailsWithTheDecoderError) {
    // Bad deep inside a large answer: the transfer ends there, and the error is the
    // decoder's, not a transport failure.
    std::string text = codec::encode_partida_contingut("x", Contingut(1 << 20, 65));
    const std::size_t bad = text.rfind(',', text.size() - 1000);
    text[bad] = ' ';  // 65 65: two numbers without a comma
    server.reply_with(200, text);
    auto download = api.get_partida_guardada(partida("Joc", "x"));
    auto whole = codec::decode_partida_contingut(text);
    server.reply_with(404, "No existeix");
    auto not_found = api.get_partida_guardada(partida("Joc", "x"));
    server.reply_with(200, R"({"nom":"x","contingut":[1]} )");
    auto afterwards = api.get_partida_guardada(partida("Joc", "x"));
    ASSERT_FALSE(download.ok());
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(download.error().message,
              "JSON no vàlid a la posició " + std::to_string(bad + 1) + ": s'esperava ',' o ']'");
    EXPECT_EQ(download.error().message, whole.error().message);
    ASSERT_FALSE(not_found.ok());
    EXPECT_EQ(not_found.error().message, "JSON no vàlid a la posició 0: s'esperava un objecte");
    ASSERT_TRUE(afterwards.ok()) << afterwards.error().message;
    EXPECT_EQ(*afterwards, (Contingut{1}));
}

TEST_F(RkAPITest, GamesAreListedByName) {
    server.reply_with(200, R"([{"id":"1","nom":"Joc 1"},{"id":"2","nom":"à"}])");
    auto result = api.get_videojocs();
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, (std::vector<std::string>{"Joc 1", "à"}));
}

// --- Failures of the transport and of deletions ------------------------------

TEST_F(RkAPITest, DeletionsIgnoreTheAnswer) {
    server.reply_with(500, "no");
    EXPECT_TRUE(api.delete_videojoc("Joc").ok());
    EXPECT_TRUE(api.delete_partida_guardada(partida("Joc", "x")).ok());
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RkAPITest, ConnectionTestLooksAtTheStatus) {
    server.reply_with(204, "");
    EXPECT_TRUE(api.probar_connexio());
    server.reply_with(401, "");
    EXPECT_FALSE(api.probar_connexio());
    server.reply_with(302, "");
    EXPECT_FALSE(api.probar_connexio());
}

// The server turns a login away with 429 and a Retry-After while it is busy checking others'
// passwords: the client waits that long and sends the request again, its body and its answer's
// sink included; a wait longer than it will make, or none named, ends with the 429.
TEST_F(RkAPITest, TooManyRequestsIsWaitedOutAndTheRequestSentAgain) {
    struct Case {
        const char* retry_after;  // nullptr: no header
        std::size_t requests;
        bool ok;
    };
    const std::vector<Case> cases = {{"1", 2, true}, {"3600", 1, false}, {nullptr, 1, false}};
    const Contingut bytes = {1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after == nullptr ? "no Retry-After" : c.retry_after);
        FakeServer refusing;
        RkAPI client{refusing.url(), "jugador", "secret", std::chrono::seconds(10)};
        std::string logged;
        client.registre = keeping_lines(logged);
        auto answered = std::make_shared<std::set<std::string>>();
        refusing.set_reply([&c, answered, &bytes](const httplib::Request& req, httplib::Response& res) {
            if (answered->insert(req.target).second) {
                res.status = 429;
                if (c.retry_after != nullptr) res.set_header("Retry-After", c.retry_after);
                res.set_content("Massa intents d'inici de sessió fallits: torneu-ho a provar d'aquí a 1 s.",
                                "text/plain; charset=utf-8");
            } else if (req.method == "POST") {
                res.status = 201;
            } else {
                res.set_content(codec::encode_partida_contingut("a.sav", bytes), "application/json");
            }
        });
        TempDir dir;
        const std::string path = (dir / "a.sav").string();
        std::ofstream(path, std::ios::binary).write("abc", 3);
        auto uploaded = client.post_partida_guardada(partida("Joc", "a.sav", path));
        auto downloaded = client.get_partida_guardada(partida("Joc", "a.sav"));
        const auto requests = refusing.requests();
        ASSERT_EQ(requests.size(), 2 * c.requests);
        if (c.ok) {
            ASSERT_TRUE(uploaded.ok()) << uploaded.error().message;
            EXPECT_FALSE(uploaded->has_value()) << **uploaded;
            EXPECT_EQ(requests[0].body, requests[1].body);
            ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
            EXPECT_TRUE(*downloaded == bytes);
            EXPECT_NE(logged.find("esperar 1 s"), std::string::npos) << logged;
        } else {
            EXPECT_TRUE(!uploaded.ok() || uploaded->has_value());
            ASSERT_FALSE(downloaded.ok());
            EXPECT_NE(downloaded.error().message.find("429"), std::string::npos)
                << downloaded.error().message;
        }
    }
}

TEST(RkAPIDown, ServerDownIsATransportFailure) {
    const std::string url = dead_url();
    RkAPI api(url, "jugador", "secret", std::chrono::seconds(1));
    std::string out;
    api.registre = keeping_lines(out);
    EXPECT_FALSE(api.probar_connexio());
    auto games = api.get_videojocs();
    auto deletion = api.delete_videojoc("Joc");
    EXPECT_EQ(out, "REQUEST GET " + url + "/api/v1/test\nREQUEST GET " + url + "/api/v1/videojocs\n" +
                       "REQUEST DELETE " + url + "/api/v1/videojocs/Joc\n");
    ASSERT_FALSE(games.ok());
    EXPECT_TRUE(games.error().message.starts_with("Error en la petició: ")) << games.error().message;
    EXPECT_GT(games.error().message.size(), std::string("Error en la petició: ").size());
    ASSERT_FALSE(deletion.ok());
    EXPECT_TRUE(deletion.error().message.starts_with("Error en la petició: "));
}

TEST_F(RkAPITest, StalledAnswerGivesUp) {
    server.hang();
    auto games = api.get_videojocs();
    bool connected = api.probar_connexio();
    server.release();
    ASSERT_FALSE(games.ok());
    EXPECT_TRUE(games.error().message.starts_with("Error en la petició: ")) << games.error().message;
    EXPECT_FALSE(connected);
}

}  // namespace
}  // namespace rovak::test

namespace rovak::test {
namespace {

// A server that predates the history answers its routes with 404: that is a
// server without versions, not a failure; anything else that is not a success is.
TEST_F(RkAPITest, HistoryRoutesTellAServerWithoutThemFromAFailingOne) {
    server.reply_with(200, R"([{"id":7,"nom":"a b.sav","hash":"h","mida":3,"creat":1700000000,"altre":1}])");
    auto listed = api.get_versions("Joc 1");
    server.reply_with(200, R"({"nom":"a b.sav","contingut":[1,2,3]})");
    auto contingut = api.get_contingut_versio("Joc 1", "a b.sav", 7);
    server.reply_with(404, "Ruta desconeguda.");
    auto old_listing = api.get_versions("Joc 1");
    auto old_content = api.get_contingut_versio("Joc 1", "a b.sav", 7);
    server.reply_with(500, "[]");
    auto failing = api.get_versions("Joc 1");
    server.reply_with(200, R"([{"id":7,"nom":"a"}])");
    auto undecodable = api.get_versions("Joc 1");

    ASSERT_TRUE(listed.ok() && listed->has_value()) << (listed.ok() ? "" : listed.error().message);
    EXPECT_EQ(**listed, (std::vector<VersioAPI>{{7, "a b.sav", "h", 3, 1700000000}}));
    ASSERT_TRUE(contingut.ok() && contingut->has_value());
    EXPECT_EQ(**contingut, (Contingut{1, 2, 3}));
    ASSERT_TRUE(old_listing.ok() && old_content.ok());
    EXPECT_FALSE(old_listing->has_value());
    EXPECT_FALSE(old_content->has_value());
    EXPECT_FALSE(failing.ok());
    EXPECT_FALSE(undecodable.ok());
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].target, "/api/v1/videojocs/Joc%201/versions");
    EXPECT_EQ(requests[1].target, "/api/v1/videojocs/Joc%201/partides/a%20b.sav/versions/7/contingut");
}

}  // namespace
}  // namespace rovak::test
