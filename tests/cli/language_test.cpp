/*
 * Runs the real rovak program with different language settings and compares its sync report, error
 * messages and help. Each Language is a set of environment variables that the fixture lays over
 * those of its client machine before starting the program. Catalan output under C is the
 * reference: C.UTF-8 must equal it, and English must match it in line count and layout with the
 * words translated. The commands used leave saves and configuration as they were, so each language
 * meets the same state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "machine.h"
#include "support/server_process.h"

namespace rovak::test {
namespace {

// The languages a person may run rovak in. Catalan is the programs' own
// text; C.UTF-8 must give it byte for byte too. English comes from the
// catalogue in the build tree, chosen the usual way (LANGUAGE over a locale
// that is not plain C: this machine need not have en_US.UTF-8).
struct Language {
    // Used only in failure messages; env alone decides the language.
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
};
// No variables of its own: the program runs with the machine's usual environment.
const Language CATALAN{"C", {}};
const Language C_UTF8{"C.UTF-8", {{"LC_ALL", "C.UTF-8"}}};
const Language ENGLISH{"en", {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "en"}}};

// getline drops the newline and yields no empty line after the last one, while blank lines in
// between are kept. Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Languages : public ::testing::Test {
protected:
    RunResult rovak(const Language& language, std::vector<std::string> args) const {
        RunOptions options = a.options();
        // Works on a copy of the machine's options, so one language's variables do not leak into
        // the next run. A variable set in both takes the language's value.
        for (const auto& [name, value] : language.env) options.env[name] = value;
        args.insert(args.begin(), ROVAK_CLI_BIN);
        return run(args, options);
    }

    ServerProcess server = ServerProcess::start();
    Machine a{server.url()};
};

// A run in test mode with a save for each kind of report line changes nothing,
// so the three languages see the same state. The request lines are for
// programs as much as people: they never change with the language.
TEST_F(Languages, SyncReportInEachLanguage) {
    // The first synchronisation gives these six a common state. The edits after it split them up:
    // changed here, changed on the server, deleted on one side, changed on both, and igual.sav
    // left alone. The two nova_ files exist on one side only.
    for (const char* name : {"igual.sav", "modificada_local.sav", "modificada_remota.sav", "borrar_local.sav",
                             "borrar_remot.sav", "conflicte.sav"})
        a.write(name, "abans");
    a.sync();
    a.write("modificada_local.sav", "local nova");
    a.write("nova_local.sav", "nova");
    server_put(server.port(), "Joc", "modificada_remota.sav", "remota nova");
    server_put(server.port(), "Joc", "nova_remota.sav", "del servidor");
    server_delete(server.port(), "Joc", "borrar_local.sav");
    a.remove("borrar_remot.sav");
    a.write("conflicte.sav", "aquesta maquina");
    server_put(server.port(), "Joc", "conflicte.sav", "altra");

    const RunResult catalan = rovak(CATALAN, {"-t"});
    ASSERT_EQ(catalan.exit_code, 0) << catalan.err;
    const std::vector<std::string> lines = lines_of(catalan.out);
    // More than eight lines, since the heading comes on top of one line for each of the eight
    // saves. It also makes lines[0] valid.
    ASSERT_GT(lines.size(), 8u) << catalan.out;
    EXPECT_EQ(lines[0], "Sincronitzant tots els videojocs (test mode)...");

    const RunResult c_utf8 = rovak(C_UTF8, {"-t"});
    EXPECT_EQ(c_utf8.exit_code, 0);
    EXPECT_EQ(c_utf8.out, catalan.out);
    EXPECT_EQ(c_utf8.err, catalan.err);

    const RunResult english = rovak(ENGLISH, {"-t"});
    EXPECT_EQ(english.exit_code, 0) << english.err;
    const std::vector<std::string> english_lines = lines_of(english.out);
    // The comparisons below pair lines by index, which works only when both reports have the same
    // number of lines.
    ASSERT_EQ(english_lines.size(), lines.size()) << english.out;
    EXPECT_EQ(english_lines[0], "Syncing every game (test mode)...");
    std::size_t requests = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("REQUEST", 0) != 0) continue;
        ++requests;
        EXPECT_EQ(english_lines[i], lines[i]);
    }
    // Without a request line the loop would have compared nothing and still passed.
    EXPECT_GT(requests, 0u) << catalan.out;
    // Each kind of line: its indentation, symbol and save as they were, the words translated.
    const std::pair<const char*, const char*> report_lines[] = {
        {"    ✔ Partida OK: igual.sav", "    ✔ Save OK: igual.sav"},
        {"    ⬆ Pujar partida local (local modificat): modificada_local.sav",
         "    ⬆ Upload local save (changed here): modificada_local.sav"},
        {"    ⬆ Pujar partida local: nova_local.sav", "    ⬆ Upload local save: nova_local.sav"},
        {"    ⬇ Descarregar (remot modificat): modificada_remota.sav",
         "    ⬇ Download (changed on the server): modificada_remota.sav"},
        {"    ⬇ Descarregar partida remota: nova_remota.sav",
         "    ⬇ Download save from the server: nova_remota.sav"},
        {"    ❌ Eliminar local: borrar_local.sav", "    ❌ Delete local: borrar_local.sav"},
        {"    ❌ Eliminar remot: borrar_remot.sav", "    ❌ Delete on the server: borrar_remot.sav"},
        {"    ⚠ Conflicte: conflicte.sav", "    ⚠ Conflict: conflicte.sav"},
    };
    for (const auto& [in_catalan, in_english] : report_lines) {
        // Finds the whole Catalan line, then uses its position in the English report: a match at
        // index 12 must have its translation at index 12. A line that is translated but moved
        // fails as well.
        const auto at = std::find(lines.begin(), lines.end(), in_catalan);
        ASSERT_NE(at, lines.end()) << in_catalan << "\n" << catalan.out;
        EXPECT_EQ(english_lines[at - lines.begin()], in_english);
    }
    EXPECT_NE(english.err.find("Some saves are in conflict: both versions are kept."), std::string::npos)
        << english.err;
}

// What the command line itself says, the parser's words included: Catalan
// (as written) under C and C.UTF-8, English under English.
TEST_F(Languages, ErrorsInEachLanguage) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string catalan;  // standard error
        std::string english;
        // Empty by default, so a case that names only standard error also demands that nothing is
        // printed on standard output.
        std::string catalan_out = "";
        std::string english_out = "";
    };
    // Status 2 is a command line that cannot be used, 1 a request that failed, and the missing
    // folder of -a is told on standard output with 0. When several actions are given, their order
    // on the line does not decide: --conflicts wins over an earlier --history, and --remove over
    // both --sync_all and --conflicts. In these two cases an option that needs a synchronisation
    // then stops the run, so Joc stays enabled for the runs that follow.
    const Case cases[] = {
        {{"--rehash"},
         2,
         "--rehash només té efecte quan es fa -s (--sync_all) o -t (--sync_all_test): no s'ha fet res.\n",
         "--rehash only works with -s (--sync_all) or -t (--sync_all_test): nothing was done.\n"},
        {{"--bogus"},
         2,
         "The following argument was not expected: --bogus\nUsage: Rovak [OPTIONS]\n",
         "Unknown argument: --bogus\nUsage: Rovak [OPTIONS]\n"},
        {{"-a"},
         2,
         "--add: 1 required <videojoc_path> missing\nUsage: Rovak [OPTIONS]\n",
         "--add: 1 value missing: <game_path>\nUsage: Rovak [OPTIONS]\n"},
        {{"--wrap-wait", "5000", "--wrap", "Joc", "--", "true"},
         2,
         "--wrap-wait: Value 5000 not in range 0 to 3600\nUsage: Rovak [OPTIONS]\n",
         "--wrap-wait: 5000 is not between 0 and 3600\nUsage: Rovak [OPTIONS]\n"},
        {{"--resolve", "Joc", "x.sav", "keep-none"},
         2,
         "\"keep-none\" no és keep-local, keep-server ni keep-both.\n",
         "\"keep-none\" is not keep-local, keep-server or keep-both.\n"},
        {{"--history", "Cap"},
         1,
         "\"Cap\" no era un joc habilitat.\nJocs habilitats: Joc.\n",
         "\"Cap\" was not an enabled game.\nEnabled games: Joc.\n"},
        {{"-s", "--conflicts", "-r", "Joc", "--rehash"},
         2,
         "Només es fa una acció per execució: es fa --remove i s'ignoren --sync_all i --conflicts.\n"
         "--rehash només té efecte quan es fa -s (--sync_all) o -t (--sync_all_test): no s'ha fet res.\n",
         "Only one action runs at a time: running --remove and ignoring --sync_all and --conflicts.\n"
         "--rehash only works with -s (--sync_all) or -t (--sync_all_test): nothing was done.\n"},
        {{"--history", "Joc", "--conflicts", "--allow-deletes", "Joc"},
         2,
         "Només es fa una acció per execució: es fa --conflicts i s'ignora --history.\n--allow-deletes només "
         "té efecte quan es fa -s (--sync_all) o -t (--sync_all_test): no s'ha fet res.\n",
         "Only one action runs at a time: running --conflicts and ignoring --history.\n--allow-deletes only "
         "works with -s (--sync_all) or -t (--sync_all_test): nothing was done.\n"},
        {{"-a", "enlloc"}, 0, "", "", "\"enlloc\" no existeix.\n", "\"enlloc\" does not exist.\n"},
    };
    for (const Case& c : cases) {
        // Pointers let the checks below pick the expected text by identity: ENGLISH takes the
        // English one, the other two share the Catalan.
        for (const Language* language : {&CATALAN, &C_UTF8, &ENGLISH}) {
            const RunResult r = rovak(*language, c.args);
            EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << language->name;
            // Full equality, so an extra or missing line on standard error fails too.
            EXPECT_EQ(r.err, language == &ENGLISH ? c.english : c.catalan) << language->name;
            EXPECT_EQ(r.out, language == &ENGLISH ? c.english_out : c.catalan_out) << language->name;
        }
    }
}

// The help keeps its layout in English: the same options on the same lines.
TEST_F(Languages, HelpInEachLanguage) {
    const RunResult catalan = rovak(CATALAN, {"--help"});
    ASSERT_EQ(catalan.exit_code, 0);
    // The spaces are part of the check: names and description must stay in their columns.
    EXPECT_NE(catalan.out.find("  -l,--list                   Mostra tots els videojocs habilitats"),
              std::string::npos)
        << catalan.out;
    EXPECT_EQ(rovak(C_UTF8, {"--help"}).out, catalan.out);

    const RunResult english = rovak(ENGLISH, {"--help"});
    ASSERT_EQ(english.exit_code, 0);
    EXPECT_NE(english.out.find("  -l,--list                   List every game enabled for syncing"),
              std::string::npos)
        << english.out;
    EXPECT_NE(english.out.find("Author: Tolvi"), std::string::npos);
    const std::vector<std::string> lines = lines_of(catalan.out);
    const std::vector<std::string> english_lines = lines_of(english.out);
    // As with the report, equal line counts let the loop compare line by line.
    ASSERT_EQ(english_lines.size(), lines.size()) << english.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each option's names, as far as its first space.
        const std::string names = lines[i].substr(0, lines[i].find(' ', 2));
        // The search for a space starts at index 2, past the indentation: in "  -l,--list
        // Mostra" it stops at index 11 and leaves "  -l,--list". Lines that do not start with two
        // spaces and a dash, such as headings and wrapped descriptions, are passed over because
        // their words may differ.
        if (names.rfind("  -", 0) == 0) {
            // Only the option names are compared, as the description after them is translated.
            EXPECT_EQ(english_lines[i].substr(0, names.size()), names);
        }
    }
}

}  // namespace
}  // namespace rovak::test
