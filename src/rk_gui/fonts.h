#pragma once

#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "base/result.h"

namespace rovak::gui {

// The toolkit is built with 16-bit characters, so a symbol above U+FFFF (the
// emoji of the buttons and card titles) cannot be asked for by its own code
// point. Each one is rasterised from Symbola into the atlas under a stand-in
// code point of the private use area, and texts are translated before drawing.

// The faces the screens use. Every one carries the same glyphs.
enum class FontRole { Regular, Strong, Button, Heading, Monospace };

inline constexpr float REGULAR_FONT_SIZE = 15.0f;
inline constexpr float BUTTON_FONT_SIZE = 14.0f;
inline constexpr float HEADING_FONT_SIZE = 20.0f;
inline constexpr float MONOSPACE_FONT_SIZE = 14.0f;

// Every fixed text the window draws. The atlas is built from it, so a text
// that is missing here may show a placeholder box: add new texts to it.
std::span<const std::string_view> program_texts();

// The zero-terminated pairs of code points loaded from the fonts: Latin-1 and
// Latin Extended-A for names and paths, general punctuation, and every
// character of program_texts() (stand-ins for the ones above U+FFFF).
const ImWchar* glyph_ranges();

// The symbols above U+FFFF that the atlas carries, each with its stand-in.
struct WideGlyph {
    char32_t code_point;
    ImWchar stand_in;
};
std::span<const WideGlyph> wide_glyphs();

// `utf8` as the atlas can draw it: symbols above U+FFFF become their stand-ins
// (unknown ones the replacement character), emoji variation selectors and
// zero-width joiners are dropped. For texts that change from frame to frame.
std::string atlas_text(std::string_view utf8);

// The same for fixed texts, translated once and kept: the pointer stays valid
// for the life of the program. Returns `utf8` itself when nothing changes.
const char* atlas_literal(const char* utf8);

// Fills `atlas` with the program's faces (DejaVu merged with Symbola, found
// through fontconfig) and builds it, wide symbols included. Call before the
// renderer uploads the atlas. On failure the atlas keeps the toolkit's default
// font and rk_font() answers nullptr.
Result<void> load_fonts(ImFontAtlas& atlas);

// The face loaded for `role` by the last successful load_fonts, or nullptr.
ImFont* rk_font(FontRole role);

// Forgets the faces of load_fonts, before their atlas goes away.
void forget_fonts();

}  // namespace rovak::gui
