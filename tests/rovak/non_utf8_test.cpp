#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "rk_api/rk_api.h"
#include "rovak/config.h"
#include "support/server_process.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "videojoc/mod.h"

namespace rovak {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RunResult;
using test::ServerProcess;
using test::TempDir;
using test::write_file;

// Every "game/save" the server holds.
std::set<std::string> server_saves(const ServerProcess& server) {
    RkAPI api(server.url(), "jugador", "secret");
    TempDir nowhere;
    std::set<std::string> out;
    auto games = api.get_videojocs();
    EXPECT_TRUE(games.ok()) << games.error().message;
    for (const std::string& game : games.ok() ? *games : std::vector<std::string>{}) {
        auto joc = Videojoc::new_((nowhere / game).string());
        auto listing = api.get_partides_guardades(*joc);
        EXPECT_TRUE(listing.ok());
        if (listing.ok())
            for (const auto& partida : *listing) out.insert(game + "/" + partida.nom);
    }
    return out;
}

// A user's machine: a home with the configuration pointing at the server and
// one folder, "Joc", that holds a save with a plain name.
struct Machine {
    explicit Machine(const ServerProcess& server) {
        fs::create_directories(home / "Joc");
        write_file(home / "Joc/ok.sav", "ok");
        RovakConfig config = RovakConfig::default_();
        config.server = {server.url(), "jugador", "secret"};
        EXPECT_TRUE(write_config(config, config_file().string()).ok());
    }
    RunResult rovak(std::vector<std::string> args) {
        return test::run_rovak_at_home(home.str(), std::move(args));
    }
    fs::path config_file() const { return home / "xdg/rovak/config.toml"; }

    TempDir home;
};

struct Case {
    const char* what;
    // Prepares the machine and gives the arguments of the run under test.
    std::function<std::vector<std::string>(Machine&)> prepare;
    int exit_code;
    // What standard error must say, once.
    std::string err;
    std::set<std::string> uploaded;
};

// Bytes of an older 8-bit encoding in a name: "þ" and "ÿ" in Latin-1.
const std::string FE = "\xFE";
const std::string FF = "\xFF";

TEST(NonUtf8, NeverBreaksTheConfigurationAndIsNeverUploaded) {
    const ServerProcess server = ServerProcess::start();
    const std::vector<Case> cases = {
        {"-a with a folder whose path is not UTF-8",
         [](Machine& m) {
             fs::create_directories(m.home / ("joc" + FF));
             return std::vector<std::string>{"-a", "joc" + FF};
         },
         2,
         "--add: no és text UTF-8 vàlid",
         {}},
        {"-r with a name that is not UTF-8",
         [](Machine&) {
             return std::vector<std::string>{"-r", "joc" + FE};
         },
         2,
         "--remove: no és text UTF-8 vàlid",
         {}},
        {"--name that is not UTF-8",
         [](Machine&) {
             return std::vector<std::string>{"-a", "Joc", "--name", "n" + FE};
         },
         2,
         "--name: no és text UTF-8 vàlid",
         {}},
        // Two names that would both read as "slot\u{FFFD}.sav" once made into text.
        {"saves whose names are not UTF-8 in a game folder",
         [](Machine& m) {
             write_file(m.home / ("Joc/slot" + FE + ".sav"), "one");
             write_file(m.home / ("Joc/slot" + FF + ".sav"), "two");
             EXPECT_EQ(m.rovak({"-a", "Joc"}).exit_code, 0);
             return std::vector<std::string>{"-s"};
         },
         0,
         "S'ha deixat fora de la sincronització el fitxer Joc/slot\\xFE.sav: el seu nom no és text UTF-8 "
         "vàlid.",
         {"Joc/ok.sav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine(server);
        const std::vector<std::string> args = c.prepare(machine);
        const std::string config_before = read_file(machine.config_file());

        const RunResult run = machine.rovak(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        const auto first = run.err.find(c.err);
        ASSERT_NE(first, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(c.err, first + 1), std::string::npos) << "said once per run:\n" << run.err;
        if (c.exit_code == 2) {
            // A parse error: the usage line too, and nothing created or changed.
            EXPECT_NE(run.err.find("Usage: Rovak"), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(read_file(machine.config_file()), config_before);
        }

        // Whatever happened, the configuration still loads and names only text.
        const RunResult list = machine.rovak({"-l"});
        EXPECT_EQ(list.exit_code, 0) << list.err;
        const auto config = config_from_toml(read_file(machine.config_file()));
        ASSERT_TRUE(config.ok()) << config.error().message;
        for (const auto& joc : config->videojocs_habilitats.list)
            for (const auto& partida : joc.partides_guardades)
                EXPECT_EQ(partida.path.find("slot"), std::string::npos) << "never recorded as known";
        EXPECT_EQ(server_saves(server), c.uploaded);
    }
}

}  // namespace
}  // namespace rovak
