/*
 * Checks the game object that gathers saves for synchronisation, along with the text shown for
 * sizes and transfer speed. A game is built from a folder path and holds three collections: the
 * saves found by scanning the folder, those listed by the server, and the known saves kept between
 * runs. The tests fill these through the load, fetch and refresh methods over real temporary
 * folders and an in-memory server. The speed tests pass their own time points, so nothing waits on
 * a real clock.
 */
#include "base/durable_file.h"
#include "videojoc/mod.h"
#include "videojoc/sync_progress.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "support/in_memory_api.h"
#include "support/temp_dir.h"

namespace rovak {
namespace {

namespace fs = std::filesystem;
using test::InMemoryAPI;
using test::TempDir;
using test::write_file;

// name -> hash of what the scan found.
std::map<std::string, std::string> scanned(const Videojoc& joc) {
    // Keyed by name, so the comparison does not depend on the order in which the folder was
    // listed.
    std::map<std::string, std::string> found;
    for (const auto& partida : joc.partides_locals) found[partida.nom] = partida.hash;
    return found;
}

// Building a game does not need the folder to exist, so tests can pass absent paths here and meet
// the error later, when loading.
Videojoc game_at(const fs::path& folder) {
    auto joc = Videojoc::new_(folder.string());
    EXPECT_TRUE(joc.ok()) << joc.error().message;
    return joc.ok() ? joc.value() : Videojoc{};
}

TEST(VideojocNew, NamesGameAfterFolderAndKeepsPathAsGiven) {
    auto joc = Videojoc::new_("/jocs/Partides/");
    ASSERT_TRUE(joc.ok());
    EXPECT_EQ(joc->nom, "Partides");
    // The path keeps its trailing slash; only the name is taken from the cleaned last component.
    EXPECT_EQ(joc->path, "/jocs/Partides/");
    EXPECT_TRUE(joc->partides_locals.empty());
    EXPECT_TRUE(joc->partides_guardades.empty());

    auto bad = Videojoc::new_("/jocs/..");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "La ruta /jocs/.. no és correcte!");
}

// The list becomes a map keyed by path, so three entries with two distinct paths leave two, and
// the later "nou" replaces "vell".
TEST(VideojocLists, LaterKnownEntryWinsAndFromCopiesOnlyWhatPersists) {
    auto joc = Videojoc::new_("/jocs/Partides")
                   .value()
                   .with_partides_guardades_list({{"/jocs/Partides/a.sav", "vell"},
                                                  {"/jocs/Partides/b.sav", "b"},
                                                  {"/jocs/Partides/a.sav", "nou"}});
    ASSERT_EQ(joc.partides_guardades.size(), 2u);
    EXPECT_EQ(joc.partides_guardades.at("/jocs/Partides/a.sav").hash, "nou");

    joc.nom = "Configurat";
    joc.partides_locals.push_back(PartidaGuardada{"Configurat", "a.sav", "/jocs/Partides/a.sav", "x", 1});
    joc.partides_remotes = joc.partides_locals;
    // The copy carries name, path and known saves. The local and remote lists describe one moment
    // of a scan or listing, so a copy starts without them and must load its own.
    Videojoc copia = Videojoc::from(joc);
    EXPECT_EQ(copia.nom, "Configurat");
    EXPECT_EQ(copia.path, joc.path);
    EXPECT_EQ(copia.partides_guardades, joc.partides_guardades);
    EXPECT_TRUE(copia.partides_locals.empty());
    EXPECT_TRUE(copia.partides_remotes.empty());
}

TEST(LoadPartidesLocals, ListsRegularFilesOneLevelFollowingLinks) {
    TempDir dir;
    const fs::path folder = dir / "Partides";
    fs::create_directories(folder / "sub");
    write_file(folder / "a.sav", "a");
    write_file(folder / ".hidden", "ocult");
    write_file(folder / "sub" / "dins.sav", "no");
    write_file(dir / "fora.sav", "enllaçat");
    fs::create_symlink(dir / "fora.sav", folder / "enllac.sav");
    fs::create_symlink(dir / "no_existeix", folder / "trencat.sav");
    fs::create_symlink(folder / "sub", folder / "enllac_carpeta");
    // What an interrupted durable write leaves behind.
    write_file(folder / (std::string(TEMP_FILE_PREFIX) + "Ab12Cd"), "mig escrit");

    Videojoc joc = game_at(folder);
    // Changed after construction, so the records can show that they take the game's current name
    // and not the folder's, "Partides".
    joc.nom = "Configurat";
    ASSERT_TRUE(joc.load_partides_locals().ok());

    // The link to a regular file counts, with its target's content hashed. The subfolder, the link
    // to it, the broken link and the temporary file are all left out.
    const std::map<std::string, std::string> expected = {
        {"a.sav", sha256_hex("a")},
        {".hidden", sha256_hex("ocult")},
        {"enllac.sav", sha256_hex("enllaçat")},
    };
    EXPECT_EQ(scanned(joc), expected);
    for (const auto& partida : joc.partides_locals) {
        EXPECT_EQ(partida.videojoc, "Configurat");
        // For enllac.sav this is the link's own path inside the folder, not that of the file it
        // points to.
        EXPECT_EQ(partida.path, (folder / partida.nom).string());
    }
}

TEST(LoadPartidesLocals, FolderThatCannotBeListedIsAnErrorNotAnEmptyFolder) {
    TempDir dir;
    write_file(dir / "fitxer", "no soc una carpeta");
    fs::create_directory(dir / "tancada");
    write_file(dir / "tancada" / "a.sav", "a");

    std::vector<fs::path> unreadable = {dir / "absent", dir / "fitxer"};
    // Root reads folders whatever their permission bits say.
    if (::geteuid() != 0) {
        fs::permissions(dir / "tancada", fs::perms::none);
        unreadable.push_back(dir / "tancada");
    }
    for (const auto& folder : unreadable) {
        Videojoc joc = game_at(folder);
        // Planted before the call to show that a failed load empties the list. Leftover records
        // could otherwise be taken for the folder's present content.
        joc.partides_locals.push_back(PartidaGuardada{"x", "stale.sav", "stale.sav", "", 0});
        auto result = joc.load_partides_locals();
        ASSERT_FALSE(result.ok()) << folder;
        const std::string expected = "No es pot llegir la carpeta " + folder.string() + ": ";
        EXPECT_TRUE(result.error().message.starts_with(expected)) << result.error().message;
        EXPECT_TRUE(joc.partides_locals.empty());
    }
}

TEST(ActualitzarPartidesGuardades, KnownSavesBecomeExactlyTheFolderFiles) {
    TempDir dir;
    Videojoc joc = game_at(dir.path());
    // An existing but empty folder is a success with no known saves, unlike a folder that cannot
    // be listed.
    ASSERT_TRUE(joc.actualitzar_partides_guardades().ok());
    EXPECT_TRUE(joc.partides_guardades.empty());

    write_file(dir / "a.sav", "a");
    write_file(dir / "b.sav", "b");
    ASSERT_TRUE(joc.actualitzar_partides_guardades().ok());
    fs::remove(dir / "a.sav");
    write_file(dir / "b.sav", "b2");
    write_file(dir / "c.sav", "c");
    ASSERT_TRUE(joc.actualitzar_partides_guardades().ok());

    const std::string b = (dir / "b.sav").string(), c = (dir / "c.sav").string();
    // The new set replaces the old one instead of being merged into it: a.sav disappears, b.sav
    // gets the hash of "b2" and c.sav is added. Each entry repeats its key as its path.
    const std::map<std::string, PartidaGuardadaConfig> expected = {
        {b, {b, sha256_hex("b2")}},
        {c, {c, sha256_hex("c")}},
    };
    EXPECT_EQ(joc.partides_guardades, expected);
}

TEST(FetchPartidesRemotes, RecordsCarryGameNameServerHashAndLocalPath) {
    TempDir dir;
    write_file(dir / "a.sav", "local");
    InMemoryAPI servidor;
    servidor.jocs["Joc"] = {{"a.sav", "remot"}, {"b.sav", "b"}};
    Videojoc joc = game_at(dir.path());
    joc.nom = "Joc";

    ASSERT_TRUE(joc.fetch_partides_remotes(servidor).ok());
    ASSERT_EQ(joc.partides_remotes.size(), 2u);
    const PartidaGuardada& a = joc.partides_remotes[0];
    EXPECT_EQ(a.videojoc, "Joc");
    EXPECT_EQ(a.nom, "a.sav");
    EXPECT_EQ(a.path, dir.str() + "/a.sav");
    // The local a.sav holds other content, so this shows that the hash comes from the server while
    // the path points into the local folder.
    EXPECT_EQ(a.hash, sha256_hex("remot"));
    // b.sav has no local file to take a time from, so its stamp is zero.
    EXPECT_EQ(joc.partides_remotes[1].modificat_ns, 0u);
}

// Sizes as the window and the command line show them, at each unit's edges.
TEST(TextMida, BytesUnderAKibibyteThenOneDecimalOfTheLargestUnitBelowIt) {
    // 1048575 bytes is 1023.999 KiB, which one decimal would round to "1024.0 KiB", so it moves up
    // to "1.0 MiB". GiB is the largest unit, hence 8192.0 GiB for 8 << 40. The 64-bit casts are
    // needed because values such as 3 << 30 overflow a 32-bit int.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {(1u << 20) - 1, "1.0 MiB"},
        {std::uint64_t{32} << 20, "32.0 MiB"},
        {(std::uint64_t{3} << 30) / 2, "1.5 GiB"},
        {std::uint64_t{8} << 40, "8192.0 GiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(text_mida(bytes), text) << bytes;
    // 3 << 19 is 1.5 MiB and 12 << 20 is 12 MiB; the unit is written once for both.
    EXPECT_EQ(text_bytes_fets(std::uint64_t{3} << 19, std::uint64_t{12} << 20), "1.5 / 12.0 MiB");
}

// The speed over the recent past and the time left at it; once every byte has gone and nothing
// moves for a while, that the other end is storing it; a new transfer starts afresh.
TEST(RitmeTransferencia, SpeedAndTimeLeftThenStoringThenANewTransfer) {
    using std::chrono::milliseconds;
    const auto t0 = RitmeTransferencia::Clock::time_point{} + std::chrono::hours(1);
    const std::uint64_t MIB = 1 << 20;
    RitmeTransferencia ritme;
    EXPECT_EQ(ritme.text(t0), "");
    ritme.mostra(0, 100 * MIB, t0);
    // One sample gives no interval to measure, so there is no speed yet.
    EXPECT_EQ(ritme.text(t0), "");
    ritme.mostra(10 * MIB, 100 * MIB, t0 + milliseconds(1000));
    // 10 MiB in one second leaves 90 MiB, which takes 9 seconds at that speed.
    EXPECT_EQ(ritme.text(t0 + milliseconds(1000)), "10.0 MiB/s, 0:09 restants");
    // Only the last seconds count: a link that slowed down is told as it is now.
    ritme.mostra(20 * MIB, 100 * MIB, t0 + milliseconds(2000));
    ritme.mostra(30 * MIB, 100 * MIB, t0 + milliseconds(3000));
    ritme.mostra(31 * MIB, 100 * MIB, t0 + milliseconds(4000));
    ritme.mostra(32 * MIB, 100 * MIB, t0 + milliseconds(5000));
    ritme.mostra(33 * MIB, 100 * MIB, t0 + milliseconds(6000));
    // From 3 s to 6 s the count went from 30 to 33 MiB, so 1.0 MiB/s, and the 67 MiB left take 67
    // seconds, or 1:07. An average since the start would say 5.5 MiB/s.
    EXPECT_EQ(ritme.text(t0 + milliseconds(6000)), "1.0 MiB/s, 1:07 restants");

    ritme.mostra(100 * MIB, 100 * MIB, t0 + milliseconds(7000));
    // Every byte has gone, but only a second ago. With nothing left to time and the pause still
    // short, the text is blank.
    EXPECT_EQ(ritme.text(t0 + milliseconds(8000)), "");
    ritme.mostra(100 * MIB, 100 * MIB, t0 + milliseconds(11000));
    // The repeated sample at 11 s brought no new bytes, so the last movement was at 7 s, five
    // seconds before this query.
    EXPECT_EQ(ritme.text(t0 + milliseconds(12000)), "tots els bytes han arribat; s'està desant…");

    // The count falls from 100 MiB to 0, which marks another transfer. Earlier samples must be
    // dropped, or the speed would be measured across the two.
    ritme.mostra(0, 50 * MIB, t0 + milliseconds(13000));
    EXPECT_EQ(ritme.text(t0 + milliseconds(13000)), "");
    ritme.mostra(25 * MIB, 50 * MIB, t0 + milliseconds(14000));
    // 25 MiB in one second, with 25 MiB left, gives one second more.
    EXPECT_EQ(ritme.text(t0 + milliseconds(14000)), "25.0 MiB/s, 0:01 restants");
}

}  // namespace
}  // namespace rovak
