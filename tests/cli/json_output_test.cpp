/*
 * Checks the --json mode of the real rovak program against a running server: standard output holds
 * one JSON document, while exit status and messages agree with the text mode. The fixture starts a
 * server and one client machine, and prepare_every_action() brings them to a state where a single
 * synchronisation has eight different things to decide. The tests then read the documents for
 * synchronisation, conflicts, history and list, often beside a text run of the same command. The
 * last test covers the commands that refuse --json.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hash.h"
#include "machine.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace rovak::test {
namespace {

using nlohmann::json;

// Standard output as one document: a single line, valid JSON, "format" 1. Anything else
// there (a request line, the announcement) breaks a reader that takes the whole output.
json document(const RunResult& r) {
    // These are EXPECT checks because ASSERT ones need a function that returns void.
    EXPECT_FALSE(r.out.empty()) << r.err;
    // One newline in all, together with a newline as last character, means exactly one line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    json doc = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(doc.is_object()) << r.out;
    // Output that is not an object has already failed above. An empty object lets a caller go on:
    // looking up a missing key in a non-const object gives null, where a discarded value would
    // throw.
    if (!doc.is_object()) return json::object();
    EXPECT_EQ(doc["format"], 1);
    return doc;
}

// Gives the first element whose key equals value, or nullptr when there is none. The pointer leads
// into list, so it is good only while that document lives unchanged.
const json* find_by(const json& list, const char* key, const std::string& value) {
    for (const json& item : list) {
        if (item[key] == value) return &item;
    }
    return nullptr;
}

// Takes its own copy, so the caller can run the same arguments again without --json.
std::vector<std::string> with_json(std::vector<std::string> args) {
    args.push_back("--json");
    return args;
}

// One save for each action a synchronisation can decide, the last run having seen the first six.
struct Save {
    const char* name;
    // Serves twice: as the "action" value of a save, and as the key of its counter in "counts" and
    // "totals".
    const char* action;
};
const Save EVERY_ACTION[] = {
    {"igual.sav", "unchanged"},
    {"modificada_local.sav", "upload"},
    {"nova_local.sav", "upload_new"},
    {"modificada_remota.sav", "download"},
    {"nova_remota.sav", "download_new"},
    {"borrar_local.sav", "delete_local"},
    {"borrar_remot.sav", "delete_remote"},
    {"conflicte.sav", "conflict"},
};

class JsonOutput : public ::testing::Test {
protected:
    void prepare_every_action() {
        // These six get a common starting point on both sides. The two nova_ names are left out,
        // so that each later appears on one side only and counts as new.
        for (const char* name : {"igual.sav", "modificada_local.sav", "modificada_remota.sav",
                                 "borrar_local.sav", "borrar_remot.sav", "conflicte.sav"})
            a.write(name, "abans");
        // Everything after this is a change since the last synchronisation. Without it there would
        // be no common state to compare with, and a missing file could not be told from a new one
        // on the other side.
        a.sync();
        a.write("modificada_local.sav", "local nova");
        a.write("nova_local.sav", "nova");
        server_put(server.port(), "Joc", "modificada_remota.sav", "remota nova");
        server_put(server.port(), "Joc", "nova_remota.sav", "del servidor");
        // Gone from the server and untouched here, so the next run deletes the local file. The
        // line below does the reverse and leads to delete_remote.
        server_delete(server.port(), "Joc", "borrar_local.sav");
        a.remove("borrar_remot.sav");
        // Both sides move away from "abans" to different contents, which neither an upload nor a
        // download can settle.
        a.write("conflicte.sav", "aquesta maquina");
        server_put(server.port(), "Joc", "conflicte.sav", "altra");
    }

    ServerProcess server = ServerProcess::start();
    // Needs the server's address, so server must stay declared first; destruction in reverse order
    // also ends the machine before the server.
    Machine a{server.url()};
};

TEST_F(JsonOutput, SyncTellsEachSaveItsActionAndTheReportsLine) {
    prepare_every_action();
    // Test mode changes nothing, so this text report describes the same state that both runs in
    // the loop start from.
    const RunResult text = a.rovak({"-t"});
    ASSERT_EQ(text.exit_code, 0) << text.err;

    // The test run has to come first: the real one carries the actions out and would leave nothing
    // to report.
    for (const bool test : {true, false}) {
        SCOPED_TRACE(test ? "-t" : "-s");
        const RunResult r = a.rovak({test ? "-t" : "-s", "--json"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // What standard output carries without --json now goes to standard error.
        EXPECT_NE(r.err.find("Sincronitzant tots els videojocs"), std::string::npos);
        EXPECT_NE(r.err.find("REQUEST GET "), std::string::npos);
        json doc = document(r);
        EXPECT_EQ(doc["action"], test ? "sync_all_test" : "sync_all");
        EXPECT_EQ(doc["ok"], true);
        EXPECT_TRUE(doc["error"].is_null());
        EXPECT_EQ(doc["test"], test);
        ASSERT_EQ(doc["games"].size(), 1u);
        const json& joc = doc["games"][0];
        EXPECT_EQ(joc["name"], "Joc");
        EXPECT_EQ(joc["folder"], a.saves().string());
        EXPECT_TRUE(joc["skipped"].is_null());
        // With the size equal to the table's and each of its distinct names found below, no extra
        // save can be present.
        EXPECT_EQ(joc["saves"].size(), std::size(EVERY_ACTION)) << joc["saves"].dump();
        for (const Save& save : EVERY_ACTION) {
            SCOPED_TRACE(save.name);
            const json* found = find_by(joc["saves"], "name", save.name);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ((*found)["action"], save.action);
            // A test run only plans, so "done" is false there and true in the real run.
            EXPECT_EQ((*found)["done"], !test);
            EXPECT_TRUE((*found)["skipped"].is_null());
            // The same words as the text report's line, a run in test mode or not.
            const std::string line = "    " + (*found)["text"].get<std::string>() + "\n";
            EXPECT_NE(text.out.find(line), std::string::npos) << line;
            // The table has one save for each action, so each counter must be 1; with a single
            // game the totals are the same.
            EXPECT_EQ(joc["counts"][save.action], 1);
            EXPECT_EQ(doc["totals"][save.action], 1);
        }
        EXPECT_EQ(joc["counts"]["skipped"], 0);
    }
    // "done" meant done: the real run changed the folder.
    EXPECT_EQ(a.folder().at("nova_remota.sav"), "del servidor");
    EXPECT_EQ(a.folder().count("borrar_local.sav"), 0u);
}

TEST_F(JsonOutput, ConflictsAndHistoryDocumentsDescribeWhatTheRunLeft) {
    prepare_every_action();
    a.sync();

    const RunResult conflicts = a.rovak({"--conflicts", "--json"});
    ASSERT_EQ(conflicts.exit_code, 0) << conflicts.err;
    json doc = document(conflicts);
    EXPECT_EQ(doc["action"], "conflicts");
    ASSERT_EQ(doc["conflicts"].size(), 1u) << doc.dump();
    const json& conflicte = doc["conflicts"][0];
    EXPECT_EQ(conflicte["game"], "Joc");
    EXPECT_EQ(conflicte["folder"], a.saves().string());
    EXPECT_EQ(conflicte["save"], "conflicte.sav");
    // This machine synchronised second: its version stays the save, the server's is the copy.
    EXPECT_EQ(conflicte["size"], std::string("aquesta maquina").size());
    EXPECT_EQ(conflicte["this_machine"], "save");
    ASSERT_EQ(conflicte["copies"].size(), 1u);
    const json& copia = conflicte["copies"][0];
    // The copy is a file in this machine's own folder, under the name the document gives, and
    // holds the server's content.
    EXPECT_EQ(a.folder().at(copia["file"].get<std::string>()), "altra");
    EXPECT_EQ(copia["size"], std::string("altra").size());

    const RunResult history = a.rovak({"--history", "Joc", "--json"});
    ASSERT_EQ(history.exit_code, 0) << history.err;
    // conflicte and copia refer into the document replaced here, so they must not be used from
    // this point on.
    doc = document(history);
    EXPECT_EQ(doc["action"], "history");
    EXPECT_EQ(doc["game"], "Joc");
    EXPECT_TRUE(doc["warning"].is_null());
    const json& versions = doc["versions"];
    const std::string abans = sha256_hex("abans");
    // The old content was "abans" on both sides, so its hash alone does not tell which history
    // kept a version; "held" does.
    auto version_of = [&](const std::string& save, const char* held) -> const json* {
        for (const json& v : versions) {
            if (v["save"] == save && v["held"] == held && v["hash"] == abans) return &v;
        }
        return nullptr;
    };
    // The download replaced the local content: this machine's history kept it.
    const json* local = version_of("modificada_remota.sav", "local");
    ASSERT_NE(local, nullptr) << versions.dump();
    // "abans" has five bytes, and the id checked next is the first 12 hex digits of its hash.
    EXPECT_EQ((*local)["size"], 5);
    EXPECT_EQ((*local)["id"], abans.substr(0, 12));
    EXPECT_TRUE((*local)["server_id"].is_null());
    // The upload replaced the server's content: the server's history kept it.
    const json* server_side = version_of("modificada_local.sav", "server");
    ASSERT_NE(server_side, nullptr) << versions.dump();
    // A version held by the server has a number there, while the local one above has null.
    EXPECT_TRUE((*server_side)["server_id"].is_number_integer());
    // Newest first. Equal times are allowed, since versions can be kept within the same second.
    for (std::size_t i = 1; i < versions.size(); ++i)
        EXPECT_GE(versions[i - 1]["time"].get<std::int64_t>(), versions[i]["time"].get<std::int64_t>());
}

TEST_F(JsonOutput, EveryActionGivesADocumentWithTheTextModesExitStatusAndErrorText) {
    // Same server and game, but credentials the server turns down, so each case runs once with
    // access and once without.
    Machine refused(server.url(), "Joc", "jugador", "no-es-la-contrasenya");
    a.write("partida.sav", "x");
    a.sync();
    struct Case {
        std::vector<std::string> args;
        const char* action;
        bool ok;
        // The result expected of the refused machine. It differs from ok for -t and -s, which
        // cannot work without the server; -l and --conflicts still succeed.
        bool ok_refused;
    };
    const Case cases[] = {
        {{"-l"}, "list", true, true},
        {{"-t"}, "sync_all_test", true, false},
        {{"-s"}, "sync_all", true, false},
        {{"--conflicts"}, "conflicts", true, true},
        // The server that refuses leaves the local history: a warning, not a failure.
        {{"--history", "Joc"}, "history", true, true},
        {{"--history", "Cap"}, "history", false, false},
    };
    for (const Machine* machine : {&a, &refused}) {
        for (const Case& c : cases) {
            const bool ok = machine == &a ? c.ok : c.ok_refused;
            // The second argument is part of the trace because two cases share --history and
            // differ only in the game.
            SCOPED_TRACE(c.args[0] + (machine == &a ? "" : " refused") +
                         (c.args.size() > 1 ? " " + c.args[1] : ""));
            const RunResult r = machine->rovak(with_json(c.args));
            const RunResult text = machine->rovak(c.args);
            EXPECT_EQ(r.exit_code, text.exit_code) << r.err;
            // Only success or failure is fixed here; the exact status is whatever the text mode
            // gave.
            EXPECT_EQ(r.exit_code == 0, ok) << r.err;
            json doc = document(r);
            EXPECT_EQ(doc["action"], c.action);
            EXPECT_EQ(doc["ok"], ok);
            if (ok) {
                EXPECT_TRUE(doc["error"].is_null());
                continue;
            }
            // The user-facing text, as the text mode tells it on standard error.
            ASSERT_TRUE(doc["error"].is_string());
            const std::string error = doc["error"];
            EXPECT_FALSE(error.empty());
            // Contained rather than equal, as the text mode may write other lines to standard
            // error too.
            EXPECT_NE(text.err.find(error), std::string::npos) << error << "\n--\n" << text.err;
        }
    }
    // The history case passed above with a null error; here the reason must turn up as a warning,
    // in the words of the text mode.
    const json history = document(refused.rovak({"--history", "Joc", "--json"}));
    ASSERT_TRUE(history["warning"].is_string()) << history.dump();
    EXPECT_NE(refused.rovak({"--history", "Joc"}).err.find(history["warning"].get<std::string>()),
              std::string::npos);
}

TEST_F(JsonOutput, ListTellsEachGamesFolderAndKnownSaves) {
    a.write("u.sav", "1");
    a.write("dos.sav", "2");
    a.sync();
    const std::string gone = (a.home.path() / "no-hi-es").string();
    // The folder has to exist while -a enables it, and is removed afterwards to leave a game that
    // points nowhere. remove() deletes it because it is empty.
    std::filesystem::create_directories(gone);
    ASSERT_EQ(a.rovak({"-a", gone, "--name", "Perdut"}).exit_code, 0);
    std::filesystem::remove(gone);

    json doc = document(a.rovak({"-l", "--json"}));
    EXPECT_EQ(doc["action"], "list");
    ASSERT_EQ(doc["games"].size(), 2u) << doc.dump();
    // Comparing whole objects also rejects unexpected keys. The extra parentheses keep the
    // preprocessor from splitting the macro's arguments at the commas inside the braces.
    EXPECT_EQ(
        doc["games"][0],
        (json{{"name", "Joc"}, {"folder", a.saves().string()}, {"folder_exists", true}, {"known_saves", 2}}));
    EXPECT_EQ(doc["games"][1],
              (json{{"name", "Perdut"}, {"folder", gone}, {"folder_exists", false}, {"known_saves", 0}}));

    // The game whose folder is gone is left out of a synchronisation, and the document says so.
    doc = document(a.rovak({"-t", "--json"}));
    ASSERT_EQ(doc["games"].size(), 1u);
    ASSERT_EQ(doc["warnings"].size(), 1u);
    EXPECT_NE(doc["warnings"][0].get<std::string>().find("Perdut"), std::string::npos);
}

TEST_F(JsonOutput, JsonWithAnActionThatHasNoReportIsAUsageError) {
    const std::string config = read_file(a.config_file());
    const std::string folder = (a.home.path() / "altre").string();
    // With a real folder, -a has no other reason to fail, so the refusal must come from --json.
    std::filesystem::create_directories(folder);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--json"},
                                               {"-a", folder, "--json"},
                                               {"-r", "Joc", "--json"},
                                               {"--restore", "Joc", "partida.sav", "--json"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = a.rovak(args);
        // 2 stands for wrong usage, apart from the 1 of an action that ran and failed. Standard
        // output stays empty: not even an error document is written.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("--json"), std::string::npos) << r.err;
    }
    // Nothing ran: the games are as they were.
    EXPECT_EQ(read_file(a.config_file()), config);
}

}  // namespace
}  // namespace rovak::test
