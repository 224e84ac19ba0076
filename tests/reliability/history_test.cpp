/*
 * Checks that a client copies a save into its local history before replacing or deleting it, and
 * that the history can be listed, restored and limited. The History fixture runs a client core
 * in-process over an in-memory server whose hooks change files between the steps of a run.
 * EveryPath feeds one test with a prepare step, an act step and the expected old and new contents
 * for several ways a save can be replaced or deleted. The other tests use the fixture for restores
 * and a failing copy, or drive HistorialLocal directly for its limits, its shared index and the
 * sweeping of leftovers.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "rovak/rovak.h"
#include "support/fake_folder.h"
#include "support/scoped_env.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

// The hooked server, with one more moment: after the scan, before the listing is made.
class StampingAPI : public HookedAPI {
public:
    std::function<void()> before_listing;
    Result<std::vector<PartidaGuardada>> get_partides_guardades(const Videojoc& joc) override {
        // The hook is emptied before it runs, so a second listing in the same run, as after a
        // refused upload, does not fire it again.
        if (before_listing) std::exchange(before_listing, nullptr)();
        return HookedAPI::get_partides_guardades(joc);
    }
};

// One enabled game in a client core whose server is the hooked in-memory one,
// with the user's data folder (and so the history) in the test's own folder.
class History : public ::testing::Test {
public:
    static constexpr const char* JOC = "Joc";

    History() {
        fs::create_directories(folder());
        auto api = std::make_unique<StampingAPI>();
        // Taken before ownership moves into the core below; the pointer lets the tests change the
        // server's saves and hooks, and is valid as long as rovak holds that API.
        servidor = api.get();
        servidor->jocs[JOC];
        rovak.emplace(std::move(Rovak::with_api((arrel / "config.toml").string(), std::move(api)).value()));
        EXPECT_FALSE(rovak->afegir_joc(folder().string(), JOC).value());
    }

    fs::path folder() const { return arrel / "Partides"; }
    fs::path data_home() const { return arrel / "dades"; }
    void local(const std::string& nom, const std::string& contingut) {
        write_file(folder() / nom, contingut);
    }
    void remote(const std::string& nom, const std::string& contingut) {
        servidor->jocs[JOC][nom] = contingut;
    }

    std::string sync() {
        auto report = rovak->sync_all(false);
        EXPECT_TRUE(report.ok()) << report.error().message;
        return report.ok() ? *report : std::string();
    }

    // The contents the history holds for one save, newest first, with why each was kept.
    std::vector<std::pair<std::string, std::string>> kept(const std::string& nom) {
        HistorialLocal historial = rovak->historial().value();
        std::vector<std::pair<std::string, std::string>> out;
        const std::vector<VersioLocal> versions = historial.versions(JOC).value();
        for (const VersioLocal& versio : versions) {
            // The list covers the whole game, so other saves are skipped; the order of versions()
            // is kept, which is why front() is the newest for callers.
            if (versio.nom != nom) continue;
            Contingut contingut = historial.contingut(JOC, versio.hash).value();
            out.emplace_back(std::string(contingut.begin(), contingut.end()), versio.motiu);
        }
        return out;
    }

    // The game folder holds saves only, and the server never received anything of the history.
    void expect_history_outside_the_game() {
        const std::string historial = rovak->historial()->arrel();
        EXPECT_TRUE(historial.starts_with(data_home().string())) << historial;
        for (const auto& entry : fs::directory_iterator(folder())) {
            EXPECT_TRUE(entry.is_regular_file()) << entry.path();
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        }
        for (const auto& [nom, contingut] : servidor->jocs.at(JOC)) EXPECT_TRUE(nom.ends_with(".sav")) << nom;
    }

    // Replaces the nanoseconds of the modification time and keeps its seconds and the access time,
    // so two stamps can differ by less than a second.
    static void set_stamp_ns(const fs::path& path, long ns) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec, ns}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Declaration order matters: data uses this path when it is built, and is itself set before
    // the constructor body opens the core. Destruction runs backwards, so the core goes first,
    // then data, and the folder last.
    TempDir arrel;
    ScopedEnv data{"XDG_DATA_HOME", data_home().c_str()};
    StampingAPI* servidor = nullptr;
    std::optional<Rovak> rovak;
};

// One row of the table below. The steps are plain function pointers, so the lambdas that fill them
// cannot capture and reach the fixture through their argument.
struct PathCase {
    const char* label;
    void (*prepare)(History&);
    void (*act)(History&);
    const char* old;  // what save.sav held before the path replaced or deleted it
    std::string_view motiu;
    const char* after;  // what save.sav holds afterwards; null: deleted
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.label;
}

class EveryPath : public History, public ::testing::WithParamInterface<PathCase> {};

TEST_P(EveryPath, KeepsTheOldContentInTheHistoryFirst) {
    const PathCase& c = GetParam();
    c.prepare(*this);
    c.act(*this);

    // prepare may already have kept something: in the restore case its second sync keeps v1, then
    // act keeps v2. So the newest entry is compared, not the number of entries.
    const auto versions = kept("save.sav");
    ASSERT_FALSE(versions.empty());
    EXPECT_EQ(versions.front(), std::make_pair(std::string(c.old), std::string(c.motiu)));
    if (c.after != nullptr)
        EXPECT_EQ(read_file(folder() / "save.sav"), c.after);
    else
        EXPECT_FALSE(fs::exists(folder() / "save.sav"));
    expect_history_outside_the_game();
}

// Leaves the client with v1 as the last synced content and the server one step ahead, so the next
// run downloads over a file that did not change locally.
void synced_v1_then_server_v2(History& h) {
    h.local("save.sav", "v1");
    h.sync();
    h.remote("save.sav", "v2");
}

void just_sync(History& h) {
    h.sync();
}

INSTANTIATE_TEST_SUITE_P(
    OverwritesAndDeletions, EveryPath,
    ::testing::Values(PathCase{"download_over_an_unchanged_save", synced_v1_then_server_v2, just_sync, "v1",
                               motiu::DESCARREGA, "v2"},
                      PathCase{"deletion_carried_from_the_server",
                               [](History& h) {
                                   auto& t = h;
                                   t.local("save.sav", "v1");
                                   t.sync();
                                   // v1 was synced and is unchanged locally, so its absence on the
                                   // server reads as a deletion to carry over, not as a new save
                                   // to upload.
                                   t.servidor->jocs.at(History::JOC).erase("save.sav");
                               },
                               just_sync, "v1", motiu::ELIMINACIO, nullptr},
                      PathCase{"download_over_what_the_game_wrote_during_the_run",
                               [](History& h) {
                                   synced_v1_then_server_v2(h);
                                   auto& t = h;
                                   // The run scanned v1, but the file holds "v1 del joc" when the
                                   // download replaces it: the history must keep what is on disk
                                   // at that moment, not what the scan saw.
                                   t.servidor->on_listing = [&t] { t.local("save.sav", "v1 del joc"); };
                               },
                               just_sync, "v1 del joc", motiu::DESCARREGA, "v2"},
                      PathCase{"new_on_the_server_over_a_file_that_appeared_during_the_run",
                               [](History& h) {
                                   auto& t = h;
                                   // The scan sees no save.sav at all, so the run takes it as new
                                   // on the server; the file created meanwhile still has to be
                                   // kept before v2 lands on it.
                                   t.remote("save.sav", "v2");
                                   t.servidor->on_listing = [&t] { t.local("save.sav", "nou"); };
                               },
                               just_sync, "nou", motiu::DESCARREGA, "v2"},
                      PathCase{"conflict_won_by_the_server_copy",
                               [](History& h) {
                                   auto& t = h;
                                   // Nothing was synced before, so the two different contents
                                   // share no known version and neither can count as a plain
                                   // change of the other.
                                   t.local("save.sav", "meva");
                                   t.remote("save.sav", "seva");
                                   // The local stamp is read at the scan, the server record's at the listing.
                                   History::set_stamp_ns(t.folder() / "save.sav", 100);
                                   // At 900 against the 100 seen by the scan, the server's record
                                   // is the later one, so "seva" takes the name and "meva" goes to
                                   // the history.
                                   t.servidor->before_listing = [&t] {
                                       History::set_stamp_ns(t.folder() / "save.sav", 900);
                                   };
                               },
                               just_sync, "meva", motiu::CONFLICTE, "seva"},
                      PathCase{"conflict_found_by_listing_again_after_a_refused_upload",
                               [](History& h) {
                                   auto& t = h;
                                   t.local("save.sav", "v1");
                                   t.sync();
                                   // With v1 as the last synced content, this is at first an
                                   // ordinary upload; the conflict appears after the server
                                   // refuses it and lists "seva".
                                   t.local("save.sav", "meva");
                                   History::set_stamp_ns(t.folder() / "save.sav", 100);
                                   t.servidor->before_listing = [&t] {
                                       History::set_stamp_ns(t.folder() / "save.sav", 900);
                                   };
                                   // Another machine's upload lands between the listing and this
                                   // run's upload, which the server then refuses.
                                   t.servidor->on_listing = [&t] { t.remote("save.sav", "seva"); };
                               },
                               just_sync, "meva", motiu::CONFLICTE, "seva"},
                      PathCase{"restore",
                               [](History& h) {
                                   synced_v1_then_server_v2(h);
                                   h.sync();
                               },
                               [](History& h) {
                                   auto fet = h.rovak->restaurar(History::JOC, "save.sav", std::nullopt);
                                   ASSERT_TRUE(fet.ok()) << fet.error().message;
                                   EXPECT_FALSE(fet->refus) << *fet->refus;
                               },
                               "v2", motiu::RESTAURACIO, "v1"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(History, RestoresExactBytesAlsoOfADeletedSaveAndTheNextSyncUploadsThem) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    local("save.sav", bytes);
    sync();
    servidor->jocs.at(JOC).erase("save.sav");
    sync();
    ASSERT_FALSE(fs::exists(folder() / "save.sav"));

    auto fet = rovak->restaurar(JOC, "save.sav", std::nullopt);
    ASSERT_TRUE(fet.ok()) << fet.error().message;
    ASSERT_FALSE(fet->refus) << *fet->refus;
    EXPECT_EQ(read_file(folder() / "save.sav"), bytes);
    // The line has no "(local modificat)": after the deletion the client has no synced version of
    // this save to compare with, so it goes up as new.
    EXPECT_EQ(sync(), "\n* Joc:\n    ⬆ Pujar partida local: save.sav\n");
    EXPECT_EQ(servidor->jocs.at(JOC).at("save.sav"), bytes);
}

TEST_F(History, RestoresTheNamedVersionAndRefusesWhatItCannotFind) {
    local("save.sav", "v1");
    sync();
    // Each download keeps what it replaces, so v1 and v2 end up in the local history while v3 is
    // in the folder.
    for (const char* v : {"v2", "v3"}) {
        remote("save.sav", v);
        sync();
    }
    const auto versions = rovak->versions_joc(JOC).value();
    ASSERT_EQ(versions.size(), 2u);  // v2 and v1, newest first
    const std::string id_v1 = versions[1].id();

    auto fet = rovak->restaurar(JOC, "save.sav", id_v1);
    ASSERT_TRUE(fet.ok() && !fet->refus);
    EXPECT_EQ(read_file(folder() / "save.sav"), "v1");

    // Without a version: the newest that differs from what the save holds now (v3, kept by the restore).
    fet = rovak->restaurar(JOC, "save.sav", std::nullopt);
    ASSERT_TRUE(fet.ok() && !fet->refus);
    EXPECT_EQ(read_file(folder() / "save.sav"), "v3");

    const std::string before = read_file(folder() / "save.sav");
    // In turn: an unknown game, a name that leads out of the folder, an id no version has, and a
    // save with no history. Each call succeeds and carries its reason in refus, so a refusal is
    // told apart from a failure to run.
    for (auto [joc, nom, versio] :
         {std::tuple<std::string, std::string, std::optional<std::string>>{"Cap", "save.sav", std::nullopt},
          {JOC, "../save.sav", std::nullopt},
          {JOC, "save.sav", "ffffffffffff"},
          {JOC, "altra.sav", std::nullopt}}) {
        auto refus = rovak->restaurar(joc, nom, versio);
        ASSERT_TRUE(refus.ok()) << refus.error().message;
        EXPECT_TRUE(refus->refus) << joc << " " << nom;
    }
    EXPECT_EQ(read_file(folder() / "save.sav"), before);
}

TEST(HistoryLimits, KeepTheNewestVersionsPerSaveAndTheBytesPerGame) {
    TempDir dir;
    const std::string save = (dir / "save.sav").string();
    auto copies = [&](const HistorialLocal& h) {
        return std::distance(fs::directory_iterator(h.carpeta_joc("Joc") + "/copies"),
                             fs::directory_iterator());
    };

    // Three versions per save, 512 MiB per game. The contents go 0, 1, 2, 3, 4, 0, so 0, 4 and 3
    // remain, newest first.
    HistorialLocal per_partida((dir / "a").string(), LimitsHistorial{3, 512});
    for (int i = 0; i < 6; ++i) {
        write_file(save, "versio " + std::to_string(i % 5));  // the sixth repeats the first content
        ASSERT_TRUE(per_partida.guardar("Joc", "save.sav", save, motiu::DESCARREGA).ok());
    }
    auto versions = per_partida.versions("Joc").value();
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(per_partida.contingut("Joc", versions[0].hash).value(),
              Contingut({'v', 'e', 'r', 's', 'i', 'o', ' ', '0'}));
    EXPECT_EQ(copies(per_partida), 3);
    // The same content twice in a row is one version.
    ASSERT_TRUE(per_partida.guardar("Joc", "save.sav", save, motiu::DESCARREGA).ok());
    EXPECT_EQ(per_partida.versions("Joc")->size(), 3u);

    // 1 MiB per game holds two of these and never drops the version just kept,
    // even when that one alone is over the limit.
    HistorialLocal per_joc((dir / "b").string(), LimitsHistorial{20, 1});
    // Each file is 400 KiB: a and b make 800 KiB, c makes 1200, over 1024, so a goes. Different
    // names keep the per-save limit of 20 out of play.
    for (char c : {'a', 'b', 'c'}) {
        write_file(save, std::string(400 * 1024, c));
        ASSERT_TRUE(per_joc.guardar("Joc", std::string(1, c) + ".sav", save, motiu::ELIMINACIO).ok());
    }
    versions = per_joc.versions("Joc").value();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].nom, "c.sav");
    EXPECT_EQ(versions[1].nom, "b.sav");
    write_file(save, std::string(2 * 1024 * 1024, 'd'));
    ASSERT_TRUE(per_joc.guardar("Joc", "d.sav", save, motiu::ELIMINACIO).ok());
    versions = per_joc.versions("Joc").value();
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].nom, "d.sav");
    EXPECT_EQ(copies(per_joc), 1);
}

// Two processes keeping versions of one game in turn (two objects here, as each run has
// its own): neither loses what the other kept, though each remembers the index it wrote.
// A copy that an interrupted run left half-made is swept by the next run's first version.
TEST(HistoryIndex, WritersInTurnKeepEachOthersVersionsAndLeftoversAreSwept) {
    TempDir dir;
    const std::string save = (dir / "save.sav").string();
    // Both objects point at one folder, so an index held in memory by one goes stale as soon as
    // the other writes.
    HistorialLocal primer((dir / "h").string(), LimitsHistorial{});
    HistorialLocal segon((dir / "h").string(), LimitsHistorial{});
    int n = 0;
    auto guardar = [&](HistorialLocal& h) {
        write_file(save, "versio " + std::to_string(n++));
        ASSERT_TRUE(h.guardar("Joc", "save.sav", save, motiu::DESCARREGA).ok());
    };
    guardar(primer);
    // Placed after primer's first version, so the copies folder exists, and before segon's first,
    // which is the one that must sweep it.
    const fs::path sobrant = fs::path(primer.carpeta_joc("Joc")) / "copies" / ".rovak-tmp-sobrant";
    write_file(sobrant, "mig");
    guardar(segon);
    EXPECT_FALSE(fs::exists(sobrant));
    guardar(primer);
    // Two in a row from one object, then the other: segon last saw the index two versions ago and
    // must add to the current one.
    guardar(primer);
    guardar(segon);
    const auto versions = primer.versions("Joc").value();
    ASSERT_EQ(versions.size(), 5u);
    for (const VersioLocal& v : versions) EXPECT_TRUE(primer.contingut("Joc", v.hash).ok()) << v.hash;
}

// A reflink writes no bytes, so a file size limit cannot make it fail.
bool offers_reflinks(const fs::path& folder) {
    // The probe runs in the folder it is asked about, as support depends on the file system; the
    // caller passes arrel, which also holds the history.
    const fs::path a = folder / "reflink-a", b = folder / "reflink-b";
    write_file(a, "x");
    int from = ::open(a.c_str(), O_RDONLY), to = ::open(b.c_str(), O_WRONLY | O_CREAT, 0600);
    const bool ok = ::ioctl(to, FICLONE, from) == 0;
    ::close(from);
    ::close(to);
    fs::remove(a);
    fs::remove(b);
    return ok;
}

TEST_F(History, AFullDiskWhileCopyingLeavesTheSaveUntouchedAndTheRunGoesOn) {
    if (offers_reflinks(arrel.path())) GTEST_SKIP() << "the file system copies by reflink";
    // 4096 bytes exceed the 1024 limit below, so the history copy fails, while "v2" and "n" fit.
    // The failure thus comes from the copy and not from the download or the upload.
    const std::string big(4096, 'a');
    local("save.sav", big);
    sync();
    remote("save.sav", "v2");
    local("nova.sav", "n");
    {
        FileSizeLimit limit(1024);
        const std::string report = sync();
        EXPECT_NE(report.find("    ❌ Sense còpia a l'historial, no s'ha tocat: save.sav ("),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find("    ⬆ Pujar partida local: nova.sav\n"), std::string::npos) << report;
    }
    EXPECT_EQ(read_file(folder() / "save.sav"), big);
    EXPECT_EQ(servidor->jocs.at(JOC).at("nova.sav"), "n");
    EXPECT_TRUE(kept("save.sav").empty());

    // The save kept its known hash: the next run decides the same way, now with its copy.
    EXPECT_EQ(sync(),
              "\n* Joc:\n    ✔ Partida OK: nova.sav\n    ⬇ Descarregar (remot modificat): save.sav\n");
    EXPECT_EQ(kept("save.sav").front().first, big);
    expect_history_outside_the_game();
}

}  // namespace
}  // namespace rovak::test
