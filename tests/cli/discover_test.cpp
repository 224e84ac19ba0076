/*
 * Runs the real rovak program with --discover against folders laid out on disk and checks its exit
 * status and what it prints, as text and as a JSON document. The fixture supplies a home with
 * known games, and its expected list gives the folders in the order both outputs must follow. One
 * test writes a configuration first, so that the Proton folder counts as enabled. The last test
 * does without the fixture and covers a home with no saves and a configuration that does not
 * parse.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "rovak/config.h"
#include "rovak/versions.h"
#include "support/game_home.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace rovak::test {
namespace {

using nlohmann::json;

std::int64_t ara_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The real program with the fixture's home, config and data folders as its own.
class CliDiscover : public ::testing::Test {
protected:
    RunResult rovak(std::vector<std::string> args) {
        args.insert(args.begin(), ROVAK_CLI_BIN);
        RunOptions options;
        options.env = {{"HOME", dir.str()},
                       {"XDG_CONFIG_HOME", home.llocs.config.string()},
                       {"XDG_DATA_HOME", home.llocs.dades.string()}};
        options.cwd = dir.str();
        return run(args, options);
    }
    std::filesystem::path config_file() const { return home.llocs.config / "rovak/config.toml"; }
    // Enables the Proton game's folder under another name, as `rovak -a` would have.
    void enable_proton_save() {
        // Starting from the defaults leaves the pushed entry as the one difference. The file has
        // to be written before rovak starts, since each run is a new process that reads its state
        // from disk.
        RovakConfig config = RovakConfig::default_();
        config.videojocs_habilitats.list.push_back({"Proton meu", home.proton_save.string(), {}});
        ASSERT_TRUE(write_config(config, config_file().string()).ok());
    }

    TempDir dir;
    // Built from dir.path(), so dir must stay declared above it: members are constructed in
    // declaration order.
    GameHome home{dir.path(), ara_s()};
};

TEST_F(CliDiscover, TextListsEachFolderWithWhatItHoldsAndTouchesNothing) {
    const RunResult r = rovak({"--discover"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // rfind from position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind("Carpetes de partides guardades trobades en aquest ordinador:\n\n", 0), 0u)
        << r.out;
    // One search spans heading, path and counts, so the three lines must follow each other
    // directly. The blank line at the end shows that no "Ja habilitada" line comes after the
    // counts.
    EXPECT_NE(r.out.find("* Joc Proton · Steam (Proton)\n    -> " + home.proton_save.string() +
                         "\n    2 fitxers, 7 B, darrer canvi " + data_i_hora(home.saves_time_s) + "\n\n"),
              std::string::npos)
        << r.out;
    std::size_t at = 0;
    for (const ExpectedFolder& folder : home.expected) {
        // Each search starts at the previous match, so a folder printed ahead of its turn is not
        // found and the order is tested too.
        const std::size_t found = r.out.find("    -> " + folder.carpeta.string() + "\n", at);
        ASSERT_NE(found, std::string::npos) << folder.carpeta << "\n" << r.out;
        at = found;
    }
    EXPECT_NE(r.out.find("* Stardew Valley · Joc natiu\n"), std::string::npos);
    EXPECT_NE(r.out.find("* RetroArch (saves) · Emulador\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Ja habilitada"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(
        "No s'ha habilitat res. Per habilitar-ne una: rovak -a \"<carpeta>\" --name \"<nom>\"\n"));
    // It only reads: not even the configuration file is created.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(CliDiscover, JsonDocumentDescribesEachFolderAndMarksTheEnabledOne) {
    enable_proton_save();
    const RunResult text = rovak({"--discover"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("    -> " + home.proton_save.string() + "\n    2 fitxers, 7 B, darrer canvi " +
                            data_i_hora(home.saves_time_s) + "\n    Ja habilitada com a \"Proton meu\".\n"),
              std::string::npos)
        << text.out;

    const RunResult r = rovak({"--discover", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // With exceptions off, bad input gives a discarded value instead of a throw. is_object() is
    // false for it, and the next check then prints the raw output.
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["format"], 1);
    EXPECT_EQ(doc["action"], "discover");
    EXPECT_EQ(doc["ok"], true);
    EXPECT_TRUE(doc["error"].is_null());
    // Sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(doc["folders"].size(), home.expected.size()) << r.out;
    const char* sources[] = {"steam", "lutris", "heroic", "emulator", "native"};
    for (std::size_t i = 0; i < home.expected.size(); ++i) {
        const json& folder = doc["folders"][i];
        // The enum's integer value picks the name, so the sources array has to keep the order of
        // the enumerators: value 0 must be the Steam one.
        EXPECT_EQ(folder["source"], sources[static_cast<int>(home.expected[i].font)]);
        EXPECT_EQ(folder["game"], home.expected[i].joc);
        EXPECT_EQ(folder["folder"], home.expected[i].carpeta.string());
        EXPECT_EQ(folder["modified"], data_i_hora(home.saves_time_s));
        // Just the first expected folder was enabled, under "Proton meu"; the others must carry an
        // explicit null. Both branches are wrapped in json because ?: needs a common type.
        EXPECT_EQ(folder["enabled_as"], i == 0 ? json("Proton meu") : json(nullptr)) << folder.dump();
    }
    // The same figures as the text line "2 fitxers, 7 B"; the document also tells that one of the
    // two files lies in a subfolder.
    EXPECT_EQ(doc["folders"][0]["files"], 2);
    EXPECT_EQ(doc["folders"][0]["in_subfolders"], 1);
    EXPECT_EQ(doc["folders"][0]["size"], 7);
}

// Nothing found is said in words; a configuration that does not read is a failure, in a document
// too, since the enabled folders could not be told apart.
TEST(CliDiscoverEmpty, NothingFoundAndBrokenConfiguration) {
    TempDir dir;
    RunOptions options;
    options.env = {{"HOME", dir.str()},
                   {"XDG_CONFIG_HOME", (dir / "xdg").string()},
                   {"XDG_DATA_HOME", (dir / "xdg-data").string()}};
    RunResult r = run({ROVAK_CLI_BIN, "--discover"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "No s'ha trobat cap carpeta de partides guardades en aquest ordinador.\n");
    r = run({ROVAK_CLI_BIN, "--discover", "--json"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Compared byte for byte, so key order and spacing count as well: finding nothing is a success
    // with an empty list, not an error.
    EXPECT_EQ(r.out, "{\"format\":1,\"action\":\"discover\",\"ok\":true,\"error\":null,\"folders\":[]}\n");

    std::filesystem::create_directories(dir / "xdg/rovak");
    // The table header lacks its closing bracket, which makes the file invalid TOML.
    write_file(dir / "xdg/rovak/config.toml", "[server\n");
    r = run({ROVAK_CLI_BIN, "--discover", "--json"}, options);
    EXPECT_EQ(r.exit_code, 1);
    const json doc = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["ok"], false);
    // Standard error must hold the document's error text, one newline and nothing else.
    EXPECT_EQ(doc["error"].get<std::string>() + "\n", r.err);
}

}  // namespace
}  // namespace rovak::test
