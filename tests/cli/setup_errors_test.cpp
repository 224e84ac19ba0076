#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rk_api/rk_api.h"
#include "rovak/config.h"
#include "rovak/sync_lock.h"
#include "support/free_port.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/tls_certificate.h"

namespace rovak::test {
namespace {

// One real server for the whole suite: each test keeps to games of its own.
class SetupErrors : public testing::Test {
protected:
    static void SetUpTestSuite() { server = new ServerProcess(ServerProcess::start()); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    std::filesystem::path config_file() const { return home / "xdg/rovak/config.toml"; }

    RunOptions options(std::string input = {}) const {
        RunOptions o;
        o.env = {{"HOME", home.str()}, {"XDG_CONFIG_HOME", home.str() + "/xdg"}};
        o.cwd = home.str();
        o.input = std::move(input);
        return o;
    }
    RunResult rovak(std::vector<std::string> args, std::string input = {}) const {
        args.insert(args.begin(), ROVAK_CLI_BIN);
        return run(args, options(std::move(input)));
    }

    // A configuration with `server` and one enabled game, "Joc", whose folder exists.
    RovakConfig write_config_for(const ServerConfig& server, const std::string& joc = "Joc") {
        std::filesystem::create_directories(home / "xdg/rovak");
        std::filesystem::create_directories(home / joc);
        RovakConfig config = RovakConfig::default_();
        config.server = server;
        config.videojocs_habilitats.list.push_back(
            {joc, (home / joc).string(), {{(home / joc / "a.sav").string(), std::string(64, 'a')}}});
        EXPECT_TRUE(write_config(config, config_file().string()).ok());
        return config;
    }

    static ServerProcess* server;
    TempDir home;
};

ServerProcess* SetupErrors::server = nullptr;

// A web server in front of nothing: every request gets a 503 page.
class HtmlUnavailable {
public:
    HtmlUnavailable() {
        m_server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content("<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>",
                            "text/html");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HtmlUnavailable() {
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

// A synchronisation that cannot use the server's answer fails with the fixed text, then says on
// standard error what went wrong at which URL and what to check.
TEST_F(SetupErrors, AFailedSynchronisationNamesTheUrlAndWhatToCheck) {
    TempDir tls;
    const std::string cert = (tls / "cert.pem").string();
    const std::string key = (tls / "key.pem").string();
    write_self_signed_certificate(cert, key);
    ServerProcess https =
        ServerProcess::start({{"jugador", "secret"}}, {"--tls-cert", cert, "--tls-key", key});
    HtmlUnavailable unavailable;
    const std::string down = "http://127.0.0.1:" + std::to_string(free_port());

    struct Case {
        const char* label;
        ServerConfig server;
        // The URL the explanation names, and words of what it says to check.
        std::string url;
        std::vector<std::string> says;
    };
    const std::string url = server->url();
    const std::string tls_url = "https://127.0.0.1:" + std::to_string(https.port());
    const std::vector<Case> cases = {
        {"wrong password", {url, "jugador", "dolenta"}, url, {"401", "usuari i contrasenya", "config.toml"}},
        {"empty password", {url, "jugador", ""}, url, {"La contrasenya", "és buida", "401"}},
        {"the API path in the URL",
         {url + "/api/v1", "jugador", "secret"},
         url + "/api/v1",
         {"cap servidor de Rovak", "404 Not Found", "probablement ha de ser " + url + "."}},
        {"server down", {down, "jugador", "secret"}, down, {"No s'ha pogut connectar", "tallafoc"}},
        {"certificate for another name",
         {tls_url, "jugador", "secret", cert},
         tls_url,
         {"no és per al nom d'aquesta url"}},
        {"a web page saying unavailable",
         {unavailable.url(), "jugador", "secret"},
         unavailable.url(),
         {"no està disponible", "503 Service Unavailable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_config_for(c.server);
        const std::string before = read_file(config_file());
        RunResult r = rovak({"-s"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.url), std::string::npos) << r.err;
        for (const std::string& words : c.says) EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
        // A page's markup is not the user's to read.
        EXPECT_EQ(r.err.find("<html>"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(config_file()), before);
    }
}

// --setup writes the server table only once the server took the login, keeping the games and
// their known saves; a refused login or a wrong URL leaves the file as it was, byte for byte, and
// no file at all where there was none.
TEST_F(SetupErrors, SetupWritesTheServerOnlyAfterTheServerTookTheLogin) {
    RunResult no_file = rovak({"--setup", server->url(), "jugador"}, "dolenta\n");
    EXPECT_NE(no_file.exit_code, 0);
    EXPECT_NE(no_file.err.find(server->url()), std::string::npos) << no_file.err;
    EXPECT_FALSE(std::filesystem::exists(config_file()));

    RovakConfig config = write_config_for({"http://127.0.0.1:1", "altre", "x", "/etc/ssl/ca.pem"});
    config.historial.versions_per_partida = 7;
    ASSERT_TRUE(write_config(config, config_file().string()).ok());
    const std::string before = read_file(config_file());
    struct Refused {
        const char* label;
        std::string url;
        std::string password;
        std::string says;
    };
    for (const Refused& c : {Refused{"wrong password", server->url(), "dolenta\n", "401"},
                             Refused{"no password given", server->url(), "", "No s'ha donat cap contrasenya"},
                             Refused{"a URL with a trailing slash", server->url() + "/", "secret\n",
                                     "probablement ha de ser " + server->url() + "."}}) {
        SCOPED_TRACE(c.label);
        RunResult r = rovak({"--setup", c.url, "jugador"}, c.password);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(config_file()), before);
    }

    RunResult r = rovak({"--setup", server->url(), "jugador"}, "secret\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Servidor configurat: " + server->url()), std::string::npos) << r.out;
    auto after = config_from_toml(read_file(config_file()));
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_EQ(after->server, (ServerConfig{server->url(), "jugador", "secret", "/etc/ssl/ca.pem"}));
    EXPECT_EQ(after->videojocs_habilitats, config.videojocs_habilitats);
    EXPECT_EQ(after->historial, config.historial);
}

// A synchronisation that must wait for another one says so instead of sitting silent.
TEST_F(SetupErrors, ARunWaitingForAnotherSynchronisationSaysSo) {
    write_config_for({server->url(), "jugador", "secret"}, "Espera");
    auto acquired = SyncLock::acquire(config_file().string());
    ASSERT_TRUE(acquired.ok());
    std::optional<SyncLock> held(std::move(*acquired));
    const std::string err_path = (home / "err.txt").string();
    Child child = Child::spawn({ROVAK_CLI_BIN, "-s"}, options(), "/dev/null", err_path);
    bool told = false;
    for (int i = 0; i < 1000 && !told; ++i) {
        told = read_file(err_path).find(text_esperant_sincronitzacio()) != std::string::npos;
        if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(told) << read_file(err_path);
    held.reset();
    EXPECT_EQ(child.wait(), 0) << read_file(err_path);
}

// A run that leaves a conflict names the commands that show and resolve it; restoring a save with
// no former version says there is none.
TEST_F(SetupErrors, AConflictNamesItsCommandsAndARestoreWithoutVersionsSaysSo) {
    write_config_for({server->url(), "jugador", "secret"}, "Conflicte");
    write_file(home / "Conflicte" / "a.sav", "d'aquesta màquina");
    write_file(home / "servidor.sav", "de l'altra màquina");
    RkAPI api(server->url(), "jugador", "secret");
    PartidaGuardada remota;
    remota.videojoc = "Conflicte";
    remota.nom = "a.sav";
    remota.path = (home / "servidor.sav").string();
    auto pujada = api.post_partida_guardada(remota);
    ASSERT_TRUE(pujada.ok() && !*pujada);

    RunResult sync = rovak({"-s"});
    ASSERT_EQ(sync.exit_code, 0) << sync.err;
    EXPECT_NE(sync.out.find("⚠ Conflicte: a.sav"), std::string::npos) << sync.out;
    EXPECT_NE(sync.err.find("rovak --conflicts"), std::string::npos) << sync.err;
    EXPECT_NE(sync.err.find("rovak --resolve"), std::string::npos) << sync.err;

    RunResult restore = rovak({"--restore", "Conflicte", "mai.sav"});
    EXPECT_EQ(restore.exit_code, 1);
    EXPECT_NE(restore.err.find("No hi ha cap versió anterior desada de mai.sav."), std::string::npos)
        << restore.err;
}

}  // namespace
}  // namespace rovak::test
