#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/version.h"
#include "server_client.h"
#include "support/postgres_server.h"

namespace rovak::test {
namespace {

RunResult server_command(std::vector<std::string> args, const std::string& input = "",
                         std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), ROVAK_SERVER_BIN);
    RunOptions options;
    options.input = input;
    options.env = std::move(env);
    return run(args, options);
}

TEST(ServerCli, AccountsAreAddedListedAndRemovedWithThePasswordOnStandardInput) {
    TempDir dir;
    std::string db = (dir / "comptes.db").string();
    auto account = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), "account");
        args.insert(args.end(), {"--db", db});
        return server_command(args, input);
    };
    auto added = account({"add", "zeta", "--pbkdf2-iterations", "1000"}, "primera\n");
    EXPECT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(account({"add", "àlex", "--pbkdf2-iterations", "1000"}, "segona\r\n").exit_code, 0);
    EXPECT_EQ(account({"list"}).out, "zeta\t0\t0\tdefecte\tactiu\nàlex\t0\t0\tdefecte\tactiu\n");
    EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);

    // Refusals: a taken name, no password, a name that cannot travel in Basic credentials.
    EXPECT_NE(account({"add", "zeta"}, "una altra\n").exit_code, 0);
    EXPECT_NE(account({"add", "buit"}, "").exit_code, 0);
    EXPECT_NE(account({"add", "buit"}, "\n").exit_code, 0);
    EXPECT_NE(account({"add", "a:b"}, "x\n").exit_code, 0);
    EXPECT_NE(account({"add", ""}, "x\n").exit_code, 0);
    EXPECT_NE(account({"remove", "ningu"}).exit_code, 0);
    EXPECT_EQ(account({"list"}).out, "zeta\t0\t0\tdefecte\tactiu\nàlex\t0\t0\tdefecte\tactiu\n");

    EXPECT_EQ(account({"remove", "zeta", "--yes"}).exit_code, 0);
    EXPECT_EQ(account({"list"}).out, "àlex\t0\t0\tdefecte\tactiu\n");
}

enum class Backend { Sqlite, Postgres };

// The operator's commands against a running server, on either backend: what they change is
// seen at the account's next request.
class ServerAdmin : public ::testing::TestWithParam<Backend> {};

TEST_P(ServerAdmin, DisableQuotaListThrottleResetAndRemoveActOnARunningServer) {
    std::optional<ServerProcess> server;
    const std::vector<std::string> args = {"--quota", "10"};
    if (GetParam() == Backend::Postgres) {
        auto* postgres = PostgresServer::shared();
        if (postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
        server.emplace(ServerProcess::start_on(postgres->fresh_database(), {{"jugador", "secret"}}, args));
    } else {
        server.emplace(ServerProcess::start({{"jugador", "secret"}}, args));
    }
    auto account = [&](std::vector<std::string> command) {
        command.insert(command.begin(), "account");
        command.insert(command.end(), {"--db", server->db_path()});
        return server_command(command);
    };
    ApiClient client(*server, "jugador", "secret");

    // The server's default quota: growing past 10 bytes is refused and changes nothing; a write
    // that does not grow the account always goes ahead.
    EXPECT_EQ(client.upload("joc", "a.sav", "12345678")->status, 201);
    auto refused = client.upload("joc", "b.sav", "abc");
    EXPECT_EQ(refused->status, 507);
    EXPECT_NE(refused->body.find("ple"), std::string::npos) << refused->body;
    EXPECT_EQ(client.upload("joc", "a.sav", "1234")->status, 200);
    EXPECT_EQ(account({"list"}).out, "jugador\t1\t4\tdefecte\tactiu\n");

    // The account's own quota replaces the default; 0 lifts it.
    EXPECT_EQ(account({"quota", "jugador", "0"}).exit_code, 0);
    EXPECT_EQ(client.upload("joc", "b.sav", "abcdefghijkl")->status, 201);
    EXPECT_EQ(account({"quota", "jugador", "1K"}).exit_code, 0);
    EXPECT_EQ(account({"list"}).out, "jugador\t2\t16\t1024\tactiu\n");
    EXPECT_EQ(account({"quota", "jugador", "defecte"}).exit_code, 0);
    EXPECT_EQ(client.upload("joc", "c.sav", "x")->status, 507);

    // Disabled: the right password is answered as a wrong one would be.
    EXPECT_EQ(account({"disable", "jugador"}).exit_code, 0);
    auto shut = client.get(api_path({"videojocs"}));
    ApiClient wrong(*server, "jugador", "no");
    auto guessed = wrong.get(api_path({"videojocs"}));
    EXPECT_EQ(shut->status, 401);
    EXPECT_EQ(shut->body, guessed->body);
    EXPECT_EQ(account({"list"}).out, "jugador\t2\t16\tdefecte\tdesactivat\n");
    EXPECT_EQ(account({"enable", "jugador"}).exit_code, 0);
    EXPECT_EQ(client.get(api_path({"videojocs"}))->status, 200);

    // The throttle's records are in the database only on PostgreSQL; SQLite says what to do.
    auto reset = account({"throttle-reset", "jugador"});
    EXPECT_EQ(reset.exit_code, GetParam() == Backend::Postgres ? 0 : 1) << reset.err;

    // A name that does not exist, and a size that is not one.
    for (auto command : std::vector<std::vector<std::string>>{{"disable", "ningu"},
                                                              {"enable", "ningu"},
                                                              {"quota", "ningu", "5M"},
                                                              {"quota", "jugador", "5X"}}) {
        auto result = account(command);
        EXPECT_NE(result.exit_code, 0) << command[0];
        EXPECT_FALSE(result.err.empty()) << command[0];
    }

    // A removal with no terminal to ask on needs --yes, and without it keeps everything; with it,
    // the output says what went with the account: the second upload of a.sav kept its first.
    auto unconfirmed = account({"remove", "jugador"});
    EXPECT_EQ(unconfirmed.exit_code, 1);
    EXPECT_NE(unconfirmed.err.find("--yes"), std::string::npos) << unconfirmed.err;
    EXPECT_EQ(client.get(api_path({"test"}))->status, 200);
    auto removed = account({"remove", "jugador", "--yes"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out,
              "Compte eliminat: jugador, amb 2 partides (16 bytes) i 1 versió anterior (8 bytes)\n");
    EXPECT_EQ(account({"list"}).out, "");
    EXPECT_EQ(client.get(api_path({"test"}))->status, 401);
}

INSTANTIATE_TEST_SUITE_P(Backends, ServerAdmin, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) {
                             return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

TEST(ServerCli, AccountsCreatedFromTheCommandLineCanSignIn) {
    auto server = ServerProcess::start({});
    auto added =
        server_command({"account", "add", "nova", "--db", server.db_path(), "--pbkdf2-iterations", "1000"},
                       "paraula de pas amb espais\n");
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(added.out.find("paraula"), std::string::npos);
    ApiClient good(server, "nova", "paraula de pas amb espais");
    EXPECT_EQ(good.get(api_path({"test"}))->status, 200);
    // The line break ends the password; it is not part of it.
    ApiClient with_newline(server, "nova", "paraula de pas amb espais\n");
    EXPECT_EQ(with_newline.get(api_path({"test"}))->status, 401);
}

// Scripts learn the port the system chose from a file rather than from the output.
TEST(ServerCli, ThePortFileNamesThePortOnceListening) {
    TempDir dir;
    const std::string port_file = (dir / "port").string();
    auto server = ServerProcess::start({{"jugador", "secret"}}, {"--port-file", port_file});
    EXPECT_EQ(read_file(port_file), std::to_string(server.port()) + "\n");
    ApiClient player(server, "jugador", "secret");
    EXPECT_EQ(player.get(api_path({"test"}))->status, 200);

    auto unwritable = server_command({"serve", "--listen", "127.0.0.1:0", "--db", (dir / "b.db").string(),
                                      "--port-file", (dir / "no such folder" / "port").string()});
    EXPECT_NE(unwritable.exit_code, 0);
    EXPECT_NE(unwritable.err.find("no es pot escriure el port"), std::string::npos) << unwritable.err;
}

TEST(ServerCli, DatabaseDefaultsToTheUsersDataFolder) {
    TempDir dir;
    auto added = server_command({"account", "add", "jugador", "--pbkdf2-iterations", "1000"}, "secret\n",
                                {{"XDG_DATA_HOME", dir.str()}, {"HOME", std::nullopt}});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "rovak-server" / "rovak-server.db"));

    TempDir home;
    auto listed =
        server_command({"account", "list"}, "", {{"XDG_DATA_HOME", std::nullopt}, {"HOME", home.str()}});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "");
    EXPECT_TRUE(
        std::filesystem::exists(home.path() / ".local" / "share" / "rovak-server" / "rovak-server.db"));
}

// Whatever holds the port, the server says which address it could not take, the system's reason
// and the option to change, for either of its listeners.
TEST(ServerCli, AListenFailureNamesTheAddressAndTheReason) {
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    TempDir dir;
    const std::string db = (dir / "s.db").string();
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", busy}, {"--listen", "127.0.0.1:0", "--metrics-listen", busy}};
    for (const auto& listeners : cases) {
        const std::string& option = listeners[listeners.size() - 2];
        std::vector<std::string> args = {"serve", "--db", db};
        args.insert(args.end(), listeners.begin(), listeners.end());
        auto result = server_command(args);
        EXPECT_EQ(result.exit_code, 1) << option;
        EXPECT_NE(result.err.find(busy + ": " + std::strerror(EADDRINUSE)), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("amb " + option + ","), std::string::npos) << result.err;
    }
    ::close(taken);
}

TEST(ServerCli, HelpAndUsageErrors) {
    for (const char* flag : {"--version", "-V"}) {
        auto version = server_command({flag});
        EXPECT_EQ(version.exit_code, 0) << flag;
        EXPECT_EQ(version.out, std::string("rovak-server ") + rovak_version + "\n") << flag;
    }

    auto help = server_command({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option : {"--listen", "--max-body", "--db", "--tls-cert", "--tls-key",
                               "--new-login-checks", "--port-file", "serve", "account", "backup", "restored"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(help.out.find("pbkdf2"), std::string::npos);
    EXPECT_EQ(help.out.find("failed-login"), std::string::npos);

    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--listen", "127.0.0.1"},
                                               {"serve", "--listen", "127.0.0.1:99999"},
                                               {"--max-body", "0"},
                                               {"account"},
                                               {"account", "add"},
                                               {"backup"},
                                               {"no-such-command"},
                                               // TLS needs both halves, and files that hold them.
                                               {"serve", "--listen", "127.0.0.1:0", "--tls-cert", "c.pem"},
                                               {"serve", "--listen", "127.0.0.1:0", "--tls-cert",
                                                "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"}}) {
        auto result = server_command(args);
        EXPECT_NE(result.exit_code, 0) << args[0];
        EXPECT_FALSE(result.err.empty());
    }
}

}  // namespace
}  // namespace rovak::test
