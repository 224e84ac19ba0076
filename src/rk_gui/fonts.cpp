#include "rk_gui/fonts.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <stb_truetype.h>

#include "base/utf8.h"

namespace rovak::gui {

namespace {

constexpr std::string_view PROGRAM_TEXTS[] = {
    // Window and menu bar.
    "Rovak: Sincronitzacio de partides guardades",
    "Fitxer",
    "Afegir joc",
    "Tancar i sortir",
    "Edita",
    "Preferències",
    // Dashboard.
    "Aquí apareixerà el resultat de cada sincronització i de cada acció.",
    "Sincronització del ",
    "Darrera sincronització: ",
    // A game's row: its last run and what waits.
    "Sincronitzat ",
    "ara mateix",
    "fa ",
    " min",
    " h",
    " dia",
    " dies",
    "res pendent",
    " canvi ",
    " canvis ",
    "aquí",
    "al servidor",
    " conflicte",
    " conflictes",
    " · ",
    "/s, 0:00 restants",
    "tots els bytes han arribat; s'està desant…",
    "512 B 1.5 KiB MiB GiB",
    "🎮 Videojocs a sincronitzar",
    "+ Afegir joc",
    "🔄 Sincronitzar tots",
    "🗑",
    "🛠",
    "🔄",
    "Estat servidor:",
    "✔ Conectat",
    "❌ Desconectat",
    "⚙ Editar",
    // The dashboard's conflict card.
    "⚠ Conflictes",
    "Aquesta màquina (la partida)",
    "L'altra màquina (la còpia de seguretat)",
    "L'altra màquina (la partida)",
    "Aquesta màquina (la còpia de seguretat)",
    "La partida",
    "La còpia de seguretat",
    ": modificada ",
    " · la més recent",
    ": no hi és",
    " còpies més antigues)",
    "Mantenir aquesta màquina",
    "Mantenir l'altra màquina",
    "Mantenir la partida",
    "Mantenir la còpia",
    "Mantenir tots dos",
    "Resolent el conflicte de ",
    " resolt: la propera sincronització ho portarà al servidor.",
    "\" no té cap conflicte obert a ",
    // Add-game screen.
    "Fer servir aquí",
    "Aquí apareixen els jocs que el servidor guarda, també els d'altres ordinadors.",
    "Tria la carpeta on ",
    " desa les partides en aquest ordinador i prem \"Afegir\": la primera sincronització hi portarà les del "
    "servidor.",
    "🎮 Afegir Joc",
    "🎮 Editar Joc",
    "📂",
    "⚠ La configuració no es pot llegir",
    "Tornar a llegir",
    "Sense configuració",
    "Acabar en segon pla",
    "No tancar",
    "☁ Disponibles al núvol",
    "📂 Trobades en aquest ordinador",
    "Buscant carpetes de partides…",
    "Triar",
    "· Steam (Proton) Lutris Heroic Emulador Joc natiu",
    " fitxer · ",
    " fitxers · ",
    " · darrer canvi ",
    "Aquí apareixen les carpetes de partides que es troben en aquest ordinador (Steam i Proton, Lutris, "
    "Heroic, emuladors i jocs natius) i que encara no estan habilitades.",
    "Directori de partides guardades:",
    "Seleccionar carpeta",
    "Nom:",
    "Inclou les subcarpetes:",
    "Sincronitza també els fitxers de les subcarpetes (per exemple, una per perfil); cada partida es diu "
    "pel seu camí dins la carpeta",
    " Ara també sincronitza els fitxers de les subcarpetes.",
    " Ara només sincronitza els fitxers que són directament a la carpeta; les partides de les subcarpetes es "
    "queden al servidor tal com són.",
    "La carpeta ",
    " té fitxers dins de subcarpetes (",
    "): no se sincronitzaran, només els fitxers que són directament a la carpeta. Per incloure-hi les "
    "subcarpetes: rovak -a \"",
    "El videojoc ",
    " té fitxers dins de subcarpetes que no es sincronitzen (",
    "): només se sincronitzen els fitxers que són directament a la carpeta ",
    ". Per incloure-hi les subcarpetes: rovak -a \"",
    "\" --recursive",
    "Afegir",
    "Cancel·lar",
    "Eliminar tota la informacio del joc guardada al nuvol?",
    "(Atenció, aquesta opció no es pot desfer!)",
    "Eliminar",
    // Settings screen.
    "⚙ Configuració",
    "⚙ Servidor",
    "En tancar la finestra:",
    "Executar en segon pla",
    "Tancar la aplicació",
    "Sincronitzar al tancar la aplicació:",
    "Sincronitzar periòdicament cada X minuts:",
    "    (clica per editar)",
    "(deixar a 0 per desactivar la sincornització periòdica)",
    "URL:",
    "Usuari:",
    "Contrasenya:",
    "Desar",
    "Versions de cada partida a l'historial:",
    "Mida màxima de l'historial per joc (MiB):",
    // History screen.
    "🕘",
    "🕘 Historial: ",
    "← Tornar",
    "Restaurar",
    "No hi ha cap versió anterior desada.",
    " B  ",
    "local",
    "servidor",
    // Activity texts: the actions' outcomes and the synchronisation reports.
    "' afegit correctament",
    "' eliminat correctament",
    "' eliminat correctament del nuvol",
    "\" no existeix.",
    "\" no era un joc habilitat.",
    "La ruta {} no és correcte!",
    "    ✔ Partida OK: ",
    "    ⬇ Descarregar (remot modificat): ",
    "    ⬆ Pujar partida local (local modificat): ",
    "    ⚠ Conflicte: ",
    "    ❌ Eliminar local: ",
    "    ⬆ Pujar partida local: ",
    "    ❌ Eliminar remot: ",
    "    ⬇ Descarregar partida remota: ",
    "    ❌ Sense còpia a l'historial, no s'ha tocat: ",
    "' restaurada correctament",
    "No s'ha pogut consultar l'historial del servidor: ",
    "* ",
    "…",
    "·",
    // The toolkit's own marks: the fallback box, the ellipsis of clipped
    // labels, and the password mask.
    "\xEF\xBF\xBD",
    "...",
    "*",
    // Every printable ASCII character, for names, paths and URLs.
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~",
    "àáèéíïòóúüçÀÁÈÉÍÏÒÓÚÜÇ",
};

// Always loaded: Latin-1, Latin Extended-A, general punctuation and currency
// signs cover the names and paths a user types.
constexpr std::array<std::pair<ImWchar, ImWchar>, 4> BASE_RANGES{{
    {0x0020, 0x00FF},
    {0x0100, 0x017F},
    {0x2000, 0x206F},
    {0x20A0, 0x20CF},
}};

constexpr ImWchar FIRST_STAND_IN = 0xE000;
constexpr ImWchar REPLACEMENT = 0xFFFD;

bool is_dropped(char32_t c) {
    return c == 0xFE0F || c == 0xFE0E || c == 0x200D;
}

// Numbers the symbols above U+FFFF in order of first appearance. The loop has no step of its own:
// it relies on decode_utf8 moving pos forward on every call, a failed one included.
const std::vector<WideGlyph>& wide_glyph_table() {
    static const std::vector<WideGlyph> table = [] {
        std::vector<WideGlyph> result;
        for (const auto text : PROGRAM_TEXTS) {
            std::size_t pos = 0;
            while (pos < text.size()) {
                const auto c = decode_utf8(text, pos);
                if (!c || *c <= 0xFFFF) continue;
                const bool known = std::any_of(result.begin(), result.end(),
                                               [&](const WideGlyph& g) { return g.code_point == *c; });
                if (!known) {
                    // The table's size before the insertion is the next free number: 🎮 comes first
                    // and gets U+E000, 🔄 comes next and gets U+E001.
                    result.push_back(WideGlyph{
                        *c, static_cast<ImWchar>(FIRST_STAND_IN + static_cast<ImWchar>(result.size()))});
                }
            }
        }
        return result;
    }();
    return table;
}

// Both ends count as inside. The ellipsis U+2026 falls within 0x2000 to 0x206F, while the check
// mark U+2714 falls in no range and has to be listed by glyph_ranges.
bool in_base_ranges(char32_t c) {
    return std::any_of(BASE_RANGES.begin(), BASE_RANGES.end(),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// Looks at raw bytes without decoding, since most callers' texts need no change and this runs
// before any copy is made. The mask 0xFE ignores the last bit, so 8E and 8F, the two variation
// selectors, both match.
bool needs_translation(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        // In UTF-8 a lead byte from F0 up opens a four-byte sequence, which is what code points
        // above U+FFFF take: 🎮 is F0 9F 8E AE.
        if (byte >= 0xF0) return true;
        // U+FE0E/U+FE0F (EF B8 8E/8F) and U+200D (E2 80 8D).
        if (byte == 0xEF && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xB8 &&
            (static_cast<unsigned char>(utf8[i + 2]) & 0xFE) == 0x8E) {
            return true;
        }
        if (byte == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
            static_cast<unsigned char>(utf8[i + 2]) == 0x8D) {
            return true;
        }
    }
    return false;
}

// Indexed by the value of FontRole, so a new role needs a larger array here, in load_fonts and in
// build_atlas. The atlas owns the fonts; these are plain pointers that dangle once it is cleared.
std::array<ImFont*, 5>& loaded_fonts() {
    static std::array<ImFont*, 5> fonts{};
    return fonts;
}

// The file of an installed face, found through fontconfig. Fontconfig always
// answers with some face; one of another family does not count.
Result<std::string> find_font_file(FcConfig* config, const char* family, const char* style) {
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddString(pattern.get(), FC_STYLE, reinterpret_cast<const FcChar8*>(style));
    // Fontconfig expects both substitutions, the configuration's rules and then the defaults,
    // before a pattern is matched.
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> match(FcFontMatch(config, pattern.get(), &result),
                                                                  FcPatternDestroy);
    FcChar8* found_family = nullptr;
    FcChar8* file = nullptr;
    // Only the family is compared, exactly and by its first name. The style is a wish: a family
    // installed without it still answers with its closest face.
    if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &found_family) != FcResultMatch ||
        FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch ||
        std::string_view(reinterpret_cast<const char*>(found_family)) != family) {
        return make_error(std::string("No es troba la font ") + family + " " + style + ".");
    }
    // The string belongs to the match, which is destroyed on return, so the path is copied out.
    return std::string(reinterpret_cast<const char*>(file));
}

Result<std::vector<unsigned char>> read_font(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error("No es pot llegir la font " + path + ".");
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct FaceFiles {
    std::string regular;
    std::string bold;
    std::string mono;
    std::string symbols;
};

// All four faces are required: the first one that is not found ends the search with its error.
Result<FaceFiles> find_faces() {
    // A configuration of our own, dropped afterwards, rather than fontconfig's
    // process-wide one, which it never frees.
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(), FcConfigDestroy);
    if (!config) return make_error("No es pot iniciar fontconfig.");
    RK_TRY_ASSIGN(std::string regular, find_font_file(config.get(), "DejaVu Sans", "Book"));
    RK_TRY_ASSIGN(std::string bold, find_font_file(config.get(), "DejaVu Sans", "Bold"));
    RK_TRY_ASSIGN(std::string mono, find_font_file(config.get(), "DejaVu Sans Mono", "Book"));
    RK_TRY_ASSIGN(std::string symbols, find_font_file(config.get(), "Symbola", "Regular"));
    return FaceFiles{regular, bold, mono, symbols};
}

// A wide symbol waiting for its pixels once the atlas has placed it.
struct PendingGlyph {
    // An index and not a pointer, because the atlas's list of rectangles may move in memory as
    // more are added.
    int rect_index;
    int glyph_index;
    float scale;
    ImFont* font;
    ImWchar stand_in;
};

// Adds one face at one size, merges the symbols into it and reserves a rectangle for each wide
// symbol. Nothing is drawn yet; the rectangles are queued in pending for build_atlas. The out
// pointer is set only on success.
Result<void> add_face(ImFontAtlas& atlas, const std::string& file, const std::string& symbols, float size,
                      const stbtt_fontinfo& symbol_info, std::vector<PendingGlyph>& pending, ImFont*& out) {
    ImFontConfig config;
    config.SizePixels = size;
    // The atlas keeps the pointer to the ranges and reads it when it is built, so it must outlive
    // this call; glyph_ranges returns static storage.
    ImFont* font = atlas.AddFontFromFileTTF(file.c_str(), size, &config, glyph_ranges());
    if (font == nullptr) return make_error("No es pot carregar la font " + file + ".");
    ImFontConfig merge;
    // Merging goes into the font added last, so this must directly follow the face. Characters the
    // face already has keep its drawing, and Symbola fills in the rest.
    merge.MergeMode = true;
    merge.SizePixels = size;
    if (atlas.AddFontFromFileTTF(symbols.c_str(), size, &merge, glyph_ranges()) == nullptr) {
        return make_error("No es pot carregar la font " + symbols + ".");
    }
    const float scale = stbtt_ScaleForPixelHeight(&symbol_info, size);
    for (const WideGlyph& wide : wide_glyphs()) {
        const int glyph = stbtt_FindGlyphIndex(&symbol_info, static_cast<int>(wide.code_point));
        // Glyph 0 is the font's own mark for a missing character, so one symbol it lacks fails the
        // whole load.
        if (glyph == 0) return make_error("La font " + symbols + " no té tots els símbols.");
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0, advance = 0, bearing = 0;
        // The box is in pixels with y growing downwards from the baseline: y0 = -11 and y1 = 2
        // give a rectangle 13 pixels high that starts 11 above the baseline.
        stbtt_GetGlyphBitmapBox(&symbol_info, glyph, scale, scale, &x0, &y0, &x1, &y1);
        stbtt_GetGlyphHMetrics(&symbol_info, glyph, &advance, &bearing);
        // The vertical offset is relative to the baseline here; it is moved
        // under the line's top once the build has fixed the face's ascent.
        const int rect = atlas.AddCustomRectFontGlyph(font, wide.stand_in, x1 - x0, y1 - y0,
                                                      static_cast<float>(advance) * scale,
                                                      ImVec2(static_cast<float>(x0), static_cast<float>(y0)));
        pending.push_back(PendingGlyph{rect, glyph, scale, font, wide.stand_in});
    }
    out = font;
    return {};
}

// Works in three steps that cannot change places: add every face, build the atlas, then draw the
// wide symbols where the build put them.
Result<void> build_atlas(ImFontAtlas& atlas, std::array<ImFont*, 5>& fonts) {
    RK_TRY_ASSIGN(FaceFiles faces, find_faces());
    RK_TRY_ASSIGN(std::vector<unsigned char> symbol_data, read_font(faces.symbols));
    // symbol_info points into symbol_data instead of copying it, so the buffer has to live until
    // the last symbol is drawn below.
    stbtt_fontinfo symbol_info{};
    if (!stbtt_InitFont(&symbol_info, symbol_data.data(),
                        stbtt_GetFontOffsetForIndex(symbol_data.data(), 0))) {
        return make_error("No es pot llegir la font " + faces.symbols + ".");
    }

    struct Face {
        FontRole role;
        const std::string& file;
        float size;
    };
    // Each font is stored by its role, so the order of these rows does not matter. Three roles
    // share the bold file and differ in size or use.
    const std::array<Face, 5> plan{{
        {FontRole::Regular, faces.regular, REGULAR_FONT_SIZE},
        {FontRole::Strong, faces.bold, REGULAR_FONT_SIZE},
        {FontRole::Button, faces.bold, BUTTON_FONT_SIZE},
        {FontRole::Heading, faces.bold, HEADING_FONT_SIZE},
        {FontRole::Monospace, faces.mono, MONOSPACE_FONT_SIZE},
    }};
    std::vector<PendingGlyph> pending;
    for (const Face& face : plan) {
        RK_TRY_VOID(add_face(atlas, face.file, faces.symbols, face.size, symbol_info, pending,
                             fonts[static_cast<std::size_t>(face.role)]));
    }
    if (!atlas.Build()) return make_error("No es pot construir l'atles de fonts.");

    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // This is the atlas's own buffer, one byte per pixel, so what is written below is what the
    // renderer later uploads.
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    for (const PendingGlyph& glyph : pending) {
        const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(glyph.rect_index);
        if (!rect->IsPacked()) return make_error("No hi ha lloc a l'atles per als símbols.");
        unsigned char* origin = pixels + rect->Y * width + rect->X;
        // The atlas width is passed as the stride, so each row of the symbol lands one atlas row
        // below the last and its neighbours stay untouched.
        stbtt_MakeGlyphBitmap(&symbol_info, origin, rect->Width, rect->Height, width, glyph.scale,
                              glyph.scale, glyph.glyph_index);
        // Symbola's emoji are drawn with hairlines that cover half a pixel at
        // these sizes; lifting partial coverage keeps them from looking faded.
        for (int y = 0; y < rect->Height; ++y) {
            for (int x = 0; x < rect->Width; ++x) {
                unsigned char& alpha = origin[y * width + x];
                // The square root raises the middle values and keeps the ends: 0 stays 0, 64
                // becomes 128 and 255 stays 255.
                alpha = static_cast<unsigned char>(std::sqrt(alpha / 255.0f) * 255.0f + 0.5f);
            }
        }
        // Rounded to a whole pixel so that the symbol is not blurred. With an ascent of 14, a top
        // edge at -11 moves to 3 below the line's top.
        const float top = static_cast<float>(static_cast<int>(glyph.font->Ascent + 0.5f));
        for (ImFontGlyph& placed : glyph.font->Glyphs) {
            if (placed.Codepoint != glyph.stand_in) continue;
            placed.Y0 += top;
            placed.Y1 += top;
        }
    }
    return {};
}

}  // namespace

std::span<const std::string_view> program_texts() {
    return PROGRAM_TEXTS;
}

const ImWchar* glyph_ranges() {
    static const std::vector<ImWchar> ranges = [] {
        std::set<ImWchar> extra;
        for (const auto text : PROGRAM_TEXTS) {
            std::size_t pos = 0;
            while (pos < text.size()) {
                const auto c = decode_utf8(text, pos);
                if (!c || *c > 0xFFFF || is_dropped(*c) || in_base_ranges(*c)) continue;
                extra.insert(static_cast<ImWchar>(*c));
            }
        }
        extra.insert(REPLACEMENT);
        std::vector<ImWchar> result;
        for (const auto& [first, last] : BASE_RANGES) {
            result.push_back(first);
            result.push_back(last);
        }
        // A lone character becomes a range that starts and ends on itself, such as 0x2714, 0x2714.
        // The set has already removed repeats.
        for (const ImWchar c : extra) {
            result.push_back(c);
            result.push_back(c);
        }
        result.push_back(0);
        return result;
    }();
    return ranges.data();
}

std::span<const WideGlyph> wide_glyphs() {
    return wide_glyph_table();
}

std::string atlas_text(std::string_view utf8) {
    if (!needs_translation(utf8)) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const std::size_t start = pos;
        const auto c = decode_utf8(utf8, pos);
        if (!c) {
            append_utf8(REPLACEMENT, out);
        } else if (is_dropped(*c)) {
            continue;
        } else if (*c > 0xFFFF) {
            const auto& table = wide_glyph_table();
            const auto found = std::find_if(table.begin(), table.end(),
                                            [&](const WideGlyph& g) { return g.code_point == *c; });
            append_utf8(found == table.end() ? REPLACEMENT : found->stand_in, out);
        } else {
            // Ordinary characters are copied as the bytes they came in, from start to where the
            // decoder stopped.
            out.append(utf8.substr(start, pos - start));
        }
    }
    return out;
}

const char* atlas_literal(const char* utf8) {
    if (!needs_translation(utf8)) return utf8;
    static std::mutex mutex;
    // Keyed by the text's content, so equal literals share an entry. Entries are never erased or
    // rewritten, and the map does not move them when it grows, which keeps the returned pointers
    // valid. Changing texts would make it grow without end.
    static std::unordered_map<std::string, std::string> translated;
    std::lock_guard lock(mutex);
    auto [entry, inserted] = translated.try_emplace(utf8);
    if (inserted) entry->second = atlas_text(utf8);
    return entry->second.c_str();
}

Result<void> load_fonts(ImFontAtlas& atlas) {
    auto& fonts = loaded_fonts();
    // The shared pointers go first, since clearing the atlas frees the fonts they point to.
    fonts.fill(nullptr);
    atlas.Clear();
    // Filled apart from the shared array, so a load that fails halfway never shows some roles with
    // a face and others without.
    std::array<ImFont*, 5> built{};
    auto result = build_atlas(atlas, built);
    if (!result) {
        // Drops the faces added before the failure, so the default font is the only one left.
        atlas.Clear();
        atlas.AddFontDefault();
        return result;
    }
    fonts = built;
    return {};
}

ImFont* rk_font(FontRole role) {
    return loaded_fonts()[static_cast<std::size_t>(role)];
}

// Frees nothing, as the fonts belong to the atlas; rk_font answers nullptr from here until the
// next successful load.
void forget_fonts() {
    loaded_fonts().fill(nullptr);
}

}  // namespace rovak::gui
