#include <httplib.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "support/postgres_server.h"

namespace rovak::test {
namespace {

// Two server processes on one PostgreSQL database, as behind a load balancer: two machines
// that synchronise at the same time, each through its own process, converge with nothing lost,
// and a save edited through one process is what the other serves next.
TEST(PostgresBackend, TwoMachinesThroughTwoServerProcessesConverge) {
    PostgresServer* postgres = PostgresServer::shared();
    if (postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
    ServerProcess first = ServerProcess::start_on(postgres->fresh_database());
    ServerProcess second = ServerProcess::start_sharing(first);
    Machine a(first.url()), b(second.url());
    a.write("shared.sav", "from a");
    a.sync();
    for (int round = 0; round < 4; ++round) {
        a.write("a" + std::to_string(round) + ".sav", "from a, round " + std::to_string(round));
        b.write("b" + std::to_string(round) + ".sav", "from b, round " + std::to_string(round));
        RunResult ra, rb;
        std::thread ta([&] { ra = a.rovak({"-s"}); });
        std::thread tb([&] { rb = b.rovak({"-s"}); });
        ta.join();
        tb.join();
        EXPECT_EQ(ra.exit_code, 0) << ra.err;
        EXPECT_EQ(rb.exit_code, 0) << rb.err;
    }
    b.sync();
    b.write("shared.sav", "edited by b");
    b.sync();
    a.sync();
    EXPECT_EQ(read_file(a.saves() / "shared.sav"), "edited by b");
    b.sync();
    EXPECT_EQ(a.folder(), b.folder());
    EXPECT_EQ(a.folder().size(), 9u);
    EXPECT_EQ(a.folder(), server_state(first.port(), "Joc"));
    EXPECT_EQ(a.folder(), server_state(second.port(), "Joc"));
}

// The accounts live in the database, so the account commands reach them there.
TEST(PostgresBackend, AccountCommandsWorkOnTheDatabase) {
    PostgresServer* postgres = PostgresServer::shared();
    if (postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
    const std::string db = postgres->fresh_database();
    ServerProcess server = ServerProcess::start_on(db, {{"jugador", "secret"}, {"convidat", "altre"}});
    auto list = [&] { return run({ROVAK_SERVER_BIN, "account", "list", "--db", db}).out; };
    EXPECT_EQ(list(), "convidat\t0\t0\tdefecte\tactiu\njugador\t0\t0\tdefecte\tactiu\n");
    EXPECT_EQ(run({ROVAK_SERVER_BIN, "account", "remove", "convidat", "--db", db, "--yes"}).exit_code, 0);
    EXPECT_EQ(list(), "jugador\t0\t0\tdefecte\tactiu\n");
    httplib::Client c("127.0.0.1", server.port());
    c.set_basic_auth("convidat", "altre");
    auto refused = c.Get("/api/v1/videojocs");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

// The load balancer's health check follows the database: 503 while it is down, 200 again once
// it is back, and the same server process serves requests again without a restart.
TEST(PostgresBackend, HealthFollowsTheDatabase) {
    auto postgres = PostgresServer::start();
    if (postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
    ServerProcess server = ServerProcess::start_on(postgres->fresh_database());
    httplib::Client c("127.0.0.1", server.port());
    auto health = [&] {
        auto res = c.Get("/healthz");
        return res ? res->status : -1;
    };
    server_put(server.port(), "Joc", "s.sav", "before");
    EXPECT_EQ(health(), 200);
    postgres->stop();
    EXPECT_EQ(health(), 503);
    postgres->restart();
    EXPECT_EQ(health(), 200);
    server_put(server.port(), "Joc", "s.sav", "after");
    EXPECT_EQ(server_state(server.port(), "Joc"), (Folder{{"s.sav", "after"}}));
}

httplib::Result get_as(int port, const std::string& usuari, const std::string& contrasenya) {
    httplib::Client client("127.0.0.1", port);
    client.set_basic_auth(usuari, contrasenya);
    return client.Get("/api/v1/videojocs");
}

// The login throttle's records live in the database: a name shut out through one process is
// shut out through every other, within a refresh, and through a process started afterwards, as
// after a restart.
TEST(PostgresBackend, TheLoginThrottleIsSharedByEveryProcessAndOutlastsARestart) {
    PostgresServer* postgres = PostgresServer::shared();
    if (postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
    const std::vector<std::string> slow = {"--failed-login-delay-ms", "60000"};
    ServerProcess first = ServerProcess::start_on(postgres->fresh_database(), {{"jugador", "secret"}}, slow);
    ServerProcess second = ServerProcess::start_sharing(first, slow);
    auto guess = get_as(first.port(), "jugador", "guess");
    ASSERT_TRUE(guess);
    ASSERT_EQ(guess->status, 401);

    int status = 0;
    for (int i = 0; i < 100 && status != 429; ++i) {
        auto res = get_as(second.port(), "jugador", "secret");
        status = res ? res->status : -1;
        if (status != 429) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 429);

    ServerProcess restarted = ServerProcess::start_sharing(first, slow);
    auto after = get_as(restarted.port(), "jugador", "secret");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 429);
    EXPECT_GT(std::atoi(after->get_header_value("Retry-After").c_str()), 50);
}

// Each account keeps its own revision, so that writes of different accounts never queue on one
// row: a write raises its account's revision only, and the revision never goes back.
TEST(PostgresBackend, EachAccountHasItsOwnRevision) {
    PostgresServer* postgres = PostgresServer::shared();
    if (postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
    ServerProcess server =
        ServerProcess::start_on(postgres->fresh_database(), {{"jugador", "secret"}, {"altre", "secret2"}});
    auto revision = [&](const std::string& usuari, const std::string& contrasenya) {
        auto res = get_as(server.port(), usuari, contrasenya);
        return res && res->status == 200 ? std::stoll(res->get_header_value("X-Rovak-Revision")) : -1;
    };
    const long long jugador_before = revision("jugador", "secret");
    const long long altre_before = revision("altre", "secret2");
    server_put(server.port(), "Joc", "s.sav", "one");
    server_put(server.port(), "Joc", "s.sav", "two");
    const long long jugador_after = revision("jugador", "secret");
    EXPECT_GT(jugador_after, jugador_before);
    EXPECT_EQ(revision("altre", "secret2"), altre_before);
    server_put(server.port(), "Joc", "t.sav", "three");
    EXPECT_GT(revision("jugador", "secret"), jugador_after);
}

}  // namespace
}  // namespace rovak::test
