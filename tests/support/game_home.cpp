#include "support/game_home.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;

void write_dated(const fs::path& path, std::string_view content, std::int64_t temps_s) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
    const struct timespec times[2] = {{temps_s, 0}, {temps_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

GameHome::GameHome(const fs::path& home, std::int64_t ara_s) {
    llocs = {home, home / "xdg", home / "xdg-data"};
    saves_time_s = ara_s - 24 * 3600;
    const std::int64_t t = saves_time_s;
    auto write = [t](const fs::path& path, std::string_view content = "save") {
        write_dated(path, content, t);
    };

    // Steam: the root names itself and a second library; ~/.steam/steam is a link to the root.
    const fs::path root = llocs.dades / "Steam";
    const fs::path library2 = home / "Biblioteca2";
    fs::create_directories(root / "steamapps");
    fs::create_directories(library2 / "steamapps");
    fs::create_directories(home / ".steam");
    fs::create_directory_symlink(root, home / ".steam/steam");
    write(
        root / "steamapps/libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root.string() +
            "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1001\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
            library2.string() + "\"\n\t}\n}\n");
    // The game is installed in the second library; its manifest is read from the root's.
    write(root / "steamapps/appmanifest_1001.acf",
          "\"AppState\"\n{\n\t\"appid\"\t\t\"1001\"\n\t\"name\"\t\t\"Joc Proton\"\n}\n");
    write(library2 / "steamapps/appmanifest_2002.acf",
          "\"AppState\"\n{\n\t\"appid\"\t\t\"2002\"\n\t\"name\"\t\t\"Stardew Valley\"\n}\n");
    // A manifest that does not read is left out, without harm to the others.
    write(library2 / "steamapps/appmanifest_9.acf", "\"AppState\"\n{\n\t\"name\" \"Trencat");
    const fs::path steamuser = library2 / "steamapps/compatdata/1001/pfx/drive_c/users/steamuser";
    proton_save = steamuser / "AppData/LocalLow/Empresa/JocProton";
    write(proton_save / "save.dat", "slot1");
    write(proton_save / "Sub/opt.ini", "ab");
    write(steamuser / "Documents/My Games/JocProton/config.ini");
    write(steamuser / "AppData/Local/Microsoft/Windows/cache.db");
    write_dated(steamuser / "AppData/Roaming/Vell/old.sav", "vell", ara_s - 365 * 24 * 3600);
    // A game added to the client by hand has no manifest.
    write(library2 / "steamapps/compatdata/3003/pfx/drive_c/users/steamuser/Saved Games/X/a.sav");
    // A native game's folder, named as a game of a library, and another program's folder.
    write(llocs.dades / "StardewValley/Saves/slot.sav");
    write(llocs.dades / "AltraCosa/file.txt");

    // Lutris: the name comes from the file's name; Documents is a link to the user's own.
    const fs::path lutris_prefix = home / "Games/joc-lutris";
    write(llocs.config / "lutris/games/joc-lutris-1700000000.yml",
          "game:\n  exe: " + lutris_prefix.string() + "/drive_c/joc.exe\n  prefix: '" +
              lutris_prefix.string() + "'\nsystem:\n  disable_runtime: false\nwine:\n  version: lutris\n");
    write(lutris_prefix / "drive_c/users/jugador/Saved Games/JocLutris/slot.sav");
    write(home / "Documents/Carta/carta.txt");
    fs::create_directory_symlink(home / "Documents", lutris_prefix / "drive_c/users/jugador/Documents");

    // Heroic: the prefix from the game's settings, the title from the store's cache.
    const fs::path heroic_prefix = home / "Games/Heroic/Prefixes/Joc Heroic";
    write(llocs.config / "heroic/GamesConfig/Abc123.json",
          R"({"Abc123":{"winePrefix":")" + heroic_prefix.string() + R"(","wineVersion":{"bin":"/x"}}})");
    write(llocs.config / "heroic/store_cache/legendary_library.json",
          R"({"library":[{"app_name":"Abc123","title":"Joc Heroic","runner":"legendary"}]})");
    write(heroic_prefix / "drive_c/users/jugador/AppData/Roaming/JocHeroic/s.sav");

    // Two emulators: one installed from the distribution, one from Flatpak.
    write(llocs.config / "retroarch/saves/joc.srm");
    write(home / ".var/app/org.DolphinEmu.dolphin-emu/data/dolphin-emu/GC/card.raw");

    const fs::path compatdata = library2 / "steamapps/compatdata";
    expected = {
        {FontDescoberta::Steam, "Joc Proton", steamuser / "AppData/LocalLow/Empresa/JocProton"},
        {FontDescoberta::Steam, "Joc Proton", steamuser / "Documents/My Games/JocProton"},
        {FontDescoberta::Steam, "Joc de Steam 3003",
         compatdata / "3003/pfx/drive_c/users/steamuser/Saved Games/X"},
        {FontDescoberta::Lutris, "joc lutris", lutris_prefix / "drive_c/users/jugador/Saved Games/JocLutris"},
        {FontDescoberta::Heroic, "Joc Heroic",
         heroic_prefix / "drive_c/users/jugador/AppData/Roaming/JocHeroic"},
        {FontDescoberta::Emulador, "Dolphin (GC)",
         home / ".var/app/org.DolphinEmu.dolphin-emu/data/dolphin-emu/GC"},
        {FontDescoberta::Emulador, "RetroArch (saves)", llocs.config / "retroarch/saves"},
        {FontDescoberta::Natiu, "Stardew Valley", llocs.dades / "StardewValley"},
    };
}

}  // namespace rovak::test
