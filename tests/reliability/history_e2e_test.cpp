/*
 * Runs the client program against a real server process and checks that older versions of a save
 * can be listed and restored, also on machines that never held them. Each test starts its own
 * server, builds up history by syncing machines or by writing straight to the server, then reads
 * it back through the command line or RkAPI. A restore writes to the local folder, and a later
 * sync uploads it. Versions are named by the first digits of their content's SHA-256.
 */
#include <gtest/gtest.h>

#include "base/hash.h"
#include "machine.h"
#include "rk_api/rk_api.h"
#include "support/server_process.h"

namespace rovak::test {
namespace {

std::string every_byte() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    // The length 6 is given because the literal holds a NUL, where a plain C string would stop
    // after \r\n. With it the result is 262 bytes.
    return bytes + std::string("\r\n\0end", 6);
}

// The server's history of one game as the account's client sees it.
std::vector<VersioAPI> server_versions(const ServerProcess& server, const std::string& usuari = "jugador",
                                       const std::string& contrasenya = "secret") {
    RkAPI api(server.url(), usuari, contrasenya);
    auto versions = api.get_versions("Joc");
    EXPECT_TRUE(versions.ok() && versions->has_value());
    return versions.ok() && *versions ? **versions : std::vector<VersioAPI>();
}

TEST(HistoryEndToEnd, AFreshMachineRestoresExactBytesFromTheServerHistory) {
    ServerProcess server = ServerProcess::start();
    const std::string original = every_byte();
    Machine a(server.url());
    a.write("save.sav", original);
    a.sync();
    a.write("save.sav", "trencada");
    a.sync();

    // A machine that never held the save: nothing local, only the server's history.
    Machine fresh(server.url());
    // This downloads "trencada", the current save, so the restore below has to fetch the original
    // from the server.
    fresh.sync();
    auto listed = fresh.rovak({"--history", "Joc"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const std::string id = sha256_hex(original).substr(0, 12);
    EXPECT_NE(listed.out.find("* save.sav:\n    " + id + "  "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" " + std::to_string(original.size()) + " B  servidor\n"), std::string::npos);

    // No version is named: the newest one that differs from the folder's "trencada" is the
    // original.
    auto restored = fresh.rovak({"--restore", "Joc", "save.sav"});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(fresh.folder().at("save.sav"), original);
    // The content it replaced is now in this machine's own history.
    EXPECT_NE(fresh.rovak({"--history", "Joc"}).out.find(sha256_hex("trencada").substr(0, 12) + "  "),
              std::string::npos);

    // The restore is an ordinary local change: uploaded, then carried to the other machine.
    EXPECT_NE(fresh.sync().out.find("    ⬆ Pujar partida local (local modificat): save.sav\n"),
              std::string::npos);
    a.sync();
    // Both folders hold the save alone: neither history is inside a game folder.
    EXPECT_EQ(a.folder(), (Folder{{"save.sav", original}}));
    EXPECT_EQ(fresh.folder(), (Folder{{"save.sav", original}}));
}

TEST(HistoryEndToEnd, ADeletedSaveComesBackOnAFreshMachineAndMistakesHaveTheirExitStatus) {
    ServerProcess server = ServerProcess::start();
    Machine a(server.url());
    a.write("save.sav", "progrés");
    a.sync();
    a.remove("save.sav");
    a.sync();
    ASSERT_TRUE(server_state(server.port(), "Joc").empty());

    Machine fresh(server.url());
    // This machine has not synced, so the content can come from the server alone, and eight hex
    // digits of the hash are enough to name it.
    auto restored = fresh.rovak({"--restore", "Joc", "save.sav", sha256_hex("progrés").substr(0, 8)});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(fresh.folder().at("save.sav"), "progrés");

    // Status 2 marks a command with missing arguments, status 1 a complete one that cannot be
    // carried out: an unknown game, a version that matches nothing, a name that leads out of the
    // folder.
    for (const auto& [args, status] :
         std::vector<std::pair<std::vector<std::string>, int>>{{{"--restore", "Joc"}, 2},
                                                               {{"--history"}, 2},
                                                               {{"--restore", "Cap", "save.sav"}, 1},
                                                               {{"--restore", "Joc", "save.sav", "0000"}, 1},
                                                               {{"--restore", "Joc", "../config.toml"}, 1}}) {
        auto r = fresh.rovak(args);
        EXPECT_EQ(r.exit_code, status) << args[0] << " " << r.err;
        if (status == 1) {
            EXPECT_FALSE(r.err.empty());
        }
    }
    EXPECT_EQ(fresh.folder(), (Folder{{"save.sav", "progrés"}}));
}

TEST(HistoryEndToEnd, TheServerKeepsItsLimitPerSaveAndEachAccountSeesOnlyItsOwn) {
    ServerProcess server =
        ServerProcess::start({{"jugador", "secret"}, {"altra", "clau"}}, {"--versions", "3"});
    for (int i = 0; i < 6; ++i) server_put(server.port(), "Joc", "save.sav", "versio " + std::to_string(i));
    // Uploading the same content again is no new version.
    server_put(server.port(), "Joc", "save.sav", "versio 5");
    server_delete(server.port(), "Joc", "save.sav");

    const auto versions = server_versions(server);
    // Six contents went up with a limit of three, so 5, 4 and 3 remain; the repeat and the
    // deletion added no entry.
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0].hash, sha256_hex("versio 5"));
    EXPECT_EQ(versions[2].hash, sha256_hex("versio 3"));

    EXPECT_TRUE(server_versions(server, "altra", "clau").empty());
    RkAPI other(server.url(), "altra", "clau");
    auto stolen = other.get_contingut_versio("Joc", "save.sav", versions[0].id);
    auto own =
        RkAPI(server.url(), "jugador", "secret").get_contingut_versio("Joc", "save.sav", versions[0].id);
    // Another account using a valid id gets a successful call with no value, not an error, so ok()
    // alone does not prove that content came back.
    ASSERT_TRUE(stolen.ok() && own.ok());
    EXPECT_FALSE(stolen->has_value());
    ASSERT_TRUE(own->has_value());
    EXPECT_EQ(std::string((*own)->begin(), (*own)->end()), "versio 5");
}

}  // namespace
}  // namespace rovak::test
