#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rovak/descobrir.h"

namespace rovak::test {

// One folder the discovery is expected to list in a GameHome.
struct ExpectedFolder {
    FontDescoberta font;
    std::string joc;
    std::filesystem::path carpeta;
};

// A home folder laid out like a player's: a Steam root with two libraries (a Proton prefix with
// saves and noise around them, a prefix of a game without manifest, a native game's folder),
// a Lutris prefix whose Documents is a link to the user's own, a Heroic prefix, and two
// emulators. Files are dated `ara_s` less a day, except one a year old. `llocs` are its home,
// config and data folders (home/xdg and home/xdg-data).
struct GameHome {
    explicit GameHome(const std::filesystem::path& home, std::int64_t ara_s);

    LlocsUsuari llocs;
    // In the order the discovery sorts them.
    std::vector<ExpectedFolder> expected;
    // The Proton game's folder in LocalLow: 2 files, 7 bytes.
    std::filesystem::path proton_save;
    std::int64_t saves_time_s = 0;
};

}  // namespace rovak::test
