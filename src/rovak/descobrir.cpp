#include "rovak/descobrir.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/text.h"
#include "rovak/vdf.h"

namespace rovak {
namespace {

namespace fs = std::filesystem;

// A save folder holds a handful of files: past these the walk stops, and the figures it shows
// are what it counted until then. A prefix's folder can be a whole game's data.
constexpr std::size_t ENTRADES_MAXIMES = 20'000;
constexpr int PROFUNDITAT_MAXIMA = 12;
// Files of a library's list, a launcher's game or a store's cache are small; larger ones are not
// read.
constexpr std::size_t FITXER_MAXIM = 16 * 1024 * 1024;
// At most this many manifests or launcher files per folder.
constexpr std::size_t FITXERS_PER_CARPETA = 10'000;

std::string minuscules(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A name as compared with a folder's: ASCII letters and digits alone, in lower case, so that
// "Stardew Valley", "StardewValley" and "stardew_valley" are the same game.
std::string normalitzat(std::string_view nom) {
    std::string out;
    for (char c : nom) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 && u < 0x80) out += static_cast<char>(std::tolower(u));
    }
    return out;
}

// A real folder: not a link to one. Wine links a prefix's Documents to the user's own, which
// holds no game's saves of its own and must not be listed as one.
bool carpeta_real(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool existeix_carpeta(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The folders directly inside `path`, links left out, in name order.
std::vector<fs::path> subcarpetes(const fs::path& path) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator() && out.size() < FITXERS_PER_CARPETA; it.increment(ec)) {
        if (carpeta_real(it->path())) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The files directly inside `path` whose name passes `vol`, in name order.
template <typename F>
std::vector<fs::path> fitxers(const fs::path& path, F vol) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator() && out.size() < FITXERS_PER_CARPETA; it.increment(ec)) {
        std::error_code tipus;
        if (it->is_regular_file(tipus) && vol(it->path().filename().string())) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> llegir(const fs::path& path) {
    std::error_code ec;
    const auto mida = fs::file_size(path, ec);
    if (ec || mida > FITXER_MAXIM) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(mida), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string clau_canonica(const fs::path& path) {
    std::error_code ec;
    fs::path canonica = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal().string() : canonica.string();
}

struct Contingut {
    std::uint64_t fitxers = 0;
    std::uint64_t bytes = 0;
    std::uint64_t en_subcarpetes = 0;
    std::int64_t darrer_canvi_s = 0;
};

// What a folder holds, links not followed, within the walk's bounds.
Contingut contingut(const fs::path& carpeta) {
    Contingut out;
    std::error_code ec;
    fs::recursive_directory_iterator it(carpeta, fs::directory_options::skip_permission_denied, ec);
    std::size_t vistes = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++vistes > ENTRADES_MAXIMES) break;
        if (it.depth() >= PROFUNDITAT_MAXIMA) it.disable_recursion_pending();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ++out.fitxers;
        if (it.depth() > 0) ++out.en_subcarpetes;
        out.bytes += static_cast<std::uint64_t>(st.st_size);
        out.darrer_canvi_s = std::max<std::int64_t>(out.darrer_canvi_s, st.st_mtim.tv_sec);
    }
    return out;
}

class Recull {
public:
    Recull(std::int64_t ara_s) : m_ara_s(ara_s) {}

    // Adds the folder when it holds a file (and, with `recent`, one written within the window).
    void afegir(FontDescoberta font, const std::string& joc, const fs::path& carpeta, bool recent) {
        const Contingut c = contingut(carpeta);
        if (c.fitxers == 0) return;
        if (recent && c.darrer_canvi_s < m_ara_s - DIES_RECENTS * 24 * 3600) return;
        if (!m_vistes.insert(clau_canonica(carpeta)).second) return;
        m_carpetes.push_back({font, joc, carpeta.lexically_normal().string(), c.fitxers, c.bytes,
                              c.en_subcarpetes, c.darrer_canvi_s, std::nullopt});
    }

    std::vector<CarpetaDescoberta> take() && { return std::move(m_carpetes); }

private:
    std::int64_t m_ara_s;
    std::set<std::string> m_vistes;
    std::vector<CarpetaDescoberta> m_carpetes;
};

// ---- Wine prefixes -------------------------------------------------------------------------

// Folders of a Windows user's that hold no game's saves: the system's own, caches, drivers, the
// shell's libraries, and the store clients' own data. Compared in lower case.
constexpr std::string_view SOROLL[] = {
    // The system's own, temporary files and the drivers' and engines' caches.
    "microsoft", "temp", "tmp", "crashdumps", "d3dscache", "nvidia", "nvidia corporation", "amd", "intel",
    "packages", "programs", "cache", "caches", "history", "temporary internet files", "unity",
    "unreal engine", "openvr", "wine", "gecko", "mono",
    // The shell's libraries, which a game does not write to.
    "my music", "my pictures", "my videos", "music", "pictures", "videos", "downloads", "desktop",
    "templates", "favorites", "links", "contacts", "searches",
    // Other programs' and the store clients' own data.
    "steam", "mozilla", "google", "adobe", "apple computer"};

bool es_soroll(const fs::path& carpeta) {
    const std::string nom = minuscules(carpeta.filename().string());
    return std::find(std::begin(SOROLL), std::end(SOROLL), nom) != std::end(SOROLL);
}

// Where a Windows game keeps its saves, under a user's folder of a prefix.
constexpr std::array<const char*, 5> LLOCS_WINDOWS = {"Documents", "Saved Games", "AppData/Roaming",
                                                      "AppData/Local", "AppData/LocalLow"};

// The save folders of one Windows user of a prefix: the folders directly inside each of the
// places above, except noise. "My Games" is a common folder of many games, and LocalLow holds a
// folder per company with one per game inside: their subfolders are the games'.
void carpetes_usuari_windows(const fs::path& usuari, FontDescoberta font, const std::string& joc,
                             Recull& recull) {
    for (const char* lloc : LLOCS_WINDOWS) {
        const fs::path base = usuari / lloc;
        // Each component a real folder: no link out of the prefix.
        if (!carpeta_real(base) || !carpeta_real(base.parent_path())) continue;
        const bool per_empresa = std::string_view(lloc) == "AppData/LocalLow";
        for (const fs::path& carpeta : subcarpetes(base)) {
            if (es_soroll(carpeta)) continue;
            std::vector<fs::path> dins;
            if (minuscules(carpeta.filename().string()) == "my games" || per_empresa)
                dins = subcarpetes(carpeta);
            if (dins.empty()) {
                recull.afegir(font, joc, carpeta, true);
                continue;
            }
            for (const fs::path& d : dins) {
                if (!es_soroll(d)) recull.afegir(font, joc, d, true);
            }
        }
    }
}

// A Wine prefix: `prefix` holds drive_c, or holds pfx/drive_c as Proton lays it out.
void carpetes_prefix(const fs::path& prefix, FontDescoberta font, const std::string& joc, Recull& recull) {
    fs::path drive_c = prefix / "drive_c";
    if (!existeix_carpeta(drive_c)) drive_c = prefix / "pfx" / "drive_c";
    for (const fs::path& usuari : subcarpetes(drive_c / "users")) {
        if (usuari.filename() == "Public") continue;
        carpetes_usuari_windows(usuari, font, joc, recull);
    }
}

// ---- Steam ---------------------------------------------------------------------------------

std::vector<fs::path> arrels_steam(const LlocsUsuari& llocs) {
    const fs::path flatpak = llocs.home / ".var/app/com.valvesoftware.Steam";
    const fs::path candidates[] = {llocs.home / ".steam/steam", llocs.dades / "Steam",
                                   llocs.home / ".local/share/Steam", flatpak / ".local/share/Steam",
                                   flatpak / "data/Steam"};
    std::vector<fs::path> out;
    std::set<std::string> vistes;
    for (const fs::path& arrel : candidates) {
        if (!existeix_carpeta(arrel / "steamapps")) continue;
        if (vistes.insert(clau_canonica(arrel)).second) out.push_back(arrel);
    }
    return out;
}

// The libraries a root names, itself first. Both layouts of the list are read: a block per
// library with its "path", and the older number-to-path entries.
std::vector<fs::path> biblioteques_steam(const std::vector<fs::path>& arrels) {
    std::vector<fs::path> out;
    std::set<std::string> vistes;
    auto afegir = [&](const fs::path& biblioteca) {
        if (existeix_carpeta(biblioteca / "steamapps") && vistes.insert(clau_canonica(biblioteca)).second)
            out.push_back(biblioteca);
    };
    for (const fs::path& arrel : arrels) {
        afegir(arrel);
        auto text = llegir(arrel / "steamapps/libraryfolders.vdf");
        if (!text) continue;
        auto vdf = llegir_vdf(*text);
        if (!vdf) continue;
        const NodeVdf* llista = vdf->fill("libraryfolders");
        if (llista == nullptr || !llista->es_bloc) continue;
        for (const NodeVdf& entrada : llista->fills) {
            const std::string path = entrada.es_bloc ? entrada.text("path") : entrada.valor;
            // Only the numbered entries are libraries; the others are the client's figures.
            const bool numerada =
                !entrada.clau.empty() && std::all_of(entrada.clau.begin(), entrada.clau.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
            if (!numerada || path.empty() || path.front() != '/') continue;
            afegir(path);
        }
    }
    return out;
}

// appid -> name, from the manifests of every library.
std::map<std::string, std::string> jocs_steam(const std::vector<fs::path>& biblioteques) {
    std::map<std::string, std::string> out;
    for (const fs::path& biblioteca : biblioteques) {
        auto manifests = fitxers(biblioteca / "steamapps", [](const std::string& nom) {
            return nom.rfind("appmanifest_", 0) == 0 && nom.size() > 4 &&
                   nom.substr(nom.size() - 4) == ".acf";
        });
        for (const fs::path& manifest : manifests) {
            auto text = llegir(manifest);
            if (!text) continue;
            auto vdf = llegir_vdf(*text);
            if (!vdf) continue;
            const NodeVdf* estat = vdf->fill("AppState");
            if (estat == nullptr) continue;
            const std::string appid = estat->text("appid");
            const std::string nom = estat->text("name");
            if (!appid.empty() && !nom.empty()) out.emplace(appid, nom);
        }
    }
    return out;
}

void steam(const std::vector<fs::path>& biblioteques, const std::map<std::string, std::string>& noms,
           Recull& recull) {
    for (const fs::path& biblioteca : biblioteques) {
        for (const fs::path& prefix : subcarpetes(biblioteca / "steamapps/compatdata")) {
            const std::string appid = prefix.filename().string();
            // The shared redistributables' prefix is the client's, written at every install.
            if (appid == "0" || appid == "228980") continue;
            const auto nom = noms.find(appid);
            // A game added to the client by hand has no manifest: its number is all there is.
            const std::string joc = nom != noms.end() ? nom->second : "Joc de Steam " + appid;
            const fs::path usuari = prefix / "pfx/drive_c/users/steamuser";
            if (carpeta_real(usuari)) carpetes_usuari_windows(usuari, FontDescoberta::Steam, joc, recull);
        }
    }
}

// ---- Lutris --------------------------------------------------------------------------------

std::string sense_cometes(std::string valor) {
    while (!valor.empty() && (valor.back() == ' ' || valor.back() == '\t' || valor.back() == '\r'))
        valor.pop_back();
    if (valor.size() >= 2 && (valor.front() == '"' || valor.front() == '\'') && valor.back() == valor.front())
        valor = valor.substr(1, valor.size() - 2);
    return valor;
}

fs::path amb_home(const std::string& path, const LlocsUsuari& llocs) {
    if (path.rfind("~/", 0) == 0) return llocs.home / path.substr(2);
    return path;
}

// Where the launchers keep their games' files: the config folder of older versions, the data
// folder of newer ones, and both under the Flatpak's own folder.
std::vector<fs::path> carpetes_lutris(const LlocsUsuari& llocs) {
    const fs::path flatpak = llocs.home / ".var/app/net.lutris.Lutris";
    return {llocs.config / "lutris/games", llocs.dades / "lutris/games", flatpak / "config/lutris/games",
            flatpak / "data/lutris/games"};
}

std::vector<fs::path> carpetes_heroic(const LlocsUsuari& llocs) {
    return {llocs.config / "heroic", llocs.home / ".var/app/com.heroicgameslauncher.hgl/config/heroic"};
}

// A game's file names its prefix under `game:`; its name is the file's top-level `name:` when it
// has one, else the file's own name without the number the launcher adds ("my-game-1700000000").
void lutris(const LlocsUsuari& llocs, Recull& recull) {
    std::vector<fs::path> yml;
    for (const fs::path& carpeta : carpetes_lutris(llocs)) {
        auto aqui = fitxers(carpeta, [](const std::string& nom) {
            return nom.size() > 4 && nom.substr(nom.size() - 4) == ".yml";
        });
        yml.insert(yml.end(), aqui.begin(), aqui.end());
    }
    for (const fs::path& fitxer : yml) {
        auto text = llegir(fitxer);
        if (!text) continue;
        std::string seccio;
        std::string nom;
        std::string prefix;
        std::size_t inici = 0;
        while (inici < text->size()) {
            std::size_t fi = text->find('\n', inici);
            if (fi == std::string::npos) fi = text->size();
            const std::string linia = text->substr(inici, fi - inici);
            inici = fi + 1;
            const std::size_t dos_punts = linia.find(':');
            if (linia.empty() || linia[0] == '#' || dos_punts == std::string::npos) continue;
            const std::size_t sagnat = linia.find_first_not_of(' ');
            const std::string clau = linia.substr(sagnat, dos_punts - sagnat);
            std::string valor = linia.substr(dos_punts + 1);
            valor.erase(0, std::min(valor.find_first_not_of(' '), valor.size()));
            if (sagnat == 0) {
                seccio = clau;
                if (clau == "name") nom = sense_cometes(valor);
            } else if (seccio == "game" && clau == "prefix") {
                prefix = sense_cometes(valor);
            }
        }
        if (prefix.empty()) continue;
        if (nom.empty()) {
            nom = fitxer.stem().string();
            const std::size_t guio = nom.rfind('-');
            if (guio != std::string::npos && guio + 1 < nom.size() &&
                std::all_of(nom.begin() + static_cast<std::ptrdiff_t>(guio) + 1, nom.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
                nom.resize(guio);
            std::replace(nom.begin(), nom.end(), '-', ' ');
        }
        carpetes_prefix(amb_home(prefix, llocs), FontDescoberta::Lutris, nom, recull);
    }
}

// ---- Heroic --------------------------------------------------------------------------------

std::optional<nlohmann::json> llegir_json(const fs::path& path) {
    auto text = llegir(path);
    if (!text) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

// app_name -> title, from the stores' library caches: each is an object whose arrays ("library",
// "games") list the games with their "app_name" and "title".
std::map<std::string, std::string> jocs_heroic(const LlocsUsuari& llocs) {
    std::map<std::string, std::string> out;
    std::vector<fs::path> caches;
    for (const fs::path& heroic : carpetes_heroic(llocs)) {
        auto aqui = fitxers(heroic / "store_cache", [](const std::string& nom) {
            return nom.find("library") != std::string::npos && nom.size() > 5 &&
                   nom.substr(nom.size() - 5) == ".json";
        });
        caches.insert(caches.end(), aqui.begin(), aqui.end());
        caches.push_back(heroic / "gog_store/library.json");
    }
    for (const fs::path& cache : caches) {
        auto doc = llegir_json(cache);
        if (!doc || !doc->is_object()) continue;
        for (const auto& [clau, llista] : doc->items()) {
            if (!llista.is_array()) continue;
            for (const nlohmann::json& joc : llista) {
                if (!joc.is_object()) continue;
                auto app = joc.find("app_name");
                auto titol = joc.find("title");
                if (app != joc.end() && titol != joc.end() && app->is_string() && titol->is_string())
                    out.emplace(app->get<std::string>(), titol->get<std::string>());
            }
        }
    }
    return out;
}

// Each game's settings file holds an object under the game's app_name with its "winePrefix".
void heroic(const LlocsUsuari& llocs, const std::map<std::string, std::string>& noms, Recull& recull) {
    std::vector<fs::path> configs;
    for (const fs::path& heroic : carpetes_heroic(llocs)) {
        auto aqui = fitxers(heroic / "GamesConfig", [](const std::string& nom) {
            return nom.size() > 5 && nom.substr(nom.size() - 5) == ".json";
        });
        configs.insert(configs.end(), aqui.begin(), aqui.end());
    }
    for (const fs::path& fitxer : configs) {
        auto doc = llegir_json(fitxer);
        if (!doc || !doc->is_object()) continue;
        for (const auto& [app, joc] : doc->items()) {
            if (!joc.is_object()) continue;
            auto prefix = joc.find("winePrefix");
            if (prefix == joc.end() || !prefix->is_string() || prefix->get<std::string>().empty()) continue;
            const auto nom = noms.find(app);
            carpetes_prefix(amb_home(prefix->get<std::string>(), llocs), FontDescoberta::Heroic,
                            nom != noms.end() ? nom->second : app, recull);
        }
    }
}

// ---- Emulators -----------------------------------------------------------------------------

enum class Base { Config, Dades, Home };

struct Emulador {
    const char* joc;
    Base base;
    const char* path;
};

// Where each emulator keeps its saves, installed from the distribution and from Flatpak (whose
// applications keep their config and data under ~/.var/app/<id>/).
constexpr Emulador EMULADORS[] = {
    {"RetroArch (saves)", Base::Config, "retroarch/saves"},
    {"RetroArch (states)", Base::Config, "retroarch/states"},
    {"RetroArch (saves)", Base::Home, ".var/app/org.libretro.RetroArch/config/retroarch/saves"},
    {"RetroArch (states)", Base::Home, ".var/app/org.libretro.RetroArch/config/retroarch/states"},
    {"Dolphin (GC)", Base::Dades, "dolphin-emu/GC"},
    {"Dolphin (Wii)", Base::Dades, "dolphin-emu/Wii"},
    {"Dolphin (GC)", Base::Home, ".var/app/org.DolphinEmu.dolphin-emu/data/dolphin-emu/GC"},
    {"Dolphin (Wii)", Base::Home, ".var/app/org.DolphinEmu.dolphin-emu/data/dolphin-emu/Wii"},
    {"PCSX2", Base::Config, "PCSX2/memcards"},
    {"PCSX2", Base::Home, ".var/app/net.pcsx2.PCSX2/config/PCSX2/memcards"},
    {"PPSSPP", Base::Config, "ppsspp/PSP/SAVEDATA"},
    {"PPSSPP", Base::Home, ".var/app/org.ppsspp.PPSSPP/config/ppsspp/PSP/SAVEDATA"},
    {"DuckStation", Base::Dades, "duckstation/memcards"},
    {"DuckStation", Base::Home, ".var/app/org.duckstation.DuckStation/data/duckstation/memcards"},
};

void emuladors(const LlocsUsuari& llocs, Recull& recull) {
    for (const Emulador& e : EMULADORS) {
        const fs::path& base = e.base == Base::Config  ? llocs.config
                               : e.base == Base::Dades ? llocs.dades
                                                       : llocs.home;
        const fs::path carpeta = base / e.path;
        // A memory card is written once and kept for years: no recent-files window here.
        if (existeix_carpeta(carpeta)) recull.afegir(FontDescoberta::Emulador, e.joc, carpeta, false);
    }
}

// ---- Native games --------------------------------------------------------------------------

// A folder of the user's config or data named like a game of a library: a native game's own
// folder. Any other folder there is some program's, and is not listed.
void natius(const LlocsUsuari& llocs, const std::vector<std::string>& noms, Recull& recull) {
    std::map<std::string, std::string> per_nom;
    for (const std::string& nom : noms) {
        const std::string clau = normalitzat(nom);
        if (!clau.empty()) per_nom.emplace(clau, nom);
    }
    if (per_nom.empty()) return;
    for (const fs::path& base : {llocs.dades, llocs.config}) {
        for (const fs::path& carpeta : subcarpetes(base)) {
            const auto joc = per_nom.find(normalitzat(carpeta.filename().string()));
            if (joc != per_nom.end()) recull.afegir(FontDescoberta::Natiu, joc->second, carpeta, false);
        }
    }
}

}  // namespace

std::string_view nom_font(FontDescoberta font) {
    switch (font) {
        case FontDescoberta::Steam:
            return "steam";
        case FontDescoberta::Lutris:
            return "lutris";
        case FontDescoberta::Heroic:
            return "heroic";
        case FontDescoberta::Emulador:
            return "emulator";
        case FontDescoberta::Natiu:
            return "native";
    }
    return "";
}

std::string_view text_font(FontDescoberta font) {
    switch (font) {
        case FontDescoberta::Steam:
            return "Steam (Proton)";
        case FontDescoberta::Lutris:
            return "Lutris";
        case FontDescoberta::Heroic:
            return "Heroic";
        case FontDescoberta::Emulador:
            return tr("Emulador");
        case FontDescoberta::Natiu:
            return tr("Joc natiu");
    }
    return "";
}

Result<LlocsUsuari> LlocsUsuari::daquest_usuari() {
    LlocsUsuari llocs;
    RK_TRY_ASSIGN(std::string home, user_home_folder());
    llocs.home = home;
    RK_TRY_ASSIGN(llocs.config, user_base_folder("XDG_CONFIG_HOME", ".config"));
    RK_TRY_ASSIGN(llocs.dades, user_base_folder("XDG_DATA_HOME", ".local/share"));
    return llocs;
}

std::vector<CarpetaDescoberta> descobrir_carpetes(const LlocsUsuari& llocs,
                                                  const std::vector<VideojocConfig>& habilitats,
                                                  std::int64_t ara_s) {
    Recull recull(ara_s);
    const std::vector<fs::path> biblioteques = biblioteques_steam(arrels_steam(llocs));
    const std::map<std::string, std::string> noms_steam = jocs_steam(biblioteques);
    const std::map<std::string, std::string> noms_heroic = jocs_heroic(llocs);
    steam(biblioteques, noms_steam, recull);
    lutris(llocs, recull);
    heroic(llocs, noms_heroic, recull);
    emuladors(llocs, recull);
    std::vector<std::string> noms;
    for (const auto& [id, nom] : noms_steam) noms.push_back(nom);
    for (const auto& [id, nom] : noms_heroic) noms.push_back(nom);
    natius(llocs, noms, recull);

    std::vector<CarpetaDescoberta> carpetes = std::move(recull).take();
    std::map<std::string, std::string> per_carpeta;
    for (const VideojocConfig& joc : habilitats) per_carpeta.emplace(clau_canonica(joc.path), joc.nom);
    for (CarpetaDescoberta& carpeta : carpetes) {
        const auto joc = per_carpeta.find(clau_canonica(carpeta.carpeta));
        if (joc != per_carpeta.end()) carpeta.habilitat_com = joc->second;
    }
    std::stable_sort(carpetes.begin(), carpetes.end(),
                     [](const CarpetaDescoberta& a, const CarpetaDescoberta& b) {
                         return std::tie(a.font, a.joc, a.carpeta) < std::tie(b.font, b.joc, b.carpeta);
                     });
    return carpetes;
}

Result<std::vector<CarpetaDescoberta>> descobrir_carpetes(const std::vector<VideojocConfig>& habilitats) {
    RK_TRY_ASSIGN(LlocsUsuari llocs, LlocsUsuari::daquest_usuari());
    const auto ara = std::chrono::system_clock::now().time_since_epoch();
    return descobrir_carpetes(llocs, habilitats,
                              std::chrono::duration_cast<std::chrono::seconds>(ara).count());
}

}  // namespace rovak
