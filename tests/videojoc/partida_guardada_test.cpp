/*
 * Checks how one save file is named, stamped, hashed, read, written, copied and deleted, using
 * real files in a temporary folder. Tests put files on disk with write_file, build a record from a
 * path through make, call an operation on it and then look at the disk again. The record is a
 * snapshot: its hash and time come from the file as it was when the record was built. A missing
 * file still gives a valid record, which is what lets a record create a new save.
 */
#include "videojoc/partida_guardada.h"
#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "support/temp_dir.h"

namespace rovak {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// SHA-256 of zero bytes. hash_file also answers with it when it cannot read, so getting this value
// does not prove that a file was there.
const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Contingut bytes(std::string_view text) {
    return Contingut(text.begin(), text.end());
}

// A failed build is reported as a test failure, yet a default record is returned so that the
// calling test can run on.
PartidaGuardada make(const fs::path& path) {
    auto partida = PartidaGuardada::new_(path.string());
    EXPECT_TRUE(partida.ok()) << partida.error().message;
    return partida.ok() ? partida.value() : PartidaGuardada{};
}

// Looks only at the folder's own entries; a temporary file inside a subfolder would not be found.
bool leftover_temp_files(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(TEMP_FILE_PREFIX)) return true;
    return false;
}

// Trailing separators and final dots are skipped, so "/jocs/Partides/./" gives "Partides". A final
// ".." gives nothing rather than the name before it, since the path does not spell out the folder
// it leads to.
TEST(LastPathComponent, IgnoresTrailingSeparatorsAndDotsAndRejectsParentOrRoot) {
    const std::pair<std::string, std::string> cases[] = {
        {"/jocs/Partides/partida1.sav", "partida1.sav"},
        {"/jocs/Partides/", "Partides"},
        {"/jocs/Partides/./", "Partides"},
        {"/jocs/Partides//.", "Partides"},
        {"relativa", "relativa"},
        {".hidden", ".hidden"},
        {"/jocs/..", ""},
        {"..", ""},
        {"/", ""},
        {".", ""},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(last_path_component(path), expected) << path;
}

TEST(PartidaGuardadaNew, MissingFileHasNoHashAndNoStamp) {
    auto partida = PartidaGuardada::new_("/jocs/Partides/partida1.sav");
    ASSERT_TRUE(partida.ok());
    EXPECT_EQ(partida->nom, "partida1.sav");
    EXPECT_EQ(partida->videojoc, "Partides");
    EXPECT_EQ(partida->path, "/jocs/Partides/partida1.sav");
    // A missing file leaves the hash blank here, whereas hash_file on a missing path returns the
    // hash of empty content. The blank is what tells an absent save from an empty one.
    EXPECT_EQ(partida->hash, "");
    EXPECT_EQ(partida->modificat_ns, 0u);
}

TEST(PartidaGuardadaNew, PathWithoutLastComponentFails) {
    for (std::string path : {"/jocs/Partides/..", "/"}) {
        auto partida = PartidaGuardada::new_(path);
        ASSERT_FALSE(partida.ok()) << path;
        EXPECT_EQ(partida.error().message, "La ruta " + path + " no és correcte!");
    }
}

TEST(PartidaGuardadaNew, TakesHashAndNanosecondsOfModificationTime) {
    TempDir dir;
    write_file(dir / "partida.sav", "abc");
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
    // modification time to whole seconds plus 123456789 nanoseconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "partida.sav").c_str(), times, 0), 0);

    PartidaGuardada partida = make(dir / "partida.sav");
    EXPECT_EQ(partida.hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Only the part below one second is kept: the 1700000000 seconds are absent from the value, so
    // it cannot order two files by date.
    EXPECT_EQ(partida.modificat_ns, 123'456'789u);
}

TEST(HashFile, EmptyAndUnreadableFilesHashAsEmptyContent) {
    TempDir dir;
    write_file(dir / "buit.sav", "");
    fs::create_directory(dir / "carpeta");
    EXPECT_EQ(PartidaGuardada::hash_file((dir / "buit.sav").string()), EMPTY_SHA256);
    EXPECT_EQ(PartidaGuardada::hash_file((dir / "no_existeix.sav").string()), EMPTY_SHA256);
    // Reading a folder fails even for root, unlike a file without read permission.
    EXPECT_EQ(PartidaGuardada::hash_file((dir / "carpeta").string()), EMPTY_SHA256);
    // Root can read a file whatever its permission bits, so as root this case would hash "secret"
    // and fail.
    if (::geteuid() != 0) {
        write_file(dir / "tancat.sav", "secret");
        fs::permissions(dir / "tancat.sav", fs::perms::none);
        EXPECT_EQ(PartidaGuardada::hash_file((dir / "tancat.sav").string()), EMPTY_SHA256);
    }
}

TEST(HashFile, FileSpanningManyReadChunksHashesLikeItsWholeContent) {
    TempDir dir;
    // 3 MiB plus 17 bytes, so the last read is a short one for any power-of-two chunk above 16
    // bytes. The pattern repeats every 251 bytes, which does not divide such chunks, so
    // neighbouring chunks differ and a repeated or swapped one changes the hash.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
    write_file(dir / "gran.sav", content);

    std::string hash = PartidaGuardada::hash_file((dir / "gran.sav").string());
    EXPECT_EQ(hash, sha256_hex(content));
    ASSERT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(WriteFileSync, ReplacesWholeContentAndLeavesNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "partida.sav", "a long old content that must not survive");
    PartidaGuardada partida = make(dir / "partida.sav");

    ASSERT_TRUE(partida.write_file_sync(bytes("nou")).ok());
    EXPECT_EQ(read_file(dir / "partida.sav"), "nou");
    ASSERT_TRUE(partida.write_file_sync({}).ok());
    EXPECT_EQ(read_file(dir / "partida.sav"), "");
    EXPECT_FALSE(leftover_temp_files(dir.path()));
}

TEST(WriteFileSync, CreatesMissingFileButNotMissingFolder) {
    TempDir dir;
    PartidaGuardada nova = make(dir / "nova.sav");
    ASSERT_TRUE(nova.write_file_sync(bytes("x")).ok());
    EXPECT_EQ(read_file(dir / "nova.sav"), "x");

    // Building the record succeeds although its folder is absent; the error comes only from the
    // write, and its message must name the path.
    PartidaGuardada orfe = make(dir / "no_hi_es" / "partida.sav");
    auto result = orfe.write_file_sync(bytes("x"));
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find("no_hi_es"), std::string::npos) << result.error().message;
}

TEST(WriteFileSync, SymlinkedSaveStaysALinkAndItsTargetChanges) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory(dir / "joc");
    write_file(dir / "real" / "partida.sav", "vell");
    // A relative target is resolved from the link's own folder, joc, not from the working
    // directory. Renaming a new file over the link's path would replace the link and leave the
    // real save old.
    fs::create_symlink("../real/partida.sav", dir / "joc" / "partida.sav");

    PartidaGuardada partida = make(dir / "joc" / "partida.sav");
    ASSERT_TRUE(partida.write_file_sync(bytes("nou")).ok());
    EXPECT_TRUE(fs::is_symlink(dir / "joc" / "partida.sav"));
    EXPECT_EQ(read_file(dir / "real" / "partida.sav"), "nou");
}

TEST(DuplicarFitxer, CopiesIntoSameFolderOverwritingAndKeepsRecord) {
    TempDir dir;
    write_file(dir / "partida.sav", "original");
    write_file(dir / "copia.sav", "something longer that was here before");
    PartidaGuardada partida = make(dir / "partida.sav");
    const PartidaGuardada before = partida;

    ASSERT_TRUE(partida.duplicar_fitxer("copia.sav").ok());
    EXPECT_EQ(read_file(dir / "copia.sav"), "original");
    EXPECT_EQ(read_file(dir / "partida.sav"), "original");
    EXPECT_EQ(partida, before);

    // With no source the copy must fail before it creates the destination, or an empty altra.sav
    // would look like a save.
    PartidaGuardada absent = make(dir / "absent.sav");
    EXPECT_FALSE(absent.duplicar_fitxer("altra.sav").ok());
    EXPECT_FALSE(fs::exists(dir / "altra.sav"));
}

TEST(LlegirContingut, ReadsWholeFileOrFails) {
    TempDir dir;
    std::string content(2 * 1024 * 1024 + 3, 'z');
    // A zero byte at the start shows that the content is handled by length; treated as a C string
    // it would come back empty.
    content[0] = '\0';
    write_file(dir / "partida.sav", content);
    auto read = make(dir / "partida.sav").llegir_contingut();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(std::string(read->begin(), read->end()), content);

    EXPECT_FALSE(make(dir / "absent.sav").llegir_contingut().ok());
}

TEST(EliminarFitxer, RemovesLinkNotTargetAndFailsWhenMissing) {
    TempDir dir;
    write_file(dir / "objectiu.sav", "dades");
    fs::create_symlink(dir / "objectiu.sav", dir / "enllac.sav");

    ASSERT_TRUE(make(dir / "enllac.sav").eliminar_fitxer().ok());
    // symlink_status examines the link itself. Plain exists follows it, and would also say false
    // for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "enllac.sav")));
    EXPECT_EQ(read_file(dir / "objectiu.sav"), "dades");

    EXPECT_FALSE(make(dir / "enllac.sav").eliminar_fitxer().ok());
}

}  // namespace
}  // namespace rovak
