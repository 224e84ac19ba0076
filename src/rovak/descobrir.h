#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rovak/config.h"

namespace rovak {

// Where a discovered folder was found.
enum class FontDescoberta {
    // A Proton prefix of a game of a Steam library.
    Steam,
    // A Wine prefix of a game installed with Lutris.
    Lutris,
    // A Wine prefix of a game installed with Heroic.
    Heroic,
    // An emulator's own save folder.
    Emulador,
    // A folder of a native game, named as one of the Steam or Heroic games.
    Natiu,
};

// The source as the JSON document names it ("steam", "lutris", "heroic", "emulator", "native").
std::string_view nom_font(FontDescoberta font);
// The source as the text output and the window show it.
std::string_view text_font(FontDescoberta font);

// A folder that looks like a game's saves, and what it holds now.
struct CarpetaDescoberta {
    FontDescoberta font = FontDescoberta::Steam;
    std::string joc;
    std::string carpeta;
    std::uint64_t fitxers = 0;
    std::uint64_t bytes = 0;
    // How many of those files are in its subfolders: a one-level scan would leave them out.
    std::uint64_t fitxers_en_subcarpetes = 0;
    // The newest modification time of the files in it, in seconds since 1970.
    std::int64_t darrer_canvi_s = 0;
    // The enabled game whose folder this already is (same folder once links are resolved).
    std::optional<std::string> habilitat_com;

    bool operator==(const CarpetaDescoberta&) const = default;
};

// The user's folders the discovery looks in.
struct LlocsUsuari {
    std::filesystem::path home;
    // $XDG_CONFIG_HOME and $XDG_DATA_HOME, or their defaults under the home folder.
    std::filesystem::path config;
    std::filesystem::path dades;

    static Result<LlocsUsuari> daquest_usuari();
};

// A prefix's folder counts when one of its files was written within this many days: a game
// played in the last half year. Older folders are mostly what an installer left behind.
inline constexpr std::int64_t DIES_RECENTS = 180;

// Looks through the Steam libraries, the Lutris and Heroic prefixes, the emulators' folders and
// the native games' folders of the user for folders holding saves, and marks those `habilitats`
// already names. Only reads; a source that cannot be read is left out. `ara_s` is now, in
// seconds since 1970 (the recent-files window counts back from it). Sorted by source, game and
// folder; each folder once.
std::vector<CarpetaDescoberta> descobrir_carpetes(const LlocsUsuari& llocs,
                                                  const std::vector<VideojocConfig>& habilitats,
                                                  std::int64_t ara_s);

// The same for this user, now.
Result<std::vector<CarpetaDescoberta>> descobrir_carpetes(const std::vector<VideojocConfig>& habilitats);

}  // namespace rovak
