/*
 * Checks how a RovakConfig becomes TOML text and back, and how that text is loaded from and
 * written to disk. The ConfigText tests work on strings alone: they compare config_to_toml with
 * its two readers, config_from_toml and the narrower config_from_canonical_toml. The ConfigFile
 * tests run load_config and write_config in a temporary folder and look at the bytes, the
 * permissions and what a failure leaves behind. Many tests start from sample_config and change one
 * field, so its list order and the saves of its first game matter to them.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "rovak/config.h"
#include "support/temp_dir.h"

namespace rovak {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Holds text that is awkward to write as TOML: quotes, a backslash, line breaks, control
// characters and letters outside ASCII. Two games share a name, so names cannot serve as unique
// keys. Other tests index into this list: game 0 must keep at least two saves, the first with a
// 64-character hash, and game 1 must keep the path "rel/path" and no saves.
RovakConfig sample_config() {
    RovakConfig config;
    config.server = {"https://example.test:8000/", "jugadora \"u\"", "pa\\ss\nword", "/etc/ca à.pem"};
    config.videojocs_habilitats.list = {
        {"Joc à", "/saves/Joc à/", {{"/saves/Joc à/a.sav", std::string(64, 'a')}, {"/saves/Joc à/.b", ""}}},
        {"Joc à", "rel/path", {}},
        {"tab\tand\x01control\x1f\x7f\b\f\r", "C:\\games", {{"p", "h"}}},
    };
    return config;
}

TEST(ConfigText, RoundTripsAnyText) {
    RovakConfig config = sample_config();
    auto parsed = config_from_toml(config_to_toml(config));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(*parsed, config);
}

// An empty list is written as an inline [] and a filled one as repeated [[...]] tables. The inline
// form has to be there, because a game without the partides_guardades key is refused on reading,
// as RejectsWrongShapes shows.
TEST(ConfigText, WritesKeysInOrderAndEmptyListsInline) {
    RovakConfig config = RovakConfig::default_();
    config.videojocs_habilitats.list = {{"A", "/a", {}}, {"B", "/b", {{"/b/x", "h"}}}};
    std::string text = config_to_toml(config);
    EXPECT_EQ(text.find("[server]\nurl = \"http://127.0.0.1:8000\"\nusuari = \"\"\ncontrasenya = \"\"\n"),
              0u);
    auto a = text.find("nom = \"A\"\npath = \"/a\"\npartides_guardades = []\n");
    auto b = text.find("[[videojocs_habilitats.list]]\nnom = \"B\"\npath = \"/b\"\n");
    auto bx = text.find("[[videojocs_habilitats.list.partides_guardades]]\npath = \"/b/x\"\nhash = \"h\"\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(bx, std::string::npos);
    // Finding each block is not enough: the positions show that B follows A and that B's save
    // follows B's own header. In TOML a nested [[...]] entry belongs to the latest game above it,
    // so another order would attach the save to another game.
    EXPECT_LT(a, b);
    EXPECT_LT(b, bx);
    EXPECT_NE(config_to_toml(RovakConfig::default_()).find("list = []"), std::string::npos);
}

// The file as the program writes it is read without the TOML parser, to the same configuration;
// any other text goes to the parser, which alone decides what it holds or why it is refused.
TEST(ConfigText, TheProgramsOwnTextIsReadWithoutTheParserAndAnyOtherWithIt) {
    RovakConfig plain = RovakConfig::default_();
    plain.server = {"http://192.0.2.1:8000", "jugadora", "secret", ""};
    plain.videojocs_habilitats.list = {
        {"Joc à", "/saves/Joc à", {{"/saves/Joc à/a.sav", std::string(64, 'a')}}},
        {"Buit", "/saves/Buit", {}},
        {"B", "/b", {{"/b/x", ""}, {"/b/y", "h"}}}};
    // Adds the two optional parts, the history table and ca_file, so the quick reader is tried
    // both with and without them.
    RovakConfig with_history = plain;
    with_history.historial = {5, 64};
    with_history.server.ca_file = "/etc/ca.pem";
    for (const RovakConfig& config : {plain, with_history, RovakConfig::default_()}) {
        const std::string text = config_to_toml(config);
        std::optional<RovakConfig> fast = config_from_canonical_toml(text);
        ASSERT_TRUE(fast.has_value()) << text;
        EXPECT_EQ(*fast, config);
    }

    const std::string text = config_to_toml(plain);
    // Changes only the first occurrence of from. That text must be present: otherwise find gives
    // npos and std::string::replace throws std::out_of_range.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string out = text;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // Each entry is a text the quick reader must decline. The "escapes" entry comes from
    // config_to_toml itself, so even the program's own output goes to the parser once its strings
    // need escaping.
    const std::vector<std::pair<std::string, std::string>> others = {
        {"escapes", config_to_toml(sample_config())},
        {"comment", "# meu\n" + text},
        {"spacing", replaced("usuari = ", "usuari  =  ")},
        {"keys reordered", replaced("url = \"http://192.0.2.1:8000\"\nusuari = \"jugadora\"",
                                    "usuari = \"jugadora\"\nurl = \"http://192.0.2.1:8000\"")},
        {"duplicate key", replaced("usuari = \"jugadora\"\n", "usuari = \"jugadora\"\nusuari = \"altra\"\n")},
        {"unknown key", replaced("[server]\n", "[server]\nextra = 1\n")},
        {"missing key", replaced("contrasenya = \"secret\"\n", "")},
        {"literal string", replaced("\"jugadora\"", "'jugadora'")},
        {"history out of range", replaced("\n[videojocs_habilitats]",
                                          "\n[historial]\nversions_per_partida = 0\nmida_maxima_mib = 5\n\n"
                                          "[videojocs_habilitats]")},
        {"not UTF-8", replaced("jugadora", "jug\xff")},
        {"list of saves missing", replaced("\npartides_guardades = []\n", "\n")},
        {"carriage returns", replaced("[server]\n", "[server]\r\n")},
    };
    for (const auto& [name, other] : others) {
        EXPECT_FALSE(config_from_canonical_toml(other).has_value()) << name;
        // The parser's verdict, whatever it is, is the one config_from_toml gives.
        auto parsed = config_from_toml(other);
        // The names listed here are harmless variations that must parse to the same configuration
        // as plain. Every other name except "escapes" is expected to be refused, so a new valid
        // variation also needs its name in this condition. "escapes" is valid but holds
        // sample_config, which RoundTripsAnyText already compares.
        if (name == "comment" || name == "spacing" || name == "keys reordered" || name == "unknown key" ||
            name == "literal string" || name == "carriage returns") {
            ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error().message;
            EXPECT_EQ(*parsed, plain) << name;
        } else if (name != "escapes") {
            EXPECT_FALSE(parsed.ok()) << name;
        }
    }
}

// A text that must be refused, with a fragment the error message must contain, usually the key at
// fault.
struct BadConfigCase {
    const char* name;
    const char* text;
    const char* expected_in_message;
};

TEST(ConfigText, RejectsWrongShapes) {
    const std::string server = "[server]\nurl = \"u\"\nusuari = \"x\"\ncontrasenya = \"y\"\n";
    const BadConfigCase cases[] = {
        {"only comments", "# nothing\n   \n", "server"},
        {"missing password", "[server]\nurl = \"u\"\nusuari = \"x\"\n[videojocs_habilitats]\nlist = []\n",
         "contrasenya"},
        {"missing list table", "[server]\nurl = \"u\"\nusuari = \"x\"\ncontrasenya = \"y\"\n",
         "videojocs_habilitats"},
        {"duplicate key", "[server]\nurl = \"u\"\nurl = \"v\"\nusuari = \"x\"\ncontrasenya = \"y\"\n", "url"},
        {"wrong type", "[server]\nurl = 5\nusuari = \"x\"\ncontrasenya = \"y\"\n", "url"},
        {"certificate authorities not text",
         "[server]\nurl = \"u\"\nusuari = \"x\"\ncontrasenya = \"y\"\nca_file = "
         "1\n[videojocs_habilitats]\nlist = []\n",
         "ca_file"},
        {"syntax", "[server\n", ""},
    };
    for (const auto& c : cases) {
        auto parsed = config_from_toml(c.text);
        ASSERT_FALSE(parsed.ok()) << c.name;
        EXPECT_NE(parsed.error().message.find(c.expected_in_message), std::string::npos)
            << c.name << ": " << parsed.error().message;
    }
    auto missing_saves =
        config_from_toml(server + "[[videojocs_habilitats.list]]\nnom = \"a\"\npath = \"/a\"\n");
    ASSERT_FALSE(missing_saves.ok());
    EXPECT_NE(missing_saves.error().message.find("partides_guardades"), std::string::npos);
    // The same text with only the missing key added loads, which proves that its absence was the
    // sole reason for the refusal above.
    auto with_saves = config_from_toml(
        server + "[[videojocs_habilitats.list]]\nnom = \"a\"\npath = \"/a\"\npartides_guardades = []\n");
    EXPECT_TRUE(with_saves.ok());
}

TEST(ConfigText, IgnoresUndeclaredKeys) {
    auto parsed = config_from_toml(
        "[server]\nurl = \"u\"\nusuari = \"x\"\ncontrasenya = \"y\"\nextra = 1\n"
        "[videojocs_habilitats]\nlist = []\nmore = \"z\"\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->server.usuari, "x");
    // Files from before the optional certificate authorities key still load, without it.
    EXPECT_EQ(parsed->server.ca_file, "");
    // Loading an older file and saving it again must not introduce the key.
    EXPECT_EQ(config_to_toml(*parsed).find("ca_file"), std::string::npos);
}

TEST(ConfigText, HistoryLimitsAreAnOptionalTable) {
    // Files that predate the table read with the defaults, and stay without it when written back.
    RovakConfig config = sample_config();
    const std::string sense_taula = config_to_toml(config);
    EXPECT_EQ(sense_taula.find("historial"), std::string::npos);
    EXPECT_EQ(config_from_toml(sense_taula)->historial, HistorialConfig{});

    config.historial = {5, 64};
    auto reread = config_from_toml(config_to_toml(config));
    ASSERT_TRUE(reread.ok()) << reread.error().message;
    EXPECT_EQ(*reread, config);

    const std::string base =
        "[server]\nurl = \"u\"\nusuari = \"\"\ncontrasenya = \"\"\n"
        "[videojocs_habilitats]\nlist = []\n";
    // In turn: one of the two keys missing, a zero limit, a number given as text, and historial as
    // a plain value instead of a table. The table is optional, but once present it must be
    // complete and valid.
    for (const char* taula :
         {"[historial]\nversions_per_partida = 5\n",
          "[historial]\nversions_per_partida = 0\nmida_maxima_mib = 5\n",
          "[historial]\nversions_per_partida = \"5\"\nmida_maxima_mib = 5\n", "historial = 3\n"}) {
        // The fragment goes in front of base because "historial = 3" must sit at the top level.
        // After base it would fall inside [videojocs_habilitats] and be ignored as an undeclared
        // key.
        auto parsed = config_from_toml(taula + base);
        EXPECT_FALSE(parsed.ok()) << taula;
        // EXPECT_FALSE does not stop the test, so this guard keeps error() from being called on a
        // result that succeeded.
        if (!parsed.ok()) {
            EXPECT_NE(parsed.error().message.find("historial"), std::string::npos);
        }
    }
}

TEST(ConfigText, IncludingSubfoldersIsAnOptionalKeyOfAGame) {
    // Entries without it read as one-level games and are written back without it, byte for byte.
    RovakConfig config = sample_config();
    const std::string sense_clau = config_to_toml(config);
    EXPECT_EQ(sense_clau.find("recursiu"), std::string::npos);
    EXPECT_EQ(config_from_toml(sense_clau)->videojocs_habilitats.list.at(0).recursiu, false);

    // Game 1 has no saves, so its whole entry is three consecutive lines after the name, and the
    // search below can pin the key between path and the inline empty list.
    config.videojocs_habilitats.list[1].recursiu = true;
    const std::string amb_clau = config_to_toml(config);
    EXPECT_NE(amb_clau.find("path = \"rel/path\"\nrecursiu = true\npartides_guardades = []\n"),
              std::string::npos)
        << amb_clau;
    auto reread = config_from_toml(amb_clau);
    ASSERT_TRUE(reread.ok()) << reread.error().message;
    EXPECT_EQ(*reread, config);

    // Written by hand: false reads as its absence, and anything but a boolean is refused by name.
    const std::string base =
        "[server]\nurl = \"u\"\nusuari = \"\"\ncontrasenya = \"\"\n"
        "[[videojocs_habilitats.list]]\nnom = \"a\"\npath = \"/a\"\npartides_guardades = []\n";
    auto fals = config_from_toml(base + "recursiu = false\n");
    ASSERT_TRUE(fals.ok()) << fals.error().message;
    EXPECT_FALSE(fals->videojocs_habilitats.list.at(0).recursiu);
    auto text = config_from_toml(base + "recursiu = \"yes\"\n");
    ASSERT_FALSE(text.ok());
    // The reader names the key without a list index, unlike write_config, whose messages carry
    // one, as in list[1].path.
    EXPECT_NE(text.error().message.find("videojocs_habilitats.list.recursiu"), std::string::npos);
}

// In the first round not even the parent folders exist, so load_config has to create them along
// with the file. In the second the file exists with no content, which load_config treats like a
// missing file although config_from_toml refuses a text without its tables.
TEST(ConfigFile, MissingOrEmptyFileGetsDefaultsWithOwnerOnlyMode) {
    TempDir dir;
    for (bool create_empty : {false, true}) {
        auto path = dir / (create_empty ? "empty/config.toml" : "deep/er/config.toml");
        if (create_empty) {
            std::filesystem::create_directories(path.parent_path());
            write_file(path, "");
        }
        auto loaded = load_config(path.string());
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        EXPECT_EQ(*loaded, RovakConfig::default_());
        EXPECT_EQ(read_file(path), config_to_toml(RovakConfig::default_()));
        // The struct keyword is required here, because a function named stat hides the type of the
        // same name.
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask drops the file type bits and leaves only the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Reading the same bytes again may skip their parse; any change to the bytes,
// even one that keeps the size, and a file shared by two paths, are read anew.
TEST(ConfigFile, EveryReadSeesTheFileAsItIsNow) {
    TempDir dir;
    const RovakConfig first = sample_config();
    RovakConfig second = first;
    second.videojocs_habilitats.list[0].partides_guardades[0].hash = std::string(64, 'b');
    // Guards the premise of the test: if the sizes differed, a check by size alone would be enough
    // to notice the change.
    ASSERT_EQ(config_to_toml(first).size(), config_to_toml(second).size());
    const auto path = dir / "config.toml";
    const auto other = dir / "other.toml";
    struct Step {
        std::filesystem::path path;
        std::string text;
        std::optional<RovakConfig> expected;  // absent: the text is refused
    };
    const Step steps[] = {
        {path, config_to_toml(first), first},   {path, config_to_toml(first), first},
        {path, config_to_toml(second), second}, {other, config_to_toml(first), first},
        {path, config_to_toml(second), second}, {path, config_to_toml(first).substr(0, 40), std::nullopt},
        {path, config_to_toml(first), first},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        write_file(steps[i].path, steps[i].text);
        auto loaded = load_config(steps[i].path.string());
        ASSERT_EQ(loaded.ok(), steps[i].expected.has_value());
        if (steps[i].expected) {
            EXPECT_EQ(*loaded, *steps[i].expected);
        }
    }
}

TEST(ConfigFile, UnreadableOrBrokenFileIsAnErrorAndStaysUntouched) {
    TempDir dir;
    auto broken = dir / "broken.toml";
    write_file(broken, "[server]\nurl = \"only\"\n");
    auto loaded = load_config(broken.string());
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message.find("usuari"), std::string::npos);
    // A file with content is never replaced by the defaults, so the user can still repair it by
    // hand.
    EXPECT_EQ(read_file(broken), "[server]\nurl = \"only\"\n");

    // A folder at the path exists but cannot be read as a file, and this must be reported instead
    // of being taken for a missing configuration.
    auto folder = dir / "a_folder.toml";
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(load_config(folder.string()).ok());
}

TEST(ConfigFile, SaveKeepsOldFileWhenTheWriteFails) {
    TempDir dir;
    auto path = dir / "config.toml";
    ASSERT_TRUE(write_config(sample_config(), path.string()).ok());
    const std::string before = read_file(path);

    // A file-size limit below the new text makes the write fail half-way.
    RovakConfig bigger = sample_config();
    bigger.videojocs_habilitats.list.push_back({std::string(100000, 'x'), "/x", {}});
    struct rlimit old_limit {};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write returns an error that write_config can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without privileges.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    auto saved = write_config(bigger, path.string());
    // The limit and the signal handler belong to the whole process, so both are restored before
    // any assertion can leave the test early and affect later ones.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message.find("write"), std::string::npos) << saved.error().message;
    EXPECT_EQ(read_file(path), before);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "config.toml") << "temporary file left behind";
}

TEST(ConfigFile, RefusesTextThatIsNotUtf8NamingTheKeyAndKeepsTheOldFile) {
    TempDir dir;
    auto path = dir / "config.toml";
    ASSERT_TRUE(write_config(sample_config(), path.string()).ok());
    const std::string before = read_file(path);

    // In UTF-8 the byte E0 opens a three-byte sequence, and here nothing follows it, so the text
    // is invalid.
    const std::string latin1 = "Partida \xE0";
    // Each case pairs a function that spoils one field with the key the error must name. The keys
    // cover a plain field, a game's field and a save's field, with indexes counted from zero.
    const std::pair<std::function<void(RovakConfig&)>, std::string> cases[] = {
        {[&](RovakConfig& c) { c.server.contrasenya = latin1; }, "server.contrasenya"},
        {[&](RovakConfig& c) { c.videojocs_habilitats.list[1].path = latin1; },
         "videojocs_habilitats.list[1].path"},
        {[&](RovakConfig& c) { c.videojocs_habilitats.list[0].partides_guardades[1].path = latin1; },
         "videojocs_habilitats.list[0].partides_guardades[1].path"},
    };
    for (const auto& [spoil, key] : cases) {
        // Built anew for each case, so that only one field is invalid at a time.
        RovakConfig config = sample_config();
        spoil(config);
        auto saved = write_config(config, path.string());
        ASSERT_FALSE(saved.ok()) << key;
        // The quotes are part of the search, so the message must give the complete key and not
        // just a longer or shorter one that contains it.
        EXPECT_NE(saved.error().message.find("'" + key + "'"), std::string::npos) << saved.error().message;
        EXPECT_EQ(read_file(path), before) << key;
    }
    // Whatever was written loads back.
    EXPECT_TRUE(load_config(path.string()).ok());
}

TEST(ConfigFile, SaveForcesOwnerOnlyMode) {
    TempDir dir;
    auto path = dir / "config.toml";
    write_file(path, "");
    // Sets the wider mode explicitly, since the mode of a newly created file depends on the umask.
    // The file exists before the save, so restricting permissions only for new files would not
    // pass.
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_config(sample_config(), path.string()).ok());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace rovak
