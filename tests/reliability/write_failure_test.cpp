/*
 * Caps file size so that writes fail partway, and checks that a download, a conflict backup and a
 * configuration save each leave the earlier state whole. Each test prepares its files
 * unrestricted, runs the failing step inside a block that holds a FileSizeLimit, and inspects the
 * result after the block ends. The synchronisation tests then sync again and expect the ordinary
 * outcome.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "rovak/config.h"
#include "support/fake_folder.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

// Eight times the 1024-byte limit used below, so it cannot be written whole under it.
const std::string big(8192, 'x');

using FailingWrites = FakeFolder;

TEST_F(FailingWrites, ADownloadThatCannotBeWrittenLeavesTheSaveWhole) {
    posar(Costat::Local, "save.sav", "v1");
    sync();
    posar(Costat::Remot, "save.sav", big);
    // The records must still describe "v1"; that is how the retry sees the remote side as the
    // changed one.
    const auto known_before = joc.partides_guardades;
    {
        FileSizeLimit limit(1024);
        auto report = joc.sync(servidor, false);
        ASSERT_FALSE(report.ok());
        EXPECT_NE(report.error().message.find("save.sav"), std::string::npos) << report.error().message;
    }
    // No half-written save and no temporary file left behind.
    EXPECT_EQ(estat(Costat::Local), (std::map<std::string, std::string>{{"save.sav", "v1"}}));
    EXPECT_EQ(joc.partides_guardades, known_before);

    EXPECT_EQ(sync(), "    ⬇ Descarregar (remot modificat): save.sav\n");
    EXPECT_EQ(estat(Costat::Local).at("save.sav"), big);
    expect_converged();
}

TEST_F(FailingWrites, AConflictBackupThatCannotBeWrittenLosesNeitherCopy) {
    posar(Costat::Local, "save.sav", "meva");
    // No sync came before, so the two copies share no known version and count as a conflict.
    posar(Costat::Remot, "save.sav", big);
    {
        FileSizeLimit limit(1024);
        ASSERT_FALSE(joc.sync(servidor, false).ok());
    }
    EXPECT_EQ(estat(Costat::Local), (std::map<std::string, std::string>{{"save.sav", "meva"}}));
    EXPECT_EQ(estat(Costat::Remot), (std::map<std::string, std::string>{{"save.sav", big}}));
    EXPECT_TRUE(joc.partides_guardades.empty());

    EXPECT_EQ(sync(), "    ⚠ Conflicte: save.sav\n");
    expect_all_kept({"meva", big});
    expect_converged();
}

TEST_F(FailingWrites, AConfigurationThatCannotBeSavedKeepsTheOldFile) {
    const std::string path = (m_arrel / "config" / "config.toml").string();
    RovakConfig old = RovakConfig::default_();
    old.server.contrasenya = "secret";
    ASSERT_TRUE(write_config(old, path).ok());

    RovakConfig grown = old;
    // Enough entries to push the file past 1024 bytes.
    for (int i = 0; i < 50; ++i)
        grown.videojocs_habilitats.list.push_back(
            {"Joc " + std::to_string(i), "/jocs/" + std::to_string(i), {}});
    {
        FileSizeLimit limit(1024);
        auto saved = write_config(grown, path);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message.find("secret"), std::string::npos);
    }
    auto reread = load_config(path);
    ASSERT_TRUE(reread.ok()) << reread.error().message;
    EXPECT_EQ(*reread, old);
    // The mask drops the set-id and sticky bits, leaving 0600 to compare.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A leftover temporary file would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()),
              1);
}

}  // namespace
}  // namespace rovak::test
