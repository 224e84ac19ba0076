/*
 * Checks two-way synchronisation between a local folder and a server, from the choice made for a
 * single save to whole runs that fail part way. Tests lay out contents with posar and past
 * agreement with conegut, run the sync, then compare the report, both sides and the known hashes.
 * Those known hashes link one run to the next: a side whose hash differs from the known one has
 * changed, and a side lacking a known save has deleted it. A failed run must leave them as they
 * were, so that the next run decides from the same past.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/durable_file.h"
#include "base/hash.h"
#include "support/fake_folder.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;
using Peticio = InMemoryAPI::Peticio;
using Text = std::optional<std::string>;

// Turns expected contents into the name-to-hash shape that conegudes returns, so one expected map
// serves for both sides and for the known saves.
std::map<std::string, std::string> hashes(const std::map<std::string, std::string>& estat) {
    std::map<std::string, std::string> result;
    for (const auto& [nom, contingut] : estat) result[nom] = sha256_hex(contingut);
    return result;
}

// One row of the decision table. The three inputs are contents, not hashes, and line is the report
// text that comes before the save's name, indentation included.
struct RowCase {
    const char* label;
    Text local;  // content of save.sav on each side before the run; nullopt: absent
    Text remota;
    Text known;  // content whose hash is known; nullopt: no known entry
    const char* line;
    Text after;  // content of save.sav on both sides after the run
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter, so a failure names the row by its label.
void PrintTo(const RowCase& c, std::ostream* os) {
    *os << c.label;
}

class SyncRow : public FakeFolder, public ::testing::WithParamInterface<RowCase> {};

TEST_P(SyncRow, CarriesOutTheRowAndReportsIt) {
    const RowCase& c = GetParam();
    posar(Costat::Local, "save.sav", c.local);
    posar(Costat::Remot, "save.sav", c.remota);
    // Without a known content no entry is made at all, which is a different input from an entry
    // whose hash matches neither side.
    if (c.known) conegut("save.sav", *c.known);

    EXPECT_EQ(sync(), std::string(c.line) + "save.sav\n");

    // When after is absent this map stays empty, so the three comparisons below also demand that a
    // deletion clears both sides and the known entry.
    FakeFolder::Estat expected;
    if (c.after) expected["save.sav"] = *c.after;
    EXPECT_EQ(estat(Costat::Local), expected);
    EXPECT_EQ(estat(Costat::Remot), expected);
    EXPECT_EQ(conegudes(), hashes(expected));
}

// The side that differs from the known content is the one that changed: local v1, server v2, known
// v1 gives a download. When one side is absent, the other is deleted only if it still equals the
// known content; local v2 with known v1 was edited since, so it is uploaded instead. The last
// argument makes the label part of the test's name, so labels must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    DecisionTable, SyncRow,
    ::testing::Values(
        RowCase{"ok", "v1", "v1", std::nullopt, "    ✔ Partida OK: ", "v1"},
        RowCase{"remote_changed", "v1", "v2", "v1", "    ⬇ Descarregar (remot modificat): ", "v2"},
        RowCase{"local_changed", "v2", "v1", "v1", "    ⬆ Pujar partida local (local modificat): ", "v2"},
        RowCase{"deleted_on_server", "v1", std::nullopt, "v1", "    ❌ Eliminar local: ", std::nullopt},
        RowCase{"new_locally", "v1", std::nullopt, std::nullopt, "    ⬆ Pujar partida local: ", "v1"},
        RowCase{"deleted_on_server_changed_locally", "v2", std::nullopt, "v1",
                "    ⬆ Pujar partida local: ", "v2"},
        RowCase{"deleted_locally", std::nullopt, "v1", "v1", "    ❌ Eliminar remot: ", std::nullopt},
        RowCase{"new_on_server", std::nullopt, "v1", std::nullopt,
                "    ⬇ Descarregar partida remota: ", "v1"},
        RowCase{"deleted_locally_changed_on_server", std::nullopt, "v2", "v1",
                "    ⬇ Descarregar partida remota: ", "v2"}),
    [](const auto& info) { return std::string(info.param.label); });

// "bck_", 23 digits of local time stamp, "_save.sav".
bool is_backup_name(const std::string& nom) {
    // 4 + 23 + 9 is 36 characters: the prefix, the digits and "_save.sav". The length is checked
    // first, which keeps the fixed offsets below inside the string.
    if (nom.size() != 4 + 23 + 9 || !nom.starts_with("bck_") || !nom.ends_with("_save.sav")) return false;
    // Offsets 4 to 26 hold the 23 digits. The lambda takes unsigned char because isdigit is
    // undefined for negative values, which a plain char may hold.
    return std::all_of(nom.begin() + 4, nom.begin() + 27, [](unsigned char c) { return std::isdigit(c); });
}

// The one name in `estat` that is a backup of save.sav.
std::string backup_in(const FakeFolder::Estat& estat) {
    // Stays empty when there is no backup, so callers must assert that the result is not empty
    // before using it as a key. A second backup is reported as a failure, and the last one found
    // is returned.
    std::string found;
    for (const auto& [nom, contingut] : estat) {
        if (nom == "save.sav") continue;
        EXPECT_TRUE(is_backup_name(nom)) << nom;
        EXPECT_TRUE(found.empty()) << "second backup " << nom;
        found = nom;
    }
    return found;
}

using SyncConflict = FakeFolder;

// With no known entry, neither of the two differing contents can be called the unchanged one, so
// the run reports a conflict instead of overwriting. The losing content "seva" must survive under
// the backup name on both sides, though the report has a line only for save.sav.
TEST_F(SyncConflict, LocalCopyWinsAndServerCopyIsKeptAsBackupOnBothSides) {
    posar(Costat::Local, "save.sav", "meva");
    posar(Costat::Remot, "save.sav", "seva");

    EXPECT_EQ(sync(), "    ⚠ Conflicte: save.sav\n");

    const std::string backup = backup_in(estat(Costat::Local));
    ASSERT_FALSE(backup.empty());
    const FakeFolder::Estat expected = {{"save.sav", "meva"}, {backup, "seva"}};
    EXPECT_EQ(estat(Costat::Local), expected);
    EXPECT_EQ(estat(Costat::Remot), expected);
    EXPECT_EQ(conegudes(), hashes(expected));

    // Nothing is left to do, and nothing is lost, on the next run.
    EXPECT_EQ(sync(), "    ✔ Partida OK: " + backup + "\n    ✔ Partida OK: save.sav\n");
    EXPECT_EQ(estat(Costat::Local), expected);
}

TEST_F(SyncConflict, NewerServerCopyWinsAndLocalCopyIsKeptAsBackupOnBothSides) {
    posar(Costat::Local, "save.sav", "meva");
    posar(Costat::Remot, "save.sav", "seva");
    // The conflict is resolved by a direct call here, so the two loads that fill the local and
    // remote lists have to be made first. Each side has one save, which makes at(0) valid.
    ASSERT_TRUE(joc.load_partides_locals().ok());
    ASSERT_TRUE(joc.fetch_partides_remotes(servidor).ok());
    // These are copies, so changing their stamps below leaves the records inside joc alone.
    PartidaGuardada local = joc.partides_locals.at(0);
    PartidaGuardada remota = joc.partides_remotes.at(0);
    // Both stamps come from the same file; a file touched between scan and
    // listing is what makes the server's record the newer one.
    local.modificat_ns = 10;
    remota.modificat_ns = 20;

    ASSERT_TRUE(joc.resoldre_conflicte(local, remota, servidor).ok());
    // The direct call to resoldre_conflicte is not a full run, so the known saves are rebuilt from
    // the folder separately.
    ASSERT_TRUE(joc.actualitzar_partides_guardades().ok());

    const std::string backup = backup_in(estat(Costat::Local));
    ASSERT_FALSE(backup.empty());
    const FakeFolder::Estat expected = {{"save.sav", "seva"}, {backup, "meva"}};
    EXPECT_EQ(estat(Costat::Local), expected);
    EXPECT_EQ(estat(Costat::Remot), expected);

    // A backup kept only in the folder would be deleted here as "deleted on the server".
    EXPECT_EQ(sync(), "    ✔ Partida OK: " + backup + "\n    ✔ Partida OK: save.sav\n");
    EXPECT_EQ(estat(Costat::Local), expected);
    EXPECT_EQ(estat(Costat::Remot), expected);
}

using Sync = FakeFolder;

TEST_F(Sync, FirstRunCopiesEachSideToTheOtherAndIgnoresLeftoverTemporaryFiles) {
    posar(Costat::Local, "a.sav", "a");
    posar(Costat::Local, ".hidden", "h");
    posar(Costat::Remot, "r.sav", "r");
    const std::string temp = std::string(TEMP_FILE_PREFIX) + "x1y2z3";
    posar(Costat::Local, temp, "mig escrit");

    // The temporary file has no line in the report. It must also stay out of the server and the
    // known saves, yet remain in the folder untouched.
    EXPECT_EQ(sync(),
              "    ⬆ Pujar partida local: .hidden\n"
              "    ⬆ Pujar partida local: a.sav\n"
              "    ⬇ Descarregar partida remota: r.sav\n");
    const FakeFolder::Estat saves = {{".hidden", "h"}, {"a.sav", "a"}, {"r.sav", "r"}};
    EXPECT_EQ(estat(Costat::Remot), saves);
    FakeFolder::Estat local = saves;
    local[temp] = "mig escrit";
    EXPECT_EQ(estat(Costat::Local), local);
    EXPECT_EQ(conegudes(), hashes(saves));
    // One upload each for .hidden and a.sav; r.sav only comes down.
    EXPECT_EQ(servidor.count(Peticio::PostPartidaGuardada), 2);
}

// Each run leaves the agreed content as the known one for the next. After v1 is agreed, a local v2
// differs from it while the server still matches, so it goes up; v2 is then known, and a server v3
// comes down by the same reasoning. Finally the local file goes while the server still holds the
// known v3, so the server's copy is deleted.
TEST_F(Sync, LaterRunsSeeWhichSideChangedSinceTheLastOne) {
    posar(Costat::Local, "save.sav", "v1");
    EXPECT_EQ(sync(), "    ⬆ Pujar partida local: save.sav\n");

    posar(Costat::Local, "save.sav", "v2");
    EXPECT_EQ(sync(), "    ⬆ Pujar partida local (local modificat): save.sav\n");

    posar(Costat::Remot, "save.sav", "v3");
    EXPECT_EQ(sync(), "    ⬇ Descarregar (remot modificat): save.sav\n");
    EXPECT_EQ(estat(Costat::Local), (FakeFolder::Estat{{"save.sav", "v3"}}));

    posar(Costat::Local, "save.sav", std::nullopt);
    EXPECT_EQ(sync(), "    ❌ Eliminar remot: save.sav\n");
    EXPECT_TRUE(estat(Costat::Remot).empty());
    EXPECT_TRUE(conegudes().empty());

    // With the save gone from both sides and from the known saves, nothing remains to report, not
    // even an OK line.
    EXPECT_EQ(sync(), "");
}

// 'B' is 0x42, 'a' 0x61 and 'b' 0x62, so B.sav comes first; an order that ignored case would start
// with a.sav. The line for a.sav between the two uploads also shows that names from both sides are
// merged into one sequence.
TEST_F(Sync, NamesAreHandledInByteOrder) {
    posar(Costat::Local, "b.sav", "b");
    posar(Costat::Remot, "a.sav", "a");
    posar(Costat::Local, "B.sav", "B");

    EXPECT_EQ(sync(),
              "    ⬆ Pujar partida local: B.sav\n"
              "    ⬇ Descarregar partida remota: a.sav\n"
              "    ⬆ Pujar partida local: b.sav\n");
}

TEST_F(Sync, EachSavesOutcomeIsTheDecisionAndTheLineOfTheReport) {
    // Both known saves gone at once: their deletions are held back.
    for (const char* nom : {"a.sav", "b.sav"}) {
        conegut(nom, "x");
        posar(Costat::Remot, nom, "x");
    }
    posar(Costat::Local, "nova.sav", "n");
    // A folder where the download would land.
    posar(Costat::Remot, "slot.sav", "s");
    fs::create_directory(carpeta() / "slot.sav");

    // Passing OpcionsSync gives a result with one entry per save, where the bool form gives the
    // report text alone. The call succeeds although one save could not be placed and two deletions
    // were held back.
    auto fet = joc.sync(servidor, OpcionsSync{});
    ASSERT_TRUE(fet.ok()) << fet.error().message;
    // In name order: a.sav, b.sav, nova.sav, slot.sav. The action is what was decided and the
    // outcome what came of it, so a deletion held back is still listed as a deletion.
    const std::vector<std::pair<Accio, Desenllac>> esperat = {
        {Accio::EliminarRemot, Desenllac::Retinguda},
        {Accio::EliminarRemot, Desenllac::Retinguda},
        {Accio::PujarLocal, Desenllac::Fet},
        {Accio::DescarregarRemota, Desenllac::LlocNoApte},
    };
    std::vector<std::pair<Accio, Desenllac>> obtingut;
    std::vector<std::string> noms;
    std::string linies;
    for (const ResultatPartida& partida : fet->partides) {
        noms.push_back(partida.nom);
        obtingut.emplace_back(partida.accio, partida.desenllac);
        // An entry with empty text adds no line, so the rebuilt lines can be fewer than the
        // entries.
        if (!partida.text.empty()) linies += "    " + partida.text + "\n";
    }
    EXPECT_EQ(noms, (std::vector<std::string>{"a.sav", "b.sav", "nova.sav", "slot.sav"}));
    EXPECT_EQ(obtingut, esperat);
    // The saves' lines are the report's, in its order, then the line on the deletions held back.
    ASSERT_FALSE(fet->text_eliminacions_omeses.empty());
    EXPECT_EQ(fet->report, linies + "    " + fet->text_eliminacions_omeses + "\n");
    EXPECT_NE(linies.find("slot.sav"), std::string::npos) << linies;
}

// Large saves this machine has not synchronised yet may still be hashing while the run goes
// on. Each must still be compared when the server has it too, and every known hash must be
// that of the content agreed on, whatever the order the hashes arrive in.
TEST_F(Sync, LargeNewSavesAreComparedWhenTheServerHasThemAndKnownByTheirContent) {
    // 1 MiB plus 3 bytes of one repeated letter. The two versions of c.sav thus have equal sizes,
    // and only their contents tell them apart.
    const auto gran = [](char c) { return std::string((std::size_t{1} << 20) + 3, c); };
    posar(Costat::Local, "a.sav", gran('a'));
    posar(Costat::Local, "b.sav", gran('b'));
    posar(Costat::Remot, "b.sav", gran('b'));
    posar(Costat::Local, "c.sav", gran('c'));
    posar(Costat::Remot, "c.sav", gran('C'));
    posar(Costat::Local, "d.sav", "petita");

    EXPECT_EQ(sync(),
              "    ⬆ Pujar partida local: a.sav\n"
              "    ✔ Partida OK: b.sav\n"
              "    ⚠ Conflicte: c.sav\n"
              "    ⬆ Pujar partida local: d.sav\n");
    const FakeFolder::Estat local = estat(Costat::Local);
    EXPECT_EQ(local, estat(Costat::Remot));
    // Four names were laid out; the fifth is the backup made for the conflict on c.sav.
    EXPECT_EQ(local.size(), 5u);
    EXPECT_EQ(local.at("a.sav"), gran('a'));
    EXPECT_EQ(local.at("b.sav"), gran('b'));
    EXPECT_EQ(conegudes(), hashes(local));
    expect_all_kept({gran('c'), gran('C')});
    // One upload each for a.sav and d.sav, and two for the conflict: the winning c.sav and the
    // backup. b.sav is equal on both sides and must not be sent.
    EXPECT_EQ(servidor.count(Peticio::PostPartidaGuardada), 4);
    expect_converged();
}

TEST_F(Sync, TestModeChangesNothingAndReportsWhatARealRunDoes) {
    posar(Costat::Local, "puja.sav", "nova");
    posar(Costat::Remot, "baixa.sav", "remota");
    posar(Costat::Local, "conflicte.sav", "meva");
    posar(Costat::Remot, "conflicte.sav", "seva");
    posar(Costat::Local, "esborrada_aqui.sav", std::nullopt);
    posar(Costat::Remot, "esborrada_aqui.sav", "igual");
    conegut("esborrada_aqui.sav", "igual");
    posar(Costat::Local, "esborrada_alla.sav", "igual");
    conegut("esborrada_alla.sav", "igual");
    const auto local_before = estat(Costat::Local);
    const auto remote_before = estat(Costat::Remot);

    // The trial runs on a copy because even test mode refreshes the known saves of the object it
    // runs on. Done on joc, it would drop the entry for esborrada_aqui.sav, and the real run below
    // would download that save instead of deleting it from the server.
    Videojoc copia = Videojoc::from(joc);
    auto simulated = copia.sync(servidor, true);
    ASSERT_TRUE(simulated.ok()) << simulated.error().message;
    EXPECT_EQ(estat(Costat::Local), local_before);
    EXPECT_EQ(estat(Costat::Remot), remote_before);
    EXPECT_EQ(servidor.count(Peticio::GetPartidesGuardades), 1);
    EXPECT_TRUE(servidor.only_listings());
    std::map<std::string, std::string> refreshed;
    for (const auto& [path, entry] : copia.partides_guardades)
        refreshed[last_path_component(path)] = entry.hash;
    // The refreshed entries describe the untouched local folder, not the state that a real run
    // would have reached.
    EXPECT_EQ(refreshed, hashes(local_before));

    EXPECT_EQ(sync(), simulated.value());
    EXPECT_EQ(simulated.value(),
              "    ⬇ Descarregar partida remota: baixa.sav\n"
              "    ⚠ Conflicte: conflicte.sav\n"
              "    ❌ Eliminar local: esborrada_alla.sav\n"
              "    ❌ Eliminar remot: esborrada_aqui.sav\n"
              "    ⬆ Pujar partida local: puja.sav\n");
}

TEST_F(Sync, RefusedUploadEndsTheRunKeepingEarlierActionsAndKnownSaves) {
    posar(Costat::Remot, "a.sav", "a");
    posar(Costat::Local, "m.sav", "m");
    posar(Costat::Remot, "z.sav", "z");
    // This save exists on neither side. It gives the known saves an entry that a refresh would
    // drop, so the comparison further down can detect one.
    conegut("antiga.sav", "antiga");
    const auto known_before = joc.partides_guardades;
    servidor.refuse_upload("m.sav", "Error al sincronitzar m.sav: 413 massa gran");

    auto result = joc.sync(servidor, false);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find(
                  "la partida m.sav del joc Joc: Error al sincronitzar m.sav: 413 massa gran"),
              std::string::npos)
        << result.error().message;
    EXPECT_EQ(estat(Costat::Local), (FakeFolder::Estat{{"a.sav", "a"}, {"m.sav", "m"}}));
    EXPECT_EQ(estat(Costat::Remot), (FakeFolder::Estat{{"a.sav", "a"}, {"z.sav", "z"}}));
    EXPECT_EQ(joc.partides_guardades, known_before);
    // Saves are handled in name order, so a.sav was already down when m.sav was refused, and z.sav
    // was never asked for. The next run finds a.sav equal on both sides, so its lack of a known
    // entry does no harm.
    EXPECT_EQ(servidor.count(Peticio::GetPartidaGuardada), 1);
}

TEST_F(Sync, FailedDownloadLeavesTheLocalSaveWhole) {
    posar(Costat::Local, "save.sav", "v1");
    posar(Costat::Remot, "save.sav", "v2");
    conegut("save.sav", "v1");
    const auto known_before = joc.partides_guardades;
    servidor.fail_download("save.sav", "Error en la petició: connexió tallada");

    auto result = joc.sync(servidor, false);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(
        result.error().message.find("la partida save.sav del joc Joc: Error en la petició: connexió tallada"),
        std::string::npos)
        << result.error().message;
    EXPECT_EQ(estat(Costat::Local), (FakeFolder::Estat{{"save.sav", "v1"}}));
    // With v1 still known, the next run again sees the server as the changed side and retries the
    // download.
    EXPECT_EQ(joc.partides_guardades, known_before);
}

// A folder that is gone must not pass for an empty one: every known save would then look deleted
// here, and the server's copies could be deleted in turn.
TEST_F(Sync, MissingFolderFailsBeforeAnyRequest) {
    posar(Costat::Local, "save.sav", "v1");
    EXPECT_EQ(sync(), "    ⬆ Pujar partida local: save.sav\n");
    const auto known_before = joc.partides_guardades;
    // Forgets the first run's requests, so that the emptiness checked below concerns the failing
    // run alone.
    servidor.peticions.clear();
    fs::remove_all(carpeta());

    auto result = joc.sync(servidor, false);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(
        result.error().message.starts_with("No es pot llegir la carpeta " + carpeta().string() + ": "))
        << result.error().message;
    EXPECT_TRUE(servidor.peticions.empty());
    EXPECT_EQ(estat(Costat::Remot), (FakeFolder::Estat{{"save.sav", "v1"}}));
    EXPECT_EQ(joc.partides_guardades, known_before);
}

// Without a known entry the save is new on the server, even though the reported hash is not that
// of its content. Treating the reported hash as a match for the missing entry would turn this
// download into a deletion on the server.
TEST_F(Sync, ServerEntryWithEmptyHashAndNoKnownEntryIsDownloaded) {
    posar(Costat::Remot, "save.sav", "v1");
    servidor.report_hash(NOM_JOC, "save.sav", "");

    EXPECT_EQ(sync(), "    ⬇ Descarregar partida remota: save.sav\n");
    EXPECT_EQ(estat(Costat::Local), (FakeFolder::Estat{{"save.sav", "v1"}}));
}

}  // namespace
}  // namespace rovak::test
