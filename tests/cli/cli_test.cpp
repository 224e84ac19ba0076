/*
 * Tests Rovak's command line from outside: most tests run the real executable in a temporary home
 * and compare its exit status, standard output, standard error and configuration file with what is
 * expected, often to the letter. Commands within a test share that home, so a game added by one is
 * seen by the next, while each test of the fixture starts from an empty one. Two tests do without
 * the fixture to control the executable's place, its environment or the moment its memory is read.
 * The last calls cli::run inside the test process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli/window_program.h"
#include "rovak/config.h"
#include "support/silent_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace rovak {
namespace {

using test::read_file;
using test::RunResult;
using test::TempDir;
using test::write_file;

// Runs the real executable with a private home and configuration folder.
class Cli : public ::testing::Test {
protected:
    // Each call is a new process, so only what was written under `home` carries over from one
    // command to the next.
    RunResult rovak(std::vector<std::string> args) {
        return test::run_rovak_at_home(home.str(), std::move(args));
    }
    // Where the executable keeps its configuration for this home. Tests look for it to tell
    // whether a command wrote anything, and write it themselves to set up states the commands
    // would not produce.
    std::filesystem::path config_file() const { return home / "xdg/rovak/config.toml"; }

    TempDir home;
};

TEST_F(Cli, NoArgumentsPrintsHelpOnStderrAndTouchesNothing) {
    auto r = rovak({});
    EXPECT_EQ(r.exit_code, 2);
    // Help that was not asked for goes to standard error with status 2, so a script reading the
    // output gets nothing; --help below prints on standard output with status 0.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Grumelo"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Cli, HelpListsEveryArgumentInOrder) {
    auto r = rovak({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    const char* in_order[] = {"Grumelo",
                              "-l,--list",
                              "Mostra tots els videojocs habilitats per sincornitzar-se",
                              "-g,--gui",
                              "Inicia l'aplicacio amb interfície gràfica",
                              "-a,--add",
                              "<videojoc_path>",
                              "Afegeix un videojoc amb la ruta donada",
                              "-r,--remove",
                              "<videojoc_id>",
                              "Elimina un videojoc pel seu ID",
                              "-s,--sync_all",
                              "Sincronitza tots els videojocs habilitats",
                              "-t,--sync_all_test",
                              "Sincronitza tots els videojocs habilitats (test mode)"};
    size_t at = 0;
    for (const char* piece : in_order) {
        auto found = r.out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n" << r.out;
        // The next search starts where this piece was found, so a text that appears only earlier
        // in the help fails the test: presence alone is not enough, the order counts too.
        at = found;
    }
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Cli, VersionAndParseErrors) {
    for (const char* flag : {"-V", "--version"}) {
        auto r = rovak({flag});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "Rovak 1.0\n");
    }
    // Two options that do not exist and two that lack their value. All four must fail while
    // parsing, before a configuration file is created.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--bogus"}, {"-a"}, {"--remove"}, {"-x"}}) {
        auto r = rovak(bad);
        EXPECT_EQ(r.exit_code, 2) << bad[0];
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Cli, ListCreatesDefaultsAndPrintsEveryGame) {
    auto r = rovak({"--list"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // Listing is enough to create the file, and its content must equal the defaults exactly. The
    // defaults hold no games, hence the empty output above.
    EXPECT_EQ(read_file(config_file()), config_to_toml(RovakConfig::default_()));

    std::filesystem::create_directories(home / "saves/Joc A");
    EXPECT_EQ(rovak({"-a", "saves/Joc A"}).out, "");
    // A refused folder is not saved either: the listing at the end of the test shows only the two
    // other games.
    EXPECT_EQ(rovak({"--add", "nowhere"}).out, "\"nowhere\" no existeix.\n");
    auto config = config_from_toml(read_file(config_file()));
    ASSERT_TRUE(config.ok());
    // Put straight into the file, because --add refuses a folder that does not exist. A game whose
    // folder has since vanished must still be listed.
    config->videojocs_habilitats.list.push_back({"Gone", "/gone", {}});
    write_file(config_file(), config_to_toml(*config));

    auto listed = rovak({"-l", "-s"});
    EXPECT_EQ(listed.exit_code, 0);
    // A game's name is the last part of its path, and the path is shown as it was typed, still
    // relative. The -s given with -l leaves no trace in the output.
    EXPECT_EQ(listed.out, "* Joc A\n    -> saves/Joc A\n\n* Gone\n    -> /gone\n\n");
}

// What -a of a relative folder says on standard error, run from the home folder.
std::string relative_notice(const std::string& typed, const std::filesystem::path& absolute) {
    // `typed` is quoted as the user wrote it, while `absolute` is the cleaned path: for
    // "./Game1/saves/" the notice ends in "Game1/saves", without the dot or the last slash.
    return "La carpeta \"" + typed +
           "\" és relativa: cada execució la buscarà des de la seva pròpia carpeta de treball, i des "
           "d'una altra trobaria una altra carpeta. Per fer servir sempre aquesta, afegeix-la amb la "
           "ruta absoluta: " +
           absolute.string() + "\n";
}

TEST_F(Cli, AddingANameAnotherFolderUsesWarnsOnStderrAndNameChoosesAnother) {
    std::filesystem::create_directories(home / "Game1/saves");
    std::filesystem::create_directories(home / "Game2/saves");
    // The first use of a name brings no warning about a clash, only the notice that the path is
    // relative.
    ASSERT_EQ(rovak({"-a", "Game1/saves"}).err, relative_notice("Game1/saves", home / "Game1/saves"));
    // The same folder spelt another way is not another folder.
    EXPECT_EQ(rovak({"-a", "./Game1/saves/"}).err, relative_notice("./Game1/saves/", home / "Game1/saves"));
    // An absolute path needs no notice, and it leads to the folder that already has this name, so
    // nothing at all is said.
    EXPECT_EQ(rovak({"-a", (home / "Game1/saves").string()}).err, "");

    // Another folder whose last part is also "saves". The clash is a warning and not a refusal:
    // the status is 0 and the game is added, as the listing below shows.
    auto clash = rovak({"-a", "Game2/saves"});
    EXPECT_EQ(clash.exit_code, 0);
    EXPECT_EQ(clash.out, "");
    EXPECT_EQ(
        clash.err,
        "El nom 'saves' ja l'utilitza la carpeta Game1/saves: totes dues carpetes compartiran les partides "
        "d'aquest joc al servidor. Per triar-ne un altre: rovak -a \"Game2/saves\" --name <nom>\n" +
            relative_notice("Game2/saves", home / "Game2/saves"));

    // With a name of its own the same folder can be added again without a warning about the clash.
    // Both streams are joined so that text on either one would be noticed.
    auto named = rovak({"-a", "Game2/saves", "--name", "Game2"});
    EXPECT_EQ(named.exit_code, 0);
    EXPECT_EQ(named.out + named.err, relative_notice("Game2/saves", home / "Game2/saves"));
    // Five additions give five entries, in the order they were made. Neither an equal name nor an
    // equal folder merges two of them, and each keeps the spelling it was typed with.
    EXPECT_EQ(rovak({"-l"}).out,
              "* saves\n    -> Game1/saves\n\n* saves\n    -> ./Game1/saves/\n\n* saves\n    -> " +
                  (home / "Game1/saves").string() +
                  "\n\n* saves\n    -> Game2/saves\n\n* Game2\n    -> Game2/saves\n\n");

    // --name belongs to -a, and names something.
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"--name", "X"}, {"-a", "Game2/saves", "--name", ""}}) {
        // Here --name comes without -a, then with an empty value. Both are treated as errors of
        // usage, with status 2 and the usage text.
        auto r = rovak(bad);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find("Usage: Rovak"), std::string::npos) << r.err;
    }
}

TEST_F(Cli, RemoveReportsUnknownNamesOnStdoutWithStatusZero) {
    // No game has been added yet, so this also covers removing from an empty list.
    auto r = rovak({"-r", "Cap"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "\"Cap\" no era un joc habilitat.\n");
    std::filesystem::create_directories(home / "G");
    ASSERT_EQ(rovak({"-a", (home / "G").string()}).exit_code, 0);
    r = rovak({"-r", "G"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // Adding and then removing a game must bring the file back to the defaults, byte for byte.
    EXPECT_EQ(read_file(config_file()), config_to_toml(RovakConfig::default_()));
}

// Every command given a game refuses a name that is not enabled in the same words, followed by the
// games that are; -r keeps its own text on standard output and its status 0.
TEST_F(Cli, EveryGameCommandRefusesANameNotEnabledTheSameWay) {
    std::filesystem::create_directories(home / "G");
    ASSERT_EQ(rovak({"-a", "G"}).exit_code, 0);
    // Kept to compare at the end, which shows that no refused command rewrote the file.
    const std::string config = read_file(config_file());
    const std::string refusal = "\"Cap\" no era un joc habilitat.";
    auto removed = rovak({"-r", "Cap"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out, refusal + "\n");
    // The list of enabled games goes to standard error here, apart from the refusal on standard
    // output. The commands below put both on standard error and end with status 1.
    EXPECT_EQ(removed.err, "Jocs habilitats: G.\n");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--history", "Cap"},
                                               {"--restore", "Cap", "a.sav"},
                                               {"--resolve", "Cap", "a.sav", "keep-local"}}) {
        auto r = rovak(args);
        EXPECT_EQ(r.exit_code, 1) << args.front();
        EXPECT_EQ(r.out, "") << args.front();
        EXPECT_EQ(r.err, refusal + "\nJocs habilitats: G.\n") << args.front();
    }
    EXPECT_EQ(read_file(config_file()), config);
}

TEST_F(Cli, BrokenConfigurationEndsEveryCommandBeforeAnyOutput) {
    // No command has run in this home yet, so the folder has to be made by hand.
    std::filesystem::create_directories(config_file().parent_path());
    // Valid TOML with a value of the wrong type: the file can be parsed, but `url` must be a
    // string. The message has to name the key so that the user can find it.
    write_file(config_file(), "[server]\nurl = 3\n");
    for (const char* flag : {"-l", "-s", "-t"}) {
        auto r = rovak({flag});
        EXPECT_NE(r.exit_code, 0) << flag;
        EXPECT_EQ(r.out, "") << flag;
        EXPECT_NE(r.err.find("url"), std::string::npos) << r.err;
    }
    // A file that cannot be used is left as it was, not replaced by the defaults, so the user's
    // settings are not lost.
    EXPECT_EQ(read_file(config_file()), "[server]\nurl = 3\n");
}

TEST_F(Cli, SyncWithNoGamesPrintsTheAnnouncementAndAnEmptyReport) {
    // The default configuration has no games, so the announcement is followed only by the blank
    // line of an empty report, and having nothing to do counts as success.
    auto r = rovak({"--sync_all"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Sincronitzant tots els videojocs...\n\n");
    r = rovak({"--sync_all_test"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Sincronitzant tots els videojocs (test mode)...\n\n");
}

// One action runs, the first in the fixed order; every other one given is
// named on standard error, so `-t -s` does not pass for a test run.
TEST_F(Cli, OnlyTheFirstActionRunsAndTheIgnoredOnesAreNamed) {
    const std::string one = "Només es fa una acció per execució: es fa ";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    // The cases share one home and none of them adds a game, since "nowhere" is refused; that is
    // why -l prints nothing. In "-s -r Cap -t -l" the list runs although it was typed last, and
    // the others are named in the fixed order, --remove, --sync_all, --sync_all_test, not in the
    // order typed. One ignored action takes "s'ignora", several take "s'ignoren".
    const Case cases[] = {
        {{"-t", "-s"},
         "Sincronitzant tots els videojocs...\n\n",
         one + "--sync_all i s'ignora --sync_all_test.\n"},
        {{"-l", "-s"}, "", one + "--list i s'ignora --sync_all.\n"},
        {{"-a", "nowhere", "-s"}, "\"nowhere\" no existeix.\n", one + "--add i s'ignora --sync_all.\n"},
        {{"-s", "-r", "Cap", "-t", "-l"},
         "",
         one + "--list i s'ignoren --remove, --sync_all i --sync_all_test.\n"},
        {{"--history", "Cap", "-r", "Cap"},
         "\"Cap\" no era un joc habilitat.\n",
         one + "--remove i s'ignora --history.\n"
               "No hi ha cap joc habilitat: afegeix-ne un amb rovak -a <carpeta> --name <nom>.\n"},
        {{"-l"}, "", ""},
    };
    for (const Case& c : cases) {
        auto r = rovak(c.args);
        // Ignoring an action is not an error, and neither an unknown name for -r nor a missing
        // folder for -a changes the status.
        EXPECT_EQ(r.exit_code, 0) << c.args.front() << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.args.front();
        EXPECT_EQ(r.err, c.err) << c.args.front();
    }
}

// Without a display the window cannot open: the toolkit's message, then status 1.
TEST_F(Cli, AWindowThatCannotOpenEndsWithStatusOne) {
    // Built by hand because this test needs more than a private home: the display variables are
    // removed, and the session bus address points to a socket that does not exist, so the desktop
    // running the tests is not reached. The process id keeps the instance name different from that
    // of another test process running at the same time.
    test::RunOptions options;
    options.env = {{"HOME", home.str()},
                   {"XDG_CONFIG_HOME", (home / "xdg").string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                   {"ROVAK_INSTANCE_NAME", "rovak_cli_test_" + std::to_string(::getpid())}};
    options.cwd = home.str();
    auto r = test::run({ROVAK_CLI_BIN, "-g", "-l"}, options);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string ignored = "Només es fa una acció per execució: es fa --gui i s'ignora --list.\n";
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // notice about the ignored action comes first.
    ASSERT_EQ(r.err.rfind(ignored, 0), 0u) << r.err;
    // The toolkit's wording is not fixed here; it is enough that something follows the notice.
    EXPECT_GT(r.err.size(), ignored.size()) << "the reason is said";
    // The -l given with -g would have created this file, so its absence shows that the list did
    // not run.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

// `rovak -g` runs the window's program with its own arguments and environment,
// found from where the running executable really is: the installed layout, the
// build tree's, and through a link on PATH. Without it, the user is told what to
// install. The window's program here is a script that records what it got.
TEST(CliWindowProgram, GuiRunsTheWindowProgramFoundBesideTheExecutable) {
    enum class Layout { Installed, BuildTree, None };
    struct Case {
        const char* name;
        Layout layout;
        bool through_link;
    };
    const Case cases[] = {{"installed", Layout::Installed, false},
                          {"build tree", Layout::BuildTree, false},
                          {"installed, started through a link", Layout::Installed, true},
                          {"missing", Layout::None, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::filesystem::path executable = root / "prefix/bin/rovak";
        std::filesystem::create_directories(executable.parent_path());
        // A copy in a fresh folder, so that what lies beside the executable is decided by the case
        // alone and not by the build tree it came from.
        std::filesystem::copy_file(ROVAK_CLI_BIN, executable);
        // The two places searched, worked out from the executable's path: the installed one first,
        // then the build tree's. The test asks for them instead of repeating them, so it follows a
        // change of layout.
        const std::vector<std::string> paths = cli::window_program_paths(executable.string());
        ASSERT_EQ(paths.size(), 2u);
        if (c.layout != Layout::None) {
            const std::filesystem::path window = c.layout == Layout::Installed ? paths[0] : paths[1];
            std::filesystem::create_directories(window.parent_path());
            // Writes each argument and then the environment variable on a line of its own. Status
            // 7 is one that can be told apart from Rovak's own 0, 1 and 2, so seeing it proves
            // that the script's status was passed on.
            write_file(window,
                       "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$ROVAK_PROVA\" > \"$HOME/window-args\"\nexit 7\n");
            // The script needs the execute permission to be started as a program.
            std::filesystem::permissions(window, std::filesystem::perms::owner_all);
        }
        std::string started = executable.string();
        if (c.through_link) {
            std::filesystem::create_directories(root / "path");
            // No window program is put near the link, so this case passes only if the link is
            // followed to the real executable before searching.
            std::filesystem::create_symlink(executable, root / "path/rovak");
            started = (root / "path/rovak").string();
        }
        test::RunOptions options;
        options.env = {
            {"HOME", root.str()}, {"XDG_CONFIG_HOME", (root / "xdg").string()}, {"ROVAK_PROVA", "hola"}};
        options.cwd = root.str();
        const RunResult r = test::run({started, "-g", "-l"}, options);
        const std::string ignored = "Només es fa una acció per execució: es fa --gui i s'ignora --list.\n";
        EXPECT_EQ(r.err.rfind(ignored, 0), 0u) << r.err;
        if (c.layout == Layout::None) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("No s'ha trobat el programa de la finestra de Rovak"), std::string::npos)
                << r.err;
            // The message must include the installed path that was tried.
            EXPECT_NE(r.err.find(paths[0]), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("instal·la el paquet rovak"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.exit_code, 7) << r.err;
            // "-g" and "-l" arrive unchanged, although -l was announced as ignored, and "hola"
            // shows that the environment was inherited.
            EXPECT_EQ(read_file(root / "window-args"), "-g\n-l\nhola\n");
        }
        EXPECT_FALSE(std::filesystem::exists(root / "xdg/rovak/config.toml"));
    }
}

// The libraries of the window, any of which would slow every command's start.
void expect_no_window_library(const std::string& maps) {
    // The checks below look for absent names, which an empty or wrong text would also satisfy.
    // Finding the C library first shows that a real memory map was read.
    ASSERT_NE(maps.find("libc.so"), std::string::npos) << "not a process's memory map:\n" << maps;
    for (const char* library : {"libglfw", "libGL", "libEGL", "libgtk", "libgdk", "libX11", "libwayland",
                                "libfontconfig", "libfreetype", "libimgui"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
}

// What a command-line process has in memory while it works: a game started by
// --wrap copies the map of its parent, and a synchronisation's map is read
// while its first request waits on a server that never answers.
TEST(CliWindowProgram, CommandLineProcessesMapNoWindowLibrary) {
    TempDir home;
    test::RunOptions options;
    options.env = {{"HOME", home.str()}, {"XDG_CONFIG_HOME", (home / "xdg").string()}};
    options.cwd = home.str();
    {
        SCOPED_TRACE("--wrap");
        // The shell is started by Rovak, so its $PPID is the Rovak process, still alive while it
        // waits for the game. "Joc" is not enabled in this home, and the game runs all the same.
        const RunResult r = test::run(
            {ROVAK_CLI_BIN, "--wrap", "Joc", "--", "/bin/sh", "-c", "cat /proc/$PPID/maps > \"$HOME/maps\""},
            options);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        expect_no_window_library(read_file(home / "maps"));
    }
    {
        SCOPED_TRACE("-s");
        test::SilentServer silent;
        ASSERT_TRUE(silent.listening());
        std::filesystem::create_directories(home / "saves");
        RovakConfig config = RovakConfig::default_();
        // Points the synchronisation at the silent server, so the process stays waiting with its
        // libraries loaded while its map is read.
        config.server.url = silent.url();
        config.videojocs_habilitats.list.push_back({"Joc", (home / "saves").string(), {}});
        write_file(home / "xdg/rovak/config.toml", config_to_toml(config));
        // Started without waiting for its end, with its output in a file that can be read while it
        // runs.
        test::Child sync = test::Child::spawn({ROVAK_CLI_BIN, "-s"}, options, (home / "out").string());
        // The request line is written as the request leaves; the server never answers it.
        while (read_file(home / "out").find("REQUEST") == std::string::npos) {
            // If the process ended before sending a request, the line would never appear; this
            // stops the loop and shows what was printed.
            ASSERT_TRUE(sync.running()) << read_file(home / "out");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        expect_no_window_library(read_file("/proc/" + std::to_string(sync.pid()) + "/maps"));
    }
}

// --allow-deletes only confirms deletions for a synchronisation, of a game
// that is enabled; anything else is a mistake that runs nothing.
TEST_F(Cli, AllowDeletesOutsideASyncOrForAGameNotEnabledIsAMistake) {
    std::filesystem::create_directories(home / "G");
    ASSERT_EQ(rovak({"-a", "G"}).exit_code, 0);
    const std::string config = read_file(config_file());
    // Expected when the action that runs is not a synchronisation, even though the game named is
    // enabled.
    const std::string only_with_sync =
        "--allow-deletes només té efecte quan es fa -s (--sync_all) o -t (--sync_all_test): no s'ha fet "
        "res.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // In the third case -s is given, but -l comes first in the fixed order and is the action
    // chosen, so --allow-deletes has nothing to act on and both messages appear. In the fourth,
    // "g" is not "G": names are compared with their case. In the last, one unknown name is enough
    // to stop the whole run, although "G" is enabled.
    const Case cases[] = {
        {{"--allow-deletes", "G"}, only_with_sync},
        {{"--allow-deletes", "G", "-r", "G"}, only_with_sync},
        {{"-l", "-s", "--allow-deletes", "G"},
         "Només es fa una acció per execució: es fa --list i s'ignora --sync_all.\n" + only_with_sync},
        {{"-s", "--allow-deletes", "g"},
         "--allow-deletes: \"g\" no és un joc habilitat; no s'ha sincronitzat res. Jocs habilitats: G.\n"},
        {{"-t", "--allow-deletes", "G", "--allow-deletes", "Cap"},
         "--allow-deletes: \"Cap\" no és un joc habilitat; no s'ha sincronitzat res. Jocs habilitats: G.\n"},
    };
    for (const Case& c : cases) {
        auto r = rovak(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args.front();
        // Not even the announcement of a synchronisation or a list may appear, which shows that
        // the mistake is found before the action starts.
        EXPECT_EQ(r.out, "") << c.args.front();
        EXPECT_EQ(r.err, c.err) << c.args.front();
    }
    // The second case asked for "G" to be removed, so an unchanged file shows that this was not
    // done.
    EXPECT_EQ(read_file(config_file()), config);
}

TEST(CliInProcess, ParsesWithoutExitingTheProcess) {
    std::ostringstream out, err;
    // The parser must hand its status back: a call to exit() here would end the test program
    // itself. The first argument is the program's name, as in argv.
    EXPECT_EQ(cli::run({"rovak", "--nope"}, out, err), 2);
    EXPECT_EQ(cli::run({"rovak", "-h"}, out, err), 0);
    // Help is written to the stream passed in, not to the process's own standard output, so a
    // caller can capture it.
    EXPECT_NE(out.str().find("--sync_all_test"), std::string::npos);
}

}  // namespace
}  // namespace rovak
