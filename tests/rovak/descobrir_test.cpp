#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "rovak/descobrir.h"
#include "support/game_home.h"
#include "support/temp_dir.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

std::int64_t ara_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Descobrir : public ::testing::Test {
protected:
    TempDir dir;
    std::int64_t ara = ara_s();
    GameHome home{dir.path(), ara};
};

// Every source of the home is found, each folder once (the root is reached through a link too),
// and nothing else: not the noise of a prefix, not a folder only written a year ago, not the
// user's own Documents a Wine prefix links to, not a folder named as no game.
TEST_F(Descobrir, FindsEachSourcesFoldersAndNothingElse) {
    const auto carpetes = descobrir_carpetes(home.llocs, {}, ara);
    ASSERT_EQ(carpetes.size(), home.expected.size());
    for (std::size_t i = 0; i < carpetes.size(); ++i) {
        SCOPED_TRACE(carpetes[i].carpeta);
        EXPECT_EQ(carpetes[i].font, home.expected[i].font);
        EXPECT_EQ(carpetes[i].joc, home.expected[i].joc);
        EXPECT_EQ(carpetes[i].carpeta, home.expected[i].carpeta.string());
        EXPECT_FALSE(carpetes[i].habilitat_com);
    }
    const CarpetaDescoberta& proton = carpetes[0];
    EXPECT_EQ(proton.fitxers, 2u);
    EXPECT_EQ(proton.fitxers_en_subcarpetes, 1u);
    EXPECT_EQ(carpetes[1].fitxers_en_subcarpetes, 0u);
    EXPECT_EQ(proton.bytes, 7u);
    EXPECT_EQ(proton.darrer_canvi_s, home.saves_time_s);
}

// A prefix's folders count only while written recently; an emulator's memory card always does.
TEST_F(Descobrir, PrefixFoldersAreListedOnlyWhileRecent) {
    const std::int64_t mig_any_despres = ara + (DIES_RECENTS + 1) * 24 * 3600;
    const auto carpetes = descobrir_carpetes(home.llocs, {}, mig_any_despres);
    std::vector<FontDescoberta> fonts;
    for (const CarpetaDescoberta& carpeta : carpetes) fonts.push_back(carpeta.font);
    EXPECT_EQ(fonts, (std::vector<FontDescoberta>{FontDescoberta::Emulador, FontDescoberta::Emulador,
                                                  FontDescoberta::Natiu}));
}

// A folder already enabled is marked with its game's name, also when the configuration names it
// through a link.
TEST_F(Descobrir, AnEnabledFolderIsMarked) {
    fs::create_directory_symlink(dir.path() / "Biblioteca2", dir.path() / "enllac");
    const fs::path per_enllac =
        dir.path() / "enllac" / fs::relative(home.proton_save, dir.path() / "Biblioteca2");
    const std::vector<VideojocConfig> habilitats = {{"El meu Proton", per_enllac.string(), {}},
                                                    {"Altre", (dir.path() / "res").string(), {}}};
    const auto carpetes = descobrir_carpetes(home.llocs, habilitats, ara);
    ASSERT_EQ(carpetes.size(), home.expected.size());
    EXPECT_EQ(carpetes[0].habilitat_com, "El meu Proton");
    for (std::size_t i = 1; i < carpetes.size(); ++i)
        EXPECT_FALSE(carpetes[i].habilitat_com) << carpetes[i].carpeta;
}

// A home with none of the sources, or with their files unreadable, finds nothing and fails at nothing.
TEST(DescobrirBuit, BrokenOrMissingSourcesFindNothing) {
    TempDir dir;
    LlocsUsuari llocs{dir.path(), dir.path() / "xdg", dir.path() / "xdg-data"};
    EXPECT_TRUE(descobrir_carpetes(llocs, {}, ara_s()).empty());
    fs::create_directories(llocs.dades / "Steam/steamapps");
    write_file(llocs.dades / "Steam/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" {");
    fs::create_directories(llocs.config / "heroic/GamesConfig");
    write_file(llocs.config / "heroic/GamesConfig/a.json", "{\"a\": [");
    fs::create_directories(llocs.config / "lutris/games");
    write_file(llocs.config / "lutris/games/a.yml", "game:\n  prefix:\n");
    EXPECT_TRUE(descobrir_carpetes(llocs, {}, ara_s()).empty());
}

}  // namespace
}  // namespace rovak::test
