#include <gtest/gtest.h>

#include <filesystem>

#include "server_client.h"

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
    EXPECT_EQ(account({"list"}).out, "zeta\nàlex\n");
    EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);

    // Refusals: a taken name, no password, a name that cannot travel in Basic credentials.
    EXPECT_NE(account({"add", "zeta"}, "una altra\n").exit_code, 0);
    EXPECT_NE(account({"add", "buit"}, "").exit_code, 0);
    EXPECT_NE(account({"add", "buit"}, "\n").exit_code, 0);
    EXPECT_NE(account({"add", "a:b"}, "x\n").exit_code, 0);
    EXPECT_NE(account({"add", ""}, "x\n").exit_code, 0);
    EXPECT_NE(account({"remove", "ningu"}).exit_code, 0);
    EXPECT_EQ(account({"list"}).out, "zeta\nàlex\n");

    EXPECT_EQ(account({"remove", "zeta"}).exit_code, 0);
    EXPECT_EQ(account({"list"}).out, "àlex\n");
}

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

TEST(ServerCli, HelpAndUsageErrors) {
    auto help = server_command({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option :
         {"--listen", "--max-body", "--db", "--tls-cert", "--tls-key", "serve", "account"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_EQ(help.out.find("pbkdf2"), std::string::npos);
    EXPECT_EQ(help.out.find("failed-login"), std::string::npos);

    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--listen", "127.0.0.1"},
                                               {"serve", "--listen", "127.0.0.1:99999"},
                                               {"--max-body", "0"},
                                               {"account"},
                                               {"account", "add"},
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
