// Games whose saves are kept in subfolders, through the real command line and a real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/durable_file.h"
#include "machine.h"
#include "rovak/config.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace rovak {
namespace {

namespace fs = std::filesystem;
using test::Folder;
using test::Machine;
using test::RunResult;
using test::ServerProcess;
using test::write_file;

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

std::string left_out_notice(const std::string& joc, const std::string& folder, const std::string& noms) {
    return "El videojoc " + joc + " té fitxers dins de subcarpetes que no es sincronitzen (" + noms +
           "): només se sincronitzen els fitxers que són directament a la carpeta " + folder +
           ". Per incloure-hi les subcarpetes: rovak -a \"" + folder + "\" --recursive\n";
}

// A folder laid out as games with profiles lay it out, and beside the subfolders that hold
// files, those that must not be named: empty ones, ones holding only empty folders, and a link
// to a folder full of files elsewhere.
void lay_out_profiles(const Machine& m, const fs::path& elsewhere) {
    m.write("top.sav", "top");
    fs::create_directories(m.saves() / "profile1");
    m.write("profile1/deep.sav", "deep");
    fs::create_directories(m.saves() / "profile2/a/b");
    m.write("profile2/a/b/deeper.sav", "deeper");
    fs::create_directories(m.saves() / "empty");
    fs::create_directories(m.saves() / "only_folders/x/y");
    fs::create_directories(elsewhere);
    write_file(elsewhere / "other.sav", "other");
    fs::create_directory_symlink(elsewhere, m.saves() / "linked");
}

TEST(Subfolders, TheOneLevelScanNamesWhatItLeavesOutOnStderrOnceAndKeepsTheReport) {
    const ServerProcess server = ServerProcess::start();
    Machine m(server.url());
    test::TempDir elsewhere;
    lay_out_profiles(m, elsewhere.path() / "files");
    // A second game with nothing left out says nothing.
    fs::create_directories(m.home.path() / "flat");
    write_file(m.home.path() / "flat/flat.sav", "flat");
    const std::string flat = (m.home.path() / "flat").string();
    ASSERT_EQ(m.rovak({"-a", flat}).err, "");

    const std::string notice = left_out_notice("Joc", m.saves().string(), "profile1/, profile2/");
    for (const char* flag : {"-t", "-s"}) {
        SCOPED_TRACE(flag);
        const RunResult run = m.rovak({flag});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, notice);
        // Standard output keeps exactly the report it had: one line per save of the folder itself.
        const std::string report =
            "\n* Joc:\n    ⬆ Pujar partida local: top.sav\n"
            "\n* flat:\n    ⬆ Pujar partida local: flat.sav\n\n";
        ASSERT_GE(run.out.size(), report.size());
        EXPECT_EQ(run.out.substr(run.out.size() - report.size()), report) << run.out;
        EXPECT_EQ(count(run.out, "subcarpetes"), 0u);
    }
    EXPECT_EQ(test::server_state(server.port(), "Joc"), (Folder{{"top.sav", "top"}}));

    // --json carries it among the warnings, and standard error still says it once.
    const RunResult json = m.rovak({"-t", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(count(json.err, "té fitxers dins de subcarpetes"), 1u) << json.err;
    EXPECT_EQ(count(json.out, "té fitxers dins de subcarpetes"), 1u) << json.out;
}

TEST(Subfolders, AddingAFolderSaysWhichSubfoldersItsFilesAreInAndHowToIncludeThem) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // relative to the folder; those ending in "/" are folders
        std::string noms;                // what the notice names; empty: no notice
    };
    const std::vector<Case> cases = {
        {"a profile subfolder", {"top.sav", "profile1/deep.sav"}, "profile1/"},
        {"files only in deeper folders", {"a/b/c/deep.sav", "z/x.sav"}, "a/, z/"},
        {"only empty subfolders", {"top.sav", "empty/", "only_folders/x/"}, ""},
        {"a hidden subfolder", {".cache/x"}, ".cache/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m("http://127.0.0.1:9");
        const fs::path folder = m.home.path() / "Game1";
        for (const std::string& file : c.files) {
            if (file.back() == '/') {
                fs::create_directories(folder / file);
            } else {
                fs::create_directories((folder / file).parent_path());
                write_file(folder / file, "x");
            }
        }
        const RunResult added = m.rovak({"-a", folder.string()});
        EXPECT_EQ(added.exit_code, 0);
        EXPECT_EQ(added.out, "");
        const std::string expected =
            c.noms.empty()
                ? ""
                : "La carpeta " + folder.string() + " té fitxers dins de subcarpetes (" + c.noms +
                      "): no se sincronitzaran, només els fitxers que són directament a la carpeta. "
                      "Per incloure-hi les subcarpetes: rovak -a \"" +
                      folder.string() + "\" --recursive\n";
        EXPECT_EQ(added.err, expected);
    }
}

TEST(Subfolders, RecursiveAddsTheGameIncludingThemOrTurnsTheSameEntryToIt) {
    Machine m("http://127.0.0.1:9");
    const fs::path folder = m.home.path() / "Game1";
    fs::create_directories(folder / "profile1");
    write_file(folder / "profile1/deep.sav", "deep");
    auto entries = [&] {
        auto config = load_config(m.config_file().string());
        EXPECT_TRUE(config.ok());
        return config.ok() ? config->videojocs_habilitats.list : std::vector<VideojocConfig>{};
    };
    const std::size_t before = entries().size();

    // Added plain, with a known save, then turned to include its subfolders: one entry, the same
    // known saves, and no notice any more.
    ASSERT_EQ(m.rovak({"-a", folder.string()}).exit_code, 0);
    auto config = load_config(m.config_file().string());
    ASSERT_TRUE(config.ok());
    config->videojocs_habilitats.list.back().partides_guardades = {{(folder / "top.sav").string(), "h"}};
    ASSERT_TRUE(write_config(*config, m.config_file().string()).ok());
    const RunResult turned = m.rovak({"-a", folder.string(), "--recursive"});
    EXPECT_EQ(turned.exit_code, 0);
    EXPECT_EQ(turned.out + turned.err, "");
    ASSERT_EQ(entries().size(), before + 1);
    EXPECT_TRUE(entries().back().recursiu);
    EXPECT_EQ(entries().back().partides_guardades.size(), 1u);

    // Again: nothing changes.
    const std::string file = test::read_file(m.config_file());
    EXPECT_EQ(m.rovak({"-a", folder.string(), "--recursive"}).exit_code, 0);
    EXPECT_EQ(test::read_file(m.config_file()), file);

    // A new folder added with it, under a name of its own.
    fs::create_directories(m.home.path() / "Game2");
    const RunResult added =
        m.rovak({"-a", (m.home.path() / "Game2").string(), "--name", "G2", "--recursive"});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    ASSERT_EQ(entries().size(), before + 2);
    EXPECT_EQ(entries().back().nom, "G2");
    EXPECT_TRUE(entries().back().recursiu);

    // It belongs to -a.
    const RunResult alone = m.rovak({"-s", "--recursive"});
    EXPECT_EQ(alone.exit_code, 2);
    EXPECT_EQ(entries().size(), before + 2);
}

// Every file under the machine's game folder, by its path there; what an interrupted write left
// behind is not a save.
Folder tree(const Machine& m) {
    Folder out;
    for (const auto& entry : fs::recursive_directory_iterator(m.saves())) {
        if (!entry.is_regular_file() || is_temp_file_name(entry.path().filename().string())) continue;
        out[fs::relative(entry.path(), m.saves()).string()] = test::read_file(entry.path());
    }
    return out;
}

// The one name among `folder`'s that starts with `prefix`; empty when there is not exactly one.
std::string only_name_starting(const Folder& folder, const std::string& prefix) {
    std::string found;
    for (const auto& [name, content] : folder) {
        if (name.rfind(prefix, 0) != 0) continue;
        if (!found.empty()) return "";
        found = name;
    }
    return found;
}

void include_subfolders(const Machine& m) {
    const RunResult turned = m.rovak({"-a", m.saves().string(), "--recursive"});
    ASSERT_EQ(turned.exit_code, 0) << turned.err;
}

// Two machines with the same recursive game through `server`.
void two_machines_through(const ServerProcess& server) {
    Machine a(server.url());
    Machine b(server.url());
    include_subfolders(a);
    include_subfolders(b);
    a.write("top.sav", "top");
    fs::create_directories(a.saves() / "profile1");
    a.write("profile1/deep.sav", "deep");
    fs::create_directories(a.saves() / "profile2/x");
    a.write("profile2/x/deeper.sav", "deeper");
    fs::create_directories(a.saves() / "empty");
    // What an interrupted write left in a subfolder is no save, and the next run clears it away.
    const fs::path leftover =
        a.saves() / "profile1" / (std::string(TEMP_FILE_PREFIX) + "Ab12Cd" + std::string(TEMP_FILE_SUFFIX));
    write_file(leftover, "half written");

    const RunResult first = a.sync();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(first.err, "");
    EXPECT_NE(first.out.find("\n* Joc:\n    ⬆ Pujar partida local: profile1/deep.sav\n"
                             "    ⬆ Pujar partida local: profile2/x/deeper.sav\n"
                             "    ⬆ Pujar partida local: top.sav\n"),
              std::string::npos)
        << first.out;
    const Folder all = {
        {"top.sav", "top"}, {"profile1/deep.sav", "deep"}, {"profile2/x/deeper.sav", "deeper"}};
    EXPECT_EQ(test::server_state(server.port(), "Joc"), all);

    // The other machine gets them in the same subfolders, made for them; no empty one is made.
    const RunResult brought = b.sync();
    EXPECT_EQ(tree(b), all);
    // Each name travels in one segment of the route, its "/" encoded.
    EXPECT_NE(brought.out.find("/videojocs/Joc/partides/profile1%2Fdeep.sav/contingut"), std::string::npos)
        << brought.out;
    EXPECT_FALSE(fs::exists(b.saves() / "empty"));

    // Both change the same nested save: the second to synchronise keeps both versions, the
    // other one's as a backup in the save's own subfolder, on both sides.
    a.write("profile1/deep.sav", "deep from a");
    b.write("profile1/deep.sav", "deep from b");
    a.sync();
    const RunResult conflict = b.sync();
    EXPECT_NE(conflict.out.find("⚠ Conflicte: profile1/deep.sav"), std::string::npos) << conflict.out;
    const Folder at_b = tree(b);
    EXPECT_EQ(at_b.at("profile1/deep.sav"), "deep from b");
    const std::string backup = only_name_starting(at_b, "profile1/bck_");
    ASSERT_FALSE(backup.empty()) << conflict.out;
    EXPECT_EQ(at_b.at(backup), "deep from a");
    EXPECT_EQ(test::server_state(server.port(), "Joc"), at_b);
    // It is listed and settled by its path as any other conflict.
    const RunResult listed = b.rovak({"--conflicts"});
    EXPECT_NE(listed.out.find("profile1/deep.sav"), std::string::npos) << listed.out;
    const RunResult settled = b.rovak({"--resolve", "Joc", "profile1/deep.sav", "keep-local"});
    EXPECT_EQ(settled.exit_code, 0) << settled.out << settled.err;
    EXPECT_EQ(tree(b).count(backup), 0u);
    EXPECT_EQ(tree(b).at("profile1/deep.sav"), "deep from b");

    // A deletion inside a subfolder reaches the other machine; the subfolder it leaves may stay.
    b.remove("profile2/x/deeper.sav");
    b.sync();
    a.sync();
    EXPECT_EQ(tree(a), tree(b));
    EXPECT_EQ(tree(a).count("profile2/x/deeper.sav"), 0u);
    EXPECT_EQ(test::server_state(server.port(), "Joc"), tree(a));

    // A run with nothing new finds every nested save agreed.
    const RunResult again = a.sync();
    EXPECT_EQ(again.out.find("Pujar"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("Descarregar"), std::string::npos) << again.out;
}

// The same on both of the server's stores.
TEST(Subfolders, ARecursiveGameSyncsBetweenTwoMachinesWithAConflictAndADeletionInASubfolder) {
    {
        SCOPED_TRACE("SQLite");
        two_machines_through(ServerProcess::start());
    }
    test::PostgresServer* postgres = test::PostgresServer::shared();
    if (postgres == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
    SCOPED_TRACE("PostgreSQL");
    two_machines_through(ServerProcess::start_on(postgres->fresh_database()));
}

TEST(Subfolders, AServerWithoutTheExtensionGetsTheFolderItselfAndTheUserIsToldWhy) {
    const ServerProcess full = ServerProcess::start();
    Machine m(full.url());
    include_subfolders(m);
    m.write("top.sav", "top");
    fs::create_directories(m.saves() / "profile1");
    m.write("profile1/deep.sav", "deep");
    m.sync();

    const ServerProcess plain = ServerProcess::start({{"jugador", "secret"}}, {"--no-subfolders"});
    m.set_url(plain.url());
    for (int run = 0; run < 2; ++run) {
        const RunResult r = m.sync();
        EXPECT_EQ(r.err,
                  "El servidor no accepta partides dins de subcarpetes: del videojoc Joc només s'han "
                  "sincronitzat els fitxers que són directament a la seva carpeta, i les partides de les "
                  "subcarpetes s'han deixat com estaven. Actualitzeu el servidor (o inicieu-lo sense "
                  "--no-subfolders) per sincronitzar-les.\n");
        EXPECT_EQ(r.out.find("profile1"), std::string::npos) << r.out;
    }
    EXPECT_EQ(test::server_state(plain.port(), "Joc"), (Folder{{"top.sav", "top"}}));
    EXPECT_EQ(tree(m), (Folder{{"top.sav", "top"}, {"profile1/deep.sav", "deep"}}));

    // What was known of it stays known: back on a server that takes subfolders, both sides
    // still agree on it.
    EXPECT_NE(test::read_file(m.config_file()).find("path = \"" + (m.saves() / "profile1/deep.sav").string()),
              std::string::npos);
    m.set_url(full.url());
    const RunResult back = m.sync();
    EXPECT_NE(back.out.find("✔ Partida OK: profile1/deep.sav"), std::string::npos) << back.out;

    // A nested save never known anywhere goes up once a server takes it, and nothing is deleted.
    m.set_url(plain.url());
    fs::create_directories(m.saves() / "profile2");
    m.write("profile2/new.sav", "new");
    m.sync();
    m.set_url(full.url());
    const RunResult later = m.sync();
    EXPECT_NE(later.out.find("⬆ Pujar partida local: profile2/new.sav"), std::string::npos) << later.out;
    EXPECT_EQ(test::server_state(full.port(), "Joc"),
              (Folder{{"top.sav", "top"}, {"profile1/deep.sav", "deep"}, {"profile2/new.sav", "new"}}));
}

TEST(Subfolders, ANestedSaveHasItsHistoryAndIsRestoredIntoItsSubfolder) {
    const ServerProcess server = ServerProcess::start();
    Machine m(server.url());
    include_subfolders(m);
    fs::create_directories(m.saves() / "profile1");
    m.write("profile1/deep.sav", "v1");
    m.sync();
    m.write("profile1/deep.sav", "v2");
    m.sync();

    const RunResult history = m.rovak({"--history", "Joc"});
    EXPECT_EQ(history.exit_code, 0) << history.err;
    EXPECT_NE(history.out.find("profile1/deep.sav"), std::string::npos) << history.out;

    // The subfolder is gone with the save: the restore brings both back.
    fs::remove_all(m.saves() / "profile1");
    const RunResult restored = m.rovak({"--restore", "Joc", "profile1/deep.sav"});
    EXPECT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    EXPECT_EQ(tree(m), (Folder{{"profile1/deep.sav", "v1"}}));
    // Names that would leave the folder are no save's.
    for (const std::string bad : {"../deep.sav", "profile1/../../x", "/etc/passwd"}) {
        const RunResult refused = m.rovak({"--restore", "Joc", bad});
        EXPECT_EQ(refused.err, "\"" + bad + "\" no és el nom d'una partida.\n") << refused.out;
    }
    // The restored content is an ordinary local change for the next run.
    const RunResult next = m.sync();
    EXPECT_NE(next.out.find("⬆ Pujar partida local (local modificat): profile1/deep.sav"), std::string::npos)
        << next.out;
}

TEST(Subfolders, NeitherALinkNorTurningSubfoldersOffEverLosesANestedSave) {
    const ServerProcess server = ServerProcess::start();
    Machine a(server.url());
    Machine b(server.url());
    include_subfolders(a);
    include_subfolders(b);
    fs::create_directories(a.saves() / "linked");
    a.write("linked/x.sav", "x");
    fs::create_directories(a.saves() / "profile1");
    a.write("profile1/deep.sav", "deep");
    a.sync();

    // On b, "linked" is a link to a folder elsewhere: nothing is read from it nor written into it.
    test::TempDir elsewhere;
    write_file(elsewhere.path() / "private.sav", "private");
    fs::create_directory_symlink(elsewhere.path(), b.saves() / "linked");
    const RunResult linked = b.sync();
    EXPECT_NE(linked.out.find("❌ No s'ha sincronitzat: linked/x.sav (la subcarpeta linked és un enllaç"),
              std::string::npos)
        << linked.out;
    EXPECT_EQ(linked.out.find("private.sav"), std::string::npos) << linked.out;
    EXPECT_FALSE(fs::exists(elsewhere.path() / "x.sav"));
    EXPECT_EQ(test::server_state(server.port(), "Joc"),
              (Folder{{"linked/x.sav", "x"}, {"profile1/deep.sav", "deep"}}));

    // a stops including subfolders: its nested known saves are no longer its own, neither
    // deleted here nor on the server, and the notice of what is left out comes back.
    auto config = load_config(a.config_file().string());
    ASSERT_TRUE(config.ok());
    config->videojocs_habilitats.list.at(0).recursiu = false;
    ASSERT_TRUE(write_config(*config, a.config_file().string()).ok());
    a.remove("profile1/deep.sav");
    const RunResult off = a.sync();
    EXPECT_EQ(off.err, left_out_notice("Joc", a.saves().string(), "linked/"));
    EXPECT_EQ(off.out.find("profile1"), std::string::npos) << off.out;
    EXPECT_EQ(off.out.find("linked"), std::string::npos) << off.out;
    EXPECT_EQ(test::server_state(server.port(), "Joc"),
              (Folder{{"linked/x.sav", "x"}, {"profile1/deep.sav", "deep"}}));
    EXPECT_EQ(tree(a), (Folder{{"linked/x.sav", "x"}}));
}

}  // namespace
}  // namespace rovak
