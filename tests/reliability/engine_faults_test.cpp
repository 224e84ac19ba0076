#include <filesystem>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "support/fake_folder.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

// The one backup of `nom` on a side, or "" when there is none.
std::string backup_of(const std::map<std::string, std::string>& estat, const std::string& nom) {
    std::string found;
    for (const auto& [name, contingut] : estat)
        if (name.starts_with("bck_") && name.ends_with("_" + nom)) found = name;
    return found;
}

using FolderChangesUnderTheRun = FakeFolder;

TEST_F(FolderChangesUnderTheRun, NothingIsCreatedThroughALinkWhoseTargetIsMissing) {
    fs::create_directory(m_arrel / "outside");
    fs::create_symlink("../outside/evil", carpeta() / "slot.sav");
    fs::create_symlink("../outside/real", carpeta() / "linked.sav");
    write_file(m_arrel / "outside/real", "v1");
    joc.partides_guardades = {};
    posar(Costat::Remot, "slot.sav", "from the server");

    // Found in the folder, with no request failing: reported on its line, and the run goes on.
    auto report = joc.sync(servidor, false);
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_NE(report->find("❌ No s'ha sincronitzat: slot.sav (és un enllaç a un fitxer que no existeix"),
              std::string::npos)
        << *report;
    EXPECT_FALSE(fs::exists(m_arrel / "outside/evil"));
    EXPECT_TRUE(fs::is_symlink(carpeta() / "slot.sav"));

    // A link to a file that exists still works, and a download replaces what it points at.
    EXPECT_EQ(estat(Costat::Remot).at("linked.sav"), "v1");
    fs::remove(carpeta() / "slot.sav");
    servidor.jocs[NOM_JOC].erase("slot.sav");
    ASSERT_EQ(sync(), "    ✔ Partida OK: linked.sav\n");
    posar(Costat::Remot, "linked.sav", "v2 from another machine");
    EXPECT_EQ(sync(), "    ⬇ Descarregar (remot modificat): linked.sav\n");
    EXPECT_TRUE(fs::is_symlink(carpeta() / "linked.sav"));
    EXPECT_EQ(read_file(m_arrel / "outside/real"), "v2 from another machine");
}

TEST_F(FolderChangesUnderTheRun, AWriteBetweenScanAndDownloadIsKeptAsABackup) {
    struct Case {
        const char* label;
        std::optional<std::string> local_at_scan;  // nullopt: no local file when the folder was scanned
        std::optional<std::string> known;
    };
    for (const Case& c :
         {Case{"remote changed", "v1", "v1"}, Case{"new on the server", std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.label);
        fs::remove_all(carpeta());
        fs::create_directory(carpeta());
        servidor.jocs[NOM_JOC].clear();
        joc.partides_guardades.clear();
        if (c.local_at_scan) posar(Costat::Local, "save.sav", *c.local_at_scan);
        if (c.known) {
            const std::string path = (carpeta() / "save.sav").string();
            joc.partides_guardades[path] = {path, sha256_hex(*c.known)};
        }
        posar(Costat::Remot, "save.sav", "v2 del servidor");
        // The game saves after the scan, while the listing is on its way.
        servidor.on_listing = [&] { posar(Costat::Local, "save.sav", "v3 del joc"); };

        EXPECT_EQ(sync(), "    ⚠ Conflicte: save.sav\n");

        const std::string backup = backup_of(estat(Costat::Local), "save.sav");
        ASSERT_FALSE(backup.empty());
        const std::map<std::string, std::string> expected = {{"save.sav", "v2 del servidor"},
                                                             {backup, "v3 del joc"}};
        EXPECT_EQ(estat(Costat::Local), expected);
        EXPECT_EQ(estat(Costat::Remot), expected);
        expect_converged();
    }
}

TEST_F(FolderChangesUnderTheRun, ASaveChangedAfterTheScanIsUploadedNotDeleted) {
    posar(Costat::Local, "save.sav", "v1");
    posar(Costat::Remot, "altra.sav", "a");
    posar(Costat::Local, "altra.sav", "a");
    sync();
    servidor.jocs[NOM_JOC].erase("save.sav");  // deleted on the server by another machine
    servidor.on_listing = [&] { posar(Costat::Local, "save.sav", "v2 del joc"); };

    EXPECT_EQ(sync(), "    ✔ Partida OK: altra.sav\n    ⬆ Pujar partida local: save.sav\n");
    EXPECT_EQ(estat(Costat::Remot).at("save.sav"), "v2 del joc");
    expect_converged();
}

TEST_F(FolderChangesUnderTheRun, FilesWrittenDuringTheRunAreComparedAgainNextTime) {
    posar(Costat::Local, "a.sav", "a");
    posar(Costat::Local, "b.sav", "b1");
    posar(Costat::Remot, "b.sav", "b1");
    // While a.sav is being uploaded the game rewrites b.sav, which the run has
    // already found in step, and creates a new save.
    servidor.on_upload = [&](const std::string& nom) {
        if (nom != "a.sav") return;
        posar(Costat::Local, "b.sav", "b2 del joc");
        posar(Costat::Local, "nova.sav", "creada durant la sincronització");
    };
    EXPECT_EQ(sync(), "    ⬆ Pujar partida local: a.sav\n    ✔ Partida OK: b.sav\n");
    servidor.on_upload = nullptr;

    // Recording what the folder held at the end as agreed would make the next run
    // delete nova.sav ("deleted on the server") and download b1 over b2.
    EXPECT_EQ(conegudes(),
              (std::map<std::string, std::string>{{"a.sav", sha256_hex("a")}, {"b.sav", sha256_hex("b1")}}));
    EXPECT_EQ(sync(),
              "    ✔ Partida OK: a.sav\n"
              "    ⬆ Pujar partida local (local modificat): b.sav\n"
              "    ⬆ Pujar partida local: nova.sav\n");
    expect_all_kept({"b2 del joc", "creada durant la sincronització"});
    expect_converged();
}

TEST_F(FolderChangesUnderTheRun, ASaveDeletedBeforeItsUploadEndsTheRunAndTheNextConverges) {
    posar(Costat::Local, "a.sav", "a");
    posar(Costat::Local, "b.sav", "b");
    servidor.on_listing = [&] { fs::remove(carpeta() / "a.sav"); };

    auto report = joc.sync(servidor, false);
    ASSERT_FALSE(report.ok());
    EXPECT_NE(report.error().message.find("a.sav"), std::string::npos) << report.error().message;
    EXPECT_TRUE(conegudes().empty());
    EXPECT_TRUE(estat(Costat::Remot).empty());

    EXPECT_EQ(sync(), "    ⬆ Pujar partida local: b.sav\n");
    expect_converged();
}

// A large new save goes up while it is still hashing, on the promise that the server has no
// save of that name. When another machine broke that promise meanwhile, the refusal lists
// again and the two saves are compared: both are kept.
TEST_F(FolderChangesUnderTheRun, ALargeNewSaveAnotherMachineUploadedFirstIsKeptBesideIt) {
    const std::string meva((std::size_t{1} << 20) + 5, 'm');
    const std::string seva((std::size_t{1} << 20) + 9, 's');
    posar(Costat::Local, "a.sav", "a");
    posar(Costat::Local, "gran.sav", meva);
    servidor.on_upload = [&](const std::string& nom) {
        if (nom == "a.sav") servidor.jocs[NOM_JOC]["gran.sav"] = seva;
    };

    EXPECT_EQ(sync(), "    ⬆ Pujar partida local: a.sav\n    ⚠ Conflicte: gran.sav\n");
    servidor.on_upload = nullptr;
    expect_all_kept({meva, seva});
    EXPECT_EQ(estat(Costat::Local), estat(Costat::Remot));
    expect_converged();
}

TEST_F(FolderChangesUnderTheRun, AFolderThatDisappearsMidRunLosesNothingOnTheServer) {
    posar(Costat::Local, "x.sav", "x");
    sync();
    posar(Costat::Remot, "r.sav", "r");
    const fs::path aside = m_arrel / "desmuntada";
    servidor.on_listing = [&] { fs::rename(carpeta(), aside); };

    auto report = joc.sync(servidor, false);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(estat(Costat::Remot), (std::map<std::string, std::string>{{"r.sav", "r"}, {"x.sav", "x"}}));
    EXPECT_EQ(servidor.count(InMemoryAPI::Peticio::DeletePartidaGuardada), 0);

    // While it is missing, nothing is sent at all.
    servidor.peticions.clear();
    EXPECT_FALSE(joc.sync(servidor, false).ok());
    EXPECT_TRUE(servidor.peticions.empty());

    fs::rename(aside, carpeta());
    EXPECT_EQ(sync(), "    ⬇ Descarregar partida remota: r.sav\n    ✔ Partida OK: x.sav\n");
    expect_converged();
}

using ServerFaults = FakeFolder;

TEST_F(ServerFaults, AnEmptyListingDeletesLocalSavesOnlyWhenTheServerStillKnowsTheGame) {
    struct Case {
        const char* label;
        bool game_forgotten;  // the server lost the game, or it is another account
        std::string report;
    };
    for (const Case& c : {Case{"server lost everything", true,
                               "    ⬆ Pujar partida local: a.sav\n    ⬆ Pujar partida local: b.sav\n"},
                          Case{"every save deleted by the user", false,
                               "    ❌ Eliminar local: a.sav\n    ❌ Eliminar local: b.sav\n"}}) {
        SCOPED_TRACE(c.label);
        posar(Costat::Local, "a.sav", "a");
        posar(Costat::Local, "b.sav", "b");
        sync();
        if (c.game_forgotten)
            servidor.jocs.clear();
        else
            servidor.jocs[NOM_JOC].clear();

        EXPECT_EQ(sync(), c.report);
        if (c.game_forgotten) {
            EXPECT_EQ(estat(Costat::Local),
                      (std::map<std::string, std::string>{{"a.sav", "a"}, {"b.sav", "b"}}));
            EXPECT_EQ(estat(Costat::Remot), estat(Costat::Local));
        } else {
            EXPECT_TRUE(estat(Costat::Local).empty());
        }
        expect_converged();
        fs::remove_all(carpeta());
        fs::create_directory(carpeta());
        servidor.jocs[NOM_JOC].clear();
        joc.partides_guardades.clear();
    }
}

TEST_F(ServerFaults, ContentThatDoesNotMatchItsListedHashIsNeverWritten) {
    posar(Costat::Local, "save.sav", "v1");
    sync();
    posar(Costat::Remot, "save.sav", "v2 truncat");
    servidor.report_hash(NOM_JOC, "save.sav", sha256_hex("v2 sencer"));
    posar(Costat::Remot, "z.sav", "basura");
    servidor.report_hash(NOM_JOC, "z.sav", sha256_hex("la de debò"));
    const auto known_before = joc.partides_guardades;

    auto report = joc.sync(servidor, false);
    ASSERT_FALSE(report.ok());
    EXPECT_NE(report.error().message.find("ha canviat al servidor des que s'ha llistat"), std::string::npos)
        << report.error().message;
    EXPECT_EQ(estat(Costat::Local), (std::map<std::string, std::string>{{"save.sav", "v1"}}));
    EXPECT_EQ(joc.partides_guardades, known_before);
}

}  // namespace
}  // namespace rovak::test
