// Games whose saves are kept in subfolders, through the real command line and a real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine.h"
#include "rovak/config.h"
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

}  // namespace
}  // namespace rovak
