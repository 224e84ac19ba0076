#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "machine.h"
#include "support/postgres_server.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

const std::string lost_changes = "El servidor ha perdut canvis";

void must_run(const std::vector<std::string>& argv) {
    RunResult result = run(argv);
    ASSERT_EQ(result.exit_code, 0) << argv.front() << ": " << result.out << result.err;
}

// What a restore must show the clients, on any backend. `take_copy` backs the running server's
// store up; once the server is stopped, `put_back` restores the copy as docs/server.md has it and
// names the database, which a new server process then serves where the old one did. Machine A
// syncs changes after the copy; on the restored server, machine B then writes more saves than
// A did, so that the revision climbs past the one A saw. A's next run must still see that the
// server lost changes: it deletes nothing and uploads again what the server lacks. With
// `at_new_address` the restored server listens elsewhere, and both machines are pointed there.
void expect_restore_is_seen(ServerProcess& server, const std::function<void()>& take_copy,
                            const std::function<std::string()>& put_back, bool at_new_address = false) {
    Machine a(server.url()), b(server.url());
    a.write("old.sav", "before the copy");
    a.sync();
    b.sync();
    take_copy();
    a.write("old.sav", "edited after the copy");
    a.write("new.sav", "made after the copy");
    a.sync();

    server.child().signal(SIGTERM);
    server.child().wait();
    ServerOnDatabase restored(put_back(), at_new_address ? 0 : server.port());
    if (at_new_address) {
        a.set_url(restored.url());
        b.set_url(restored.url());
    }
    for (int i = 0; i < 6; ++i) b.write("b" + std::to_string(i) + ".sav", "from b " + std::to_string(i));
    b.sync();

    RunResult run = a.rovak({"-s"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(lost_changes), std::string::npos) << run.out;
    const Folder folder = a.folder();
    EXPECT_EQ(folder.count("new.sav"), 1u) << run.out;
    if (folder.count("new.sav") != 0) {
        EXPECT_EQ(folder.at("new.sav"), "made after the copy");
    }
    EXPECT_TRUE(std::any_of(folder.begin(), folder.end(), [](const auto& save) {
        return save.second == "edited after the copy";
    })) << run.out;
    const Folder on_server = server_state(restored.port(), "Joc");
    ASSERT_EQ(on_server.count("new.sav"), 1u);
    EXPECT_EQ(on_server.at("new.sav"), "made after the copy");
    EXPECT_EQ(on_server.count("b5.sav"), 1u);
}

// `rovak-server backup` copies the SQLite file while the server runs. The copy goes back over
// the database file as it is, or is served as it is behind a new address: there the client has
// nothing recorded for that address, and still sees a store that lost what it saw at the old one.
TEST(Backup, SqliteCopyTakenWhileServingIsSeenAsARollbackOnceRestored) {
    for (const bool at_new_address : {false, true}) {
        SCOPED_TRACE(at_new_address ? "at a new address" : "over the database");
        ServerProcess server = ServerProcess::start();
        TempDir backups;
        const std::string copy = (backups.path() / "rovak-server.db").string();
        expect_restore_is_seen(
            server,
            [&] {
                must_run({ROVAK_SERVER_BIN, "backup", "--db", server.db_path(), copy});
            },
            [&] {
                EXPECT_FALSE(fs::exists(copy + "-wal")) << "the copy is one file";
                if (at_new_address) return copy;
                const std::string db = server.db_path();
                fs::copy_file(copy, db, fs::copy_options::overwrite_existing);
                fs::remove(db + "-wal");
                fs::remove(db + "-shm");
                return db;
            },
            at_new_address);
    }
}

// pg_dump of the running server's database; pg_restore over it and `rovak-server restored`.
TEST(Backup, PostgresDumpRestoredIsSeenAsARollback) {
    PostgresServer* postgres = PostgresServer::shared();
    if (postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
    const std::string db = postgres->fresh_database();
    ServerProcess server = ServerProcess::start_on(db);
    TempDir backups;
    const std::string dump = (backups.path() / "rovak.dump").string();
    expect_restore_is_seen(
        server,
        [&] {
            must_run({(postgres->bin() / "pg_dump").string(), "--format=custom", "--file=" + dump, db});
        },
        [&] {
            must_run({(postgres->bin() / "pg_restore").string(), "--clean", "--if-exists", "--dbname=" + db,
                      dump});
            must_run({ROVAK_SERVER_BIN, "restored", "--db", db});
            return db;
        });
}

// A copy of what is not a server's database is refused, and leaves nothing where it would go;
// so is a copy over the database itself, which would take the file from under its server.
TEST(Backup, RefusesWhatIsNotAServerDatabaseAndTheDatabaseItself) {
    TempDir dir;
    const std::string copy = (dir.path() / "copy.db").string();
    write_file(dir.path() / "notes.txt", "not a database");
    for (const std::string& db :
         {(dir.path() / "missing.db").string(), (dir.path() / "notes.txt").string()}) {
        RunResult result = run({ROVAK_SERVER_BIN, "backup", "--db", db, copy});
        EXPECT_EQ(result.exit_code, 1) << db;
        EXPECT_NE(result.err.find("no s'ha pogut fer la còpia"), std::string::npos) << result.err;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << "only the text file is there";

    ServerProcess server = ServerProcess::start();
    server_put(server.port(), "Joc", "s.sav", "kept");
    RunResult onto_itself = run({ROVAK_SERVER_BIN, "backup", "--db", server.db_path(), server.db_path()});
    EXPECT_EQ(onto_itself.exit_code, 1);
    EXPECT_NE(onto_itself.err.find("base de dades mateixa"), std::string::npos) << onto_itself.err;
    server_put(server.port(), "Joc", "t.sav", "after");
    // What the file holds, as a server started on it again reads it.
    server.child().signal(SIGTERM);
    server.child().wait();
    ServerOnDatabase again(server.db_path());
    EXPECT_EQ(server_state(again.port(), "Joc"), (Folder{{"s.sav", "kept"}, {"t.sav", "after"}}));
}

}  // namespace
}  // namespace rovak::test
