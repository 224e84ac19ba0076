/*
 * Checks how the server's command line turns into typed options, without starting a server or
 * opening a database. Arguments pass through parse_command_line, which leaves `command` empty when
 * it refuses them and otherwise holds either ServeOptions or an AccountCommand. std::get throws on
 * the wrong alternative, so picking the type is itself a check that the right subcommand was
 * recognised. The size and listen address parsers are also called directly, with tables of
 * accepted and refused texts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "rk_server/cli.h"

namespace rovak::server {
namespace {

// Puts the program name first, as in argv, so the tests list just the real arguments. What the
// parser writes to its two streams is discarded.
ParsedCommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "rovak-server");
    std::ostringstream out, err;
    return parse_command_line(args, out, err);
}

TEST(ServerCommandLine, ServesByDefault) {
    // No arguments at all must mean the same as a bare "serve".
    for (auto args : std::vector<std::vector<std::string>>{{}, {"serve"}}) {
        auto parsed = parse(args);
        ASSERT_TRUE(parsed.command);
        const auto& options = std::get<ServeOptions>(*parsed.command);
        EXPECT_EQ(options.host, "127.0.0.1");
        EXPECT_EQ(options.port, 8000);
        // 8 GiB plus 1 MiB, 8590983168 bytes. The operands are std::size_t because 8 << 30 does
        // not fit in an int.
        EXPECT_EQ(options.max_body, (std::size_t{8} << 30) + (std::size_t{1} << 20));
        EXPECT_EQ(options.db_path, "");
    }
    auto parsed = parse({"serve", "--listen", "0.0.0.0:0", "--max-body", "1024", "--db", "x.db"});
    ASSERT_TRUE(parsed.command);
    const auto& options = std::get<ServeOptions>(*parsed.command);
    EXPECT_EQ(options.host, "0.0.0.0");
    // Port 0 is accepted: it asks the system for a free port.
    EXPECT_EQ(options.port, 0);
    EXPECT_EQ(options.max_body, 1024u);
    EXPECT_EQ(options.db_path, "x.db");
}

TEST(ServerCommandLine, TlsDeadlinesAndTrustedProxies) {
    auto parsed = parse({"serve", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--header-timeout", "3",
                         "--stall-timeout", "4", "--idle-timeout", "5", "--threads", "6", "--trusted-proxy",
                         "127.0.0.1", "--trusted-proxy", "::1"});
    ASSERT_TRUE(parsed.command);
    const auto& options = std::get<ServeOptions>(*parsed.command);
    EXPECT_EQ(options.tls_cert, "c.pem");
    EXPECT_EQ(options.tls_key, "k.pem");
    EXPECT_EQ(options.header_timeout_s, 3);
    EXPECT_EQ(options.stall_timeout_s, 4);
    EXPECT_EQ(options.idle_timeout_s, 5);
    EXPECT_EQ(options.threads, 6u);
    // A repeated option adds to the list, in the order given, instead of replacing the earlier
    // value.
    EXPECT_EQ(options.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
    // A deadline of zero would cut every request off.
    EXPECT_FALSE(parse({"serve", "--header-timeout", "0"}).command);
}

TEST(ServerCommandLine, AccountSubcommands) {
    auto add = parse({"account", "add", "jugador", "--db", "x.db", "--pbkdf2-iterations", "10"});
    ASSERT_TRUE(add.command);
    const auto& command = std::get<AccountCommand>(*add.command);
    EXPECT_EQ(command.accio, AccountCommand::Accio::Add);
    EXPECT_EQ(command.nom, "jugador");
    EXPECT_EQ(command.db_path, "x.db");
    EXPECT_EQ(command.pbkdf2_iterations, 10);
    EXPECT_EQ(std::get<AccountCommand>(*parse({"account", "list"}).command).accio,
              AccountCommand::Accio::List);
    const auto remove = std::get<AccountCommand>(*parse({"account", "remove", "x"}).command);
    EXPECT_EQ(remove.accio, AccountCommand::Accio::Remove);
    // A missing confirmation is not a parse error. The command comes back with confirmat false,
    // and whoever runs it has to act on that.
    EXPECT_FALSE(remove.confirmat);
    EXPECT_TRUE(std::get<AccountCommand>(*parse({"account", "remove", "x", "--yes"}).command).confirmat);
    EXPECT_TRUE(std::get<AccountCommand>(*parse({"account", "remove", "x", "-y"}).command).confirmat);
    // The password is never an argument.
    EXPECT_FALSE(parse({"account", "add", "jugador", "secret"}).command);
}

// Suffixes are powers of 1024 in either case shown: "2k" is 2 * 1024 = 2048. Just one letter may
// follow the digits, so "5MB" is refused, as are a sign and a suffix without a number.
// "9999999999T" would be about 1.1e22 bytes, beyond the 9.2e18 an int64 holds, and must be refused
// rather than wrap round. "0" is a real quota of zero, distinct from nullopt.
TEST(ServerCommandLine, QuotasAreSizesWithAnOptionalBinarySuffix) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"1500", 1500},
        {"2k", 2048},
        {"500M", std::int64_t{500} << 20},
        {"2G", std::int64_t{2} << 30},
        {"1T", std::int64_t{1} << 40},
        {"", std::nullopt},
        {"M", std::nullopt},
        {"-1", std::nullopt},
        {"5X", std::nullopt},
        {"5MB", std::nullopt},
        {"9999999999T", std::nullopt}};
    for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_mida(text), bytes) << text;

    auto serve = parse({"serve", "--quota", "1G"});
    ASSERT_TRUE(serve.command);
    EXPECT_EQ(std::get<ServeOptions>(*serve.command).quota, std::int64_t{1} << 30);
    EXPECT_FALSE(parse({"serve", "--quota", "molt"}).command);

    auto own = parse({"account", "quota", "jugador", "10K"});
    ASSERT_TRUE(own.command);
    EXPECT_EQ(std::get<AccountCommand>(*own.command).quota, 10240);
    // The word "defecte" parses to a Quota command with no value, which differs from a quota of 0.
    // Leaving the argument out is an error, so an account cannot be reset by forgetting the
    // number.
    auto back = parse({"account", "quota", "jugador", "defecte"});
    ASSERT_TRUE(back.command);
    EXPECT_EQ(std::get<AccountCommand>(*back.command).accio, AccountCommand::Accio::Quota);
    EXPECT_EQ(std::get<AccountCommand>(*back.command).quota, std::nullopt);
    EXPECT_FALSE(parse({"account", "quota", "jugador"}).command);
}

// The port must be a whole number from 0 to 65535 and the host may not be empty. An IPv6 address
// needs brackets, which are stripped from the result; without them "::1:80" does not show where
// the address ends.
TEST(ServerCommandLine, ListenAddresses) {
    const std::vector<std::tuple<std::string, std::string, int>> good = {
        {"127.0.0.1:8000", "127.0.0.1", 8000},
        {"localhost:0", "localhost", 0},
        {"[::1]:65535", "::1", 65535}};
    for (const auto& [text, host, port] : good) {
        std::string h;
        // Starts outside the valid range, so a parser that forgot to set the port could not pass
        // the case that expects 0.
        int p = -1;
        EXPECT_TRUE(parse_listen_address(text, h, p)) << text;
        EXPECT_EQ(h, host);
        EXPECT_EQ(p, port);
    }
    for (std::string bad :
         {"", "127.0.0.1", ":80", "host:", "host:-1", "host:65536", "host:8o", "::1:80", "[::1:80"}) {
        std::string h;
        int p = -1;
        EXPECT_FALSE(parse_listen_address(bad, h, p)) << bad;
    }
}

}  // namespace
}  // namespace rovak::server
