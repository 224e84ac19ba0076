/*
 * Checks how conflicting saves are named, listed and settled. The first tests call the naming and
 * listing functions directly; the later ones run the command line on machines that each have a
 * server process, and then look at folders, output and exit codes. A conflict exists here as a
 * backup file beside the save, so several tests create one simply by writing a file with a backup
 * name. What a resolution discards is looked for by content in the local history.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "../reliability/machine.h"
#include "rovak/conflictes.h"
#include "support/server_process.h"
#include "videojoc/backup_name.h"

namespace rovak {
namespace {

namespace fs = std::filesystem;
using test::Folder;
using test::Machine;
using test::ServerProcess;

TEST(ConflictNames, BackupNamesAndKeptNames) {
    const auto parsed = llegir_nom_backup("bck_20240305140709123456789_slot 1.sav");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->partida, "slot 1.sav");
    // The stamp has 23 digits; the last nine, 123456789, do not appear in the date.
    EXPECT_EQ(data_del_stamp(parsed->stamp), "2024-03-05 14:07:09");
    // Each name breaks one part of the pattern: 22 digits, no underscore after the stamp, a letter
    // as the 23rd character, an empty save name, and no prefix at all.
    for (const char* not_backup :
         {"bck_2024030514070912345678_x.sav", "bck_20240305140709123456789x.sav",
          "bck_2024030514070912345678a_x.sav", "bck_20240305140709123456789_", "slot.sav"})
        EXPECT_FALSE(llegir_nom_backup(not_backup)) << not_backup;

    // The date goes before the last extension only, with its colons turned into dots. A name
    // without an extension gets it at the end, and so does ".hidden", whose leading dot does not
    // start an extension.
    EXPECT_EQ(nom_conservat("slot.sav", "2024-03-05 14:07:09"), "slot (2024-03-05 14.07.09).sav");
    EXPECT_EQ(nom_conservat("a.b.sav", "2024-03-05 14:07:09"), "a.b (2024-03-05 14.07.09).sav");
    EXPECT_EQ(nom_conservat("slot", "2024-03-05 14:07:09"), "slot (2024-03-05 14.07.09)");
    EXPECT_EQ(nom_conservat(".hidden", "2024-03-05 14:07:09"), ".hidden (2024-03-05 14.07.09)");
}

TEST(ConflictInbox, ListsEachSaveWithItsBackupsOldestFirst) {
    test::TempDir folder;
    test::write_file(folder / "slot.sav", "now");
    test::write_file(folder / "bck_20240305140709123456789_slot.sav", "older");
    test::write_file(folder / "bck_20230101000000000000000_slot.sav", "oldest!");
    test::write_file(folder / "bck_20240305140709123456789_gone.sav", "only copy");
    test::write_file(folder / "other.sav", "no conflict");

    // Five files give two conflicts: "other.sav" has no backup and is left out, while "gone.sav"
    // is listed although only its backup exists.
    auto conflictes = conflictes_de_carpeta("Joc", folder.str());
    ASSERT_TRUE(conflictes.ok()) << conflictes.error().message;
    ASSERT_EQ(conflictes->size(), 2u);
    const Conflicte& gone = (*conflictes)[0];
    EXPECT_EQ(gone.partida, "gone.sav");
    // The size is that of the save itself, so it is empty when the save is missing.
    EXPECT_FALSE(gone.mida);
    const Conflicte& slot = (*conflictes)[1];
    EXPECT_EQ(slot.partida, "slot.sav");
    EXPECT_EQ(slot.mida, 3u);
    ASSERT_EQ(slot.copies.size(), 2u);
    // The 2023 backup was written second, so its place here comes from its stamp and not from the
    // order of creation. The contents differ in length, which lets the sizes tell the versions
    // apart.
    EXPECT_EQ(slot.copies[0].data, "2023-01-01 00:00:00");
    EXPECT_EQ(slot.copies[0].mida, 7u);
    EXPECT_EQ(slot.copies[1].nom, "bck_20240305140709123456789_slot.sav");
    EXPECT_EQ(slot.copies[1].mida, 5u);
}

// Every file under a folder, by content, for finding a version wherever it was kept.
std::multiset<std::string> contents_under(const fs::path& root) {
    // A missing root yields an empty result instead of the exception the iterator would throw, so
    // a machine with no history folder counts as having kept nothing.
    std::multiset<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out.insert(test::read_file(entry.path()));
    return out;
}

bool has_backup(const Folder& folder) {
    for (const auto& [name, content] : folder)
        if (name.starts_with("bck_")) return true;
    return false;
}

// Two machines, one server. Machine B's run meets a save that both changed:
// its own version stays the save and the server's one becomes the backup,
// on both machines and the server. B settles the conflict; the next runs
// carry the outcome everywhere.
TEST(ConflictInbox, EachResolutionReachesEveryMachineAndLeavesNoBackup) {
    struct Case {
        std::string resolucio;
        // Comparing contents rather than names spares keep-both from spelling out the dated name
        // its second file gets.
        std::set<std::string> saves;  // the contents the saves hold in the end
    };
    const Case cases[] = {
        {"keep-local", {"B's"}},
        {"keep-server", {"A's"}},
        {"keep-both", {"A's", "B's"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resolucio);
        // A new server and new machines for each case, so that no earlier resolution or history
        // can satisfy the checks.
        auto server = ServerProcess::start();
        Machine a(server.url());
        Machine b(server.url());
        // The order makes the conflict. Both machines first share "first"; A then uploads its
        // change before B syncs, so B's run finds the server's copy and its own both changed. A's
        // last sync brings the outcome back, which is why A has a backup too.
        a.write("slot.sav", "first");
        a.sync();
        b.sync();
        a.write("slot.sav", "A's");
        a.sync();
        b.write("slot.sav", "B's");
        b.sync();
        a.sync();
        ASSERT_TRUE(has_backup(a.folder()));
        ASSERT_TRUE(has_backup(test::server_state(server.port(), "Joc")));

        auto listed = b.rovak({"--conflicts"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        // Three bytes is the size of "B's", and also of the server's version in the backup line
        // checked next.
        EXPECT_NE(listed.out.find("* Joc:\n    ⚠ slot.sav: 3 bytes, "), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find(": 3 bytes (bck_"), std::string::npos) << listed.out;

        // Taken before resolving, to know afterwards which versions left the folder.
        const Folder before = b.folder();
        auto resolved = b.rovak({"--resolve", "Joc", "slot.sav", c.resolucio});
        EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
        // Whatever the resolution took out of the folder is a version in the history.
        std::multiset<std::string> left;
        for (const auto& [name, content] : b.folder()) left.insert(content);
        const auto history = contents_under(b.home.path() / "data/rovak/history");
        // Versions are matched by content because a resolution may move one to another name: with
        // keep-server, "A's" passes from the backup to the save and only "B's" must be in the
        // history.
        for (const auto& [name, content] : before)
            if (!left.count(content)) {
                EXPECT_TRUE(history.count(content)) << name;
            }
        // B goes first: its run takes the outcome to the server, and A's run then fetches it from
        // there.
        b.sync();
        a.sync();

        for (const Folder& folder : {a.folder(), b.folder(), test::server_state(server.port(), "Joc")}) {
            EXPECT_FALSE(has_backup(folder));
            std::set<std::string> contents;
            for (const auto& [name, content] : folder) contents.insert(content);
            EXPECT_EQ(contents, c.saves);
        }
        // The loop above compared contents only; this also requires the same file names on both
        // machines.
        EXPECT_EQ(a.folder(), b.folder());
        EXPECT_EQ(b.rovak({"--conflicts"}).out, "Cap conflicte obert.\n");
        // Nothing is lost: what the resolution dropped is in the local history.
        std::multiset<std::string> kept = contents_under(a.home.path() / "data/rovak/history");
        // The two histories are pooled, since a version counts as kept on whichever machine holds
        // it.
        kept.merge(contents_under(b.home.path() / "data/rovak/history"));
        for (const char* version : {"A's", "B's"})
            EXPECT_TRUE(kept.count(version) || c.saves.count(version)) << version;
    }
}

TEST(ConflictInbox, Refusals) {
    auto server = ServerProcess::start();
    Machine machine(server.url());
    machine.write("slot.sav", "x");
    // No sync runs in this test: the backup written by hand is enough to open a conflict for
    // "gone.sav", while "slot.sav" has none.
    machine.write("bck_20240305140709123456789_gone.sav", "only copy");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // An unknown resolution exits with 2 and the other refusals with 1. In the last case the
    // conflict is real, but there is no local save for keep-local to keep.
    const Case cases[] = {
        {{"--resolve", "Altre", "slot.sav", "keep-local"},
         1,
         "\"Altre\" no era un joc habilitat.\nJocs habilitats: Joc.\n"},
        {{"--resolve", "Joc", "slot.sav", "keep-local"},
         1,
         "\"slot.sav\" no té cap conflicte obert a Joc.\n"},
        {{"--resolve", "Joc", "../slot.sav", "keep-both"},
         1,
         "\"../slot.sav\" no té cap conflicte obert a Joc.\n"},
        {{"--resolve", "Joc", "slot.sav", "keep-neither"},
         2,
         "\"keep-neither\" no és keep-local, keep-server ni keep-both.\n"},
        {{"--resolve", "Joc", "gone.sav", "keep-local"},
         1,
         "\"gone.sav\" no existeix a " + machine.saves().string() + ": tria keep-server o keep-both.\n"},
    };
    for (const Case& c : cases) {
        auto r = machine.rovak(c.args);
        EXPECT_EQ(r.exit_code, c.status) << c.args[2];
        EXPECT_EQ(r.err, c.err);
    }
    // Both files written at the start are still there and no refused command added another.
    EXPECT_EQ(machine.folder().size(), 2u);
}

// A save whose name is too long for a backup name beside it gets backups with the name
// shortened; its conflict is still listed and settled under the save's own name.
TEST(ConflictInbox, LongNamesAreListedAndResolvedByTheSavesOwnName) {
    auto server = ServerProcess::start();
    Machine machine(server.url());
    // In UTF-8 this is 120 + 2 + 120 + 4 = 246 bytes. The 28 bytes of prefix, stamp and underscore
    // would make 274, over the 255 checked below, so the name has to be shortened.
    const std::string nom = std::string(120, 'a') + "ä" + std::string(120, 'z') + ".sav";
    const std::string backup = "bck_20240305140709123456789_" + nom_partida_a_backup(nom);
    // Makes sure the name really was shortened; otherwise the rest would only repeat the ordinary
    // case.
    ASSERT_NE(nom_partida_a_backup(nom), nom);
    ASSERT_LE(backup.size(), 255u);
    machine.write(nom, "local");
    machine.write(backup, "server");

    auto listed = machine.rovak({"--conflicts"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("⚠ " + nom + ": 5 bytes, "), std::string::npos) << listed.out;

    auto resolved = machine.rovak({"--resolve", "Joc", nom, "keep-server"});
    EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
    // Comparing the whole folder shows that the backup is gone and that the version landed under
    // the full name, not the shortened one.
    EXPECT_EQ(machine.folder(), (Folder{{nom, "server"}}));
    EXPECT_TRUE(contents_under(machine.home.path() / "data/rovak/history").count("local"));
}

// keep-server on a save that is a link writes the server's version through it, as a
// synchronisation does: the link stays and its target changes.
TEST(ConflictInbox, KeepServerWritesThroughALink) {
    auto server = ServerProcess::start();
    Machine machine(server.url());
    const fs::path target = machine.home.path() / "elsewhere.sav";
    test::write_file(target, "local");
    // Creating a link does not create its parent folder, so the saves folder must exist first.
    fs::create_directories(machine.saves());
    fs::create_symlink(target, machine.saves() / "slot.sav");
    machine.write("bck_20240305140709123456789_slot.sav", "server");

    auto resolved = machine.rovak({"--resolve", "Joc", "slot.sav", "keep-server"});
    EXPECT_EQ(resolved.exit_code, 0) << resolved.err;
    // Replacing the link with a regular file would fail here and leave "local" in the target,
    // which is read by its own path below.
    EXPECT_TRUE(fs::is_symlink(machine.saves() / "slot.sav"));
    EXPECT_EQ(test::read_file(target), "server");
    EXPECT_FALSE(fs::exists(machine.saves() / "bck_20240305140709123456789_slot.sav"));
    // The version overwritten through the link is kept by its content, though the file it was in
    // lies outside the saves folder.
    EXPECT_TRUE(contents_under(machine.home.path() / "data/rovak/history").count("local"));
}

}  // namespace
}  // namespace rovak
