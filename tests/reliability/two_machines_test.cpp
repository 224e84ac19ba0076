#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "gated_proxy.h"
#include "machine.h"
#include "rovak/rovak.h"
#include "support/scoped_env.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

// One way into a synchronisation of machine A; what it reported, on whichever stream.
struct EntryPoint {
    std::string name;
    std::function<std::string(const Machine&)> sync;
    // Runs inside the test process, which then takes A's home and folders as its own.
    bool in_process = false;
};

std::string reported(const RunResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out + r.err;
}

std::string reported(const Result<Rovak::SyncJoc>& r) {
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r) return {};
    EXPECT_FALSE(r->save_error.has_value());
    return r->report;
}

const EntryPoint command_line_s{"command_line_s", [](const Machine& m) { return reported(m.rovak({"-s"})); }};

// Every way the command line, the window, its worker and the folder watcher start one.
const std::vector<EntryPoint> entry_points = {
    command_line_s,
    {"wrap_before_and_after_play",
     [](const Machine& m) {
         return reported(m.rovak({"--wrap", m.joc, "--", "true"}));
     }},
    // The window's "Sincronitzar tots" and its background worker.
    {"every_game_in_the_window",
     [](const Machine&) {
         auto rovak = Rovak::default_();
         EXPECT_TRUE(rovak.ok()) << rovak.error().message;
         if (!rovak) return std::string();
         auto report = rovak->sync_all(false);
         EXPECT_TRUE(report.ok()) << report.error().message;
         return report ? *report : std::string();
     },
     true},
    // The window's button on one game's card.
    {"one_game_from_its_card",
     [](const Machine& m) {
         auto joc = Videojoc::new_(m.saves().string());
         EXPECT_TRUE(joc.ok());
         joc->nom = m.joc;
         return reported(Rovak::sync_joc_i_guardar(std::nullopt, *joc));
     },
     true},
    // The folder watcher and the worker's one-game command.
    {"one_game_by_name",
     [](const Machine& m) {
         Videojoc joc;
         return reported(Rovak::sync_joc_per_nom(std::nullopt, m.joc, joc));
     },
     true},
};

// While it lives, this process uses `m`'s home, configuration and data as a front end
// started by that user would.
struct AtHomeOf {
    explicit AtHomeOf(const Machine& m)
        : home("HOME", m.home.str().c_str()),
          config("XDG_CONFIG_HOME", (m.home.path() / "xdg").c_str()),
          data("XDG_DATA_HOME", (m.home.path() / "data").c_str()),
          state("XDG_STATE_HOME", nullptr) {}
    ScopedEnv home, config, data, state;
};

// Two machines sharing one real server; machine A reaches it through a proxy that can hold
// one of its requests. Every version the player writes is noted, so that after each case the
// test can check that each one still exists in a folder or on the server.
struct World {
    ServerProcess server = ServerProcess::start();
    std::optional<ServerOnDatabase> restarted;
    GatedProxy proxy{server.port()};
    Machine a{proxy.url()};
    Machine b{server.url()};
    std::set<std::string> written;
    // Set by a case that cannot be played on this machine.
    std::string skipped;

    // Stops the server, lets `while_stopped` work on its database files, and starts it again
    // on the same port, so that both machines reach it at the URL they know.
    void restart_server(const std::function<void(const fs::path& db)>& while_stopped) {
        if (restarted) {
            restarted.reset();
        } else {
            server.child().signal(SIGTERM);
            server.child().wait();
        }
        while_stopped(server.db_path());
        restarted.emplace(server.db_path(), server.port());
    }

    void write(const Machine& m, const std::string& nom, const std::string& contingut) {
        m.write(nom, contingut);
        written.insert(contingut);
    }
    // The player deleted or overwrote this version on purpose.
    void retire(const std::string& contingut) { written.erase(contingut); }

    // The synchronisation of A that a case is about, through the entry point under test;
    // A's other runs are plain `rovak -s`.
    std::string sync_a() { return entry.sync(a); }

    // Starts A's synchronisation, holds A's next request of `method` at the proxy (A has
    // listed and decided by then), runs `meanwhile`, then lets A go on. A must finish well.
    void race(const std::string& method, const std::function<void()>& meanwhile) {
        proxy.hold_next(method);
        std::thread run([&] { a_report = sync_a(); });
        const bool held = proxy.wait_until_held();
        EXPECT_TRUE(held) << "A never sent a " << method;
        if (held) meanwhile();
        proxy.release();
        run.join();
    }

    void expect_nothing_lost() const {
        std::set<std::string> present;
        for (const Machine* m : {&a, &b})
            for (const auto& [nom, contingut] : m->folder()) present.insert(contingut);
        for (const auto& [nom, contingut] : server_state(server.port(), "Joc")) present.insert(contingut);
        for (const std::string& version : written)
            EXPECT_TRUE(present.contains(version)) << "lost: " << version.substr(0, 40);
    }

    std::string a_report;
    EntryPoint entry = command_line_s;
};

struct Case {
    std::string name;
    std::function<void(World&)> play;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const EntryPoint& e, std::ostream* os) {
    *os << e.name;
}

const std::vector<Case> cases = {
    {"A's upload races B's newer edit of the same save",
     [](World& w) {
         w.write(w.a, "x.sav", "v1");
         w.a.sync();
         w.b.sync();
         w.retire("v1");
         w.write(w.a, "x.sav", "v2 from A");
         w.write(w.b, "x.sav", "v3 from B");
         w.race("POST", [&] {
             EXPECT_NE(w.b.sync().out.find("⬆ Pujar partida local (local modificat)"), std::string::npos);
         });
         EXPECT_NE(w.a_report.find("⚠ Conflicte: x.sav"), std::string::npos) << w.a_report;
     }},
    {"A's deletion races B's newer edit of the same save",
     [](World& w) {
         w.write(w.a, "x.sav", "v1");
         w.write(w.a, "other.sav", "untouched");
         w.a.sync();
         w.b.sync();
         w.retire("v1");
         w.a.remove("x.sav");
         w.write(w.b, "x.sav", "v3 from B");
         w.race("DELETE", [&] { w.b.sync(); });
         EXPECT_NE(w.a_report.find("⬇ Descarregar partida remota: x.sav"), std::string::npos) << w.a_report;
     }},
};

// A copy of a database's files (the main file and what its journal holds) into `to`.
void copy_database(const fs::path& db, const fs::path& to) {
    fs::create_directories(to);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path file = db.string() + suffix;
        fs::remove(to / (db.filename().string() + suffix));
        if (fs::exists(file)) fs::copy_file(file, to / (db.filename().string() + suffix));
    }
}

void restore_database(const fs::path& from, const fs::path& db) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path file = db.string() + suffix;
        fs::remove(file);
        fs::path saved = from / (db.filename().string() + suffix);
        if (fs::exists(saved)) fs::copy_file(saved, file);
    }
}

const std::string long_name = std::string(228, 'n') + "_end.sav";  // 236 bytes

const std::vector<Case> more_cases = {
    {"the server is put back from last week's copy",
     [](World& w) {
         w.write(w.a, "x.sav", "v1");
         w.a.sync();
         w.b.sync();
         TempDir backup;
         w.restart_server([&](const fs::path& db) { copy_database(db, backup.path()); });
         w.retire("v1");
         w.write(w.a, "x.sav", "v2, after the copy");
         w.write(w.a, "y.sav", "created after the copy");
         w.a.sync();
         w.b.sync();
         w.restart_server([&](const fs::path& db) { restore_database(backup.path(), db); });
         const std::string report = w.sync_a();
         const std::string said = "El servidor ha perdut canvis";
         EXPECT_NE(report.find(said), std::string::npos) << report;
         EXPECT_EQ(report.find(said), report.rfind(said)) << "said once";
         EXPECT_EQ(report.find("❌"), std::string::npos) << report;
         EXPECT_EQ(report.find("⬇"), std::string::npos) << report;
     }},
    {"the drive is not mounted and the folder is empty",
     [](World& w) {
         w.write(w.a, "s1.sav", "one");
         w.write(w.a, "s2.sav", "two");
         w.a.sync();
         w.b.sync();
         const Folder before = w.a.folder();
         for (const auto& [nom, contingut] : before) w.a.remove(nom);
         const std::string report = w.sync_a();
         EXPECT_NE(report.find("⚠ Eliminacions omeses"), std::string::npos) << report;
         EXPECT_NE(report.find("--allow-deletes Joc"), std::string::npos) << report;
         EXPECT_EQ(report.find("❌"), std::string::npos) << report;
         EXPECT_EQ(server_state(w.server.port(), "Joc"), before);
         EXPECT_EQ(w.b.sync().out.find("❌"), std::string::npos);
         // The drive is back.
         for (const auto& [nom, contingut] : before) w.a.write(nom, contingut);
     }},
    {"the player really deleted every save and confirms it",
     [](World& w) {
         w.write(w.a, "s1.sav", "one");
         w.write(w.a, "s2.sav", "two");
         w.a.sync();
         w.b.sync();
         w.a.remove("s1.sav");
         w.a.remove("s2.sav");
         w.retire("one");
         w.retire("two");
         auto confirmed = w.a.rovak({"-s", "--allow-deletes", "Joc"});
         EXPECT_EQ(confirmed.exit_code, 0) << confirmed.err;
         EXPECT_NE(confirmed.out.find("❌ Eliminar remot: s1.sav"), std::string::npos) << confirmed.out;
         EXPECT_TRUE(server_state(w.server.port(), "Joc").empty());
     }},
    {"the folder is on another file system than at the last run",
     [](World& w) {
         // The game's folder is a link to where the "drive" is mounted; unmounting leaves an
         // empty folder on another file system in its place.
         const fs::path disk = w.a.home.path() / "disk";
         fs::rename(w.a.saves(), disk);
         fs::create_directory_symlink(disk, w.a.saves());
         w.write(w.a, "only.sav", "the only save");
         w.a.sync();
         w.b.sync();
         TempDir elsewhere("/dev/shm");
         struct stat here {
         }, there{};
         if (::stat(disk.c_str(), &here) != 0 || ::stat(elsewhere.path().c_str(), &there) != 0 ||
             here.st_dev == there.st_dev) {
             w.skipped = "no second file system to stand for an unmounted drive";
             return;
         }
         fs::remove(w.a.saves());
         fs::create_directory_symlink(elsewhere.path(), w.a.saves());
         const std::string report = w.a.sync().out;
         EXPECT_NE(report.find("⚠ Eliminacions omeses"), std::string::npos) << report;
         EXPECT_EQ(server_state(w.server.port(), "Joc"), (Folder{{"only.sav", "the only save"}}));
         // Still held back at the next run, until the drive is back.
         EXPECT_NE(w.a.sync().out.find("⚠ Eliminacions omeses"), std::string::npos);
         fs::remove(w.a.saves());
         fs::create_directory_symlink(disk, w.a.saves());
     }},
    {"both machines change a save whose name is 236 bytes",
     [](World& w) {
         w.write(w.a, long_name, "first");
         w.a.sync();
         w.b.sync();
         w.retire("first");
         w.write(w.a, long_name, "A's version");
         w.write(w.b, long_name, "B's version");
         w.a.sync();
         const std::string report = w.b.sync().out;
         EXPECT_NE(report.find("⚠ Conflicte: " + long_name), std::string::npos) << report;
     }},
};

class TwoMachines : public ::testing::TestWithParam<Case> {};

TEST_P(TwoMachines, EveryVersionThePlayerWroteSurvivesAndTheMachinesConverge) {
    World world;
    GetParam().play(world);
    if (!world.skipped.empty()) GTEST_SKIP() << world.skipped;
    if (HasFatalFailure()) return;
    world.expect_nothing_lost();
    // Two more rounds put everything in step, still losing nothing.
    world.a.sync();
    world.b.sync();
    world.a.sync();
    EXPECT_EQ(world.a.folder(), world.b.folder());
    EXPECT_EQ(world.a.folder(), server_state(world.server.port(), "Joc"));
    world.expect_nothing_lost();
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Races, TwoMachines, ::testing::ValuesIn(cases), case_name);
INSTANTIATE_TEST_SUITE_P(LostData, TwoMachines, ::testing::ValuesIn(more_cases), case_name);

// The server put back from a copy, the drive that is not mounted and the machine that races
// this one end the same way whichever way the synchronisation was started.
class EveryEntryPoint : public ::testing::TestWithParam<std::tuple<EntryPoint, Case>> {};

TEST_P(EveryEntryPoint, KeepsEveryGuard) {
    World world;
    world.entry = std::get<0>(GetParam());
    std::optional<AtHomeOf> at_home;
    if (world.entry.in_process) at_home.emplace(world.a);
    std::get<1>(GetParam()).play(world);
    if (HasFatalFailure()) return;
    world.expect_nothing_lost();
    world.a.sync();
    world.b.sync();
    world.a.sync();
    EXPECT_EQ(world.a.folder(), world.b.folder());
    EXPECT_EQ(world.a.folder(), server_state(world.server.port(), "Joc"));
    world.expect_nothing_lost();
}

const std::vector<Case> guarded_cases = {cases[0], cases[1], more_cases[0], more_cases[1]};

std::string entry_case_name(const ::testing::TestParamInfo<std::tuple<EntryPoint, Case>>& info) {
    return std::get<0>(info.param).name + "_" +
           case_name(::testing::TestParamInfo<Case>(std::get<1>(info.param), 0));
}

INSTANTIATE_TEST_SUITE_P(Guards, EveryEntryPoint,
                         ::testing::Combine(::testing::ValuesIn(entry_points),
                                            ::testing::ValuesIn(guarded_cases)),
                         entry_case_name);

// A test-mode run writes nothing, so no write of it can race: it meets the other two cases.
const EntryPoint command_line_t{"command_line_t", [](const Machine& m) { return reported(m.rovak({"-t"})); }};
INSTANTIATE_TEST_SUITE_P(TestMode, EveryEntryPoint,
                         ::testing::Combine(::testing::Values(command_line_t),
                                            ::testing::Values(more_cases[0], more_cases[1])),
                         entry_case_name);

}  // namespace
}  // namespace rovak::test
