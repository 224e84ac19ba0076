#include <httplib.h>

#include <thread>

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
    EXPECT_EQ(list(), "convidat\njugador\n");
    EXPECT_EQ(run({ROVAK_SERVER_BIN, "account", "remove", "convidat", "--db", db}).exit_code, 0);
    EXPECT_EQ(list(), "jugador\n");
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

}  // namespace
}  // namespace rovak::test
