/*
 * Checks that the ImGui font atlas can draw the program's texts, and that symbols too wide for it
 * are swapped for ones it can hold. The fixture loads the fonts into an atlas of its own; the
 * glyph tests then look up what code_points yields, which is the text after atlas_text has
 * translated it. The remaining tests need no atlas: they check the translation, the reuse of
 * translated literals and the character ranges directly.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include <imgui.h>

#include "base/utf8.h"
#include "rk_gui/fonts.h"

namespace rovak::gui {
namespace {

// Kept by hand: a role added to FontRole is checked only once it is listed here too.
constexpr FontRole ALL_ROLES[] = {FontRole::Regular, FontRole::Strong, FontRole::Button, FontRole::Heading,
                                  FontRole::Monospace};

// Code points of the text as the atlas sees it after translation.
std::u32string code_points(std::string_view utf8) {
    const std::string shown = atlas_text(utf8);
    std::u32string out;
    // The loop has no step of its own; decode_utf8 moves pos past what it read.
    std::size_t pos = 0;
    while (pos < shown.size()) out += decode_utf8(shown, pos).value_or(0xFFFD);
    return out;
}

class FontAtlasTest : public testing::Test {
protected:
    void SetUp() override {
        auto loaded = load_fonts(atlas);
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    }
    // Runs before the atlas member is destroyed, so the fonts are forgotten while they still
    // exist.
    void TearDown() override { forget_fonts(); }
    ImFontAtlas atlas;
};

TEST_F(FontAtlasTest, EveryFaceHasEveryGlyphOfEveryProgramText) {
    for (const FontRole role : ALL_ROLES) {
        ImFont* font = rk_font(role);
        ASSERT_NE(font, nullptr);
        for (const std::string_view text : program_texts()) {
            for (const char32_t c : code_points(text)) {
                // A 16-bit ImWchar would cut a larger value short in the cast below: U+1F3AE would
                // be looked up as U+F3AE.
                ASSERT_LE(c, 0xFFFFu) << text;
                EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                    << "U+" << std::hex << static_cast<unsigned>(c) << " of \"" << text << "\" in face "
                    << static_cast<int>(role);
            }
        }
    }
}

TEST_F(FontAtlasTest, WideSymbolsAreDrawnInkAndSitOnTheLine) {
    // Also keeps the loop below from passing over an empty list.
    ASSERT_EQ(wide_glyphs().size(), 6u);  // 🎮 🔄 🛠 🗑 🕘 📂
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    for (const FontRole role : ALL_ROLES) {
        ImFont* font = rk_font(role);
        const ImFontGlyph* letter = font->FindGlyphNoFallback('M');
        ASSERT_NE(letter, nullptr);
        for (const WideGlyph& wide : wide_glyphs()) {
            const ImFontGlyph* glyph = font->FindGlyphNoFallback(wide.stand_in);
            ASSERT_NE(glyph, nullptr);
            EXPECT_GT(glyph->AdvanceX, 0.0f);
            // The symbol overlaps the letters' band rather than floating above the line.
            EXPECT_LT(glyph->Y0, letter->Y1);
            EXPECT_GT(glyph->Y1, letter->Y0);
            EXPECT_LE(glyph->Y1, font->FontSize + 2.0f);
            // Its box carries ink: at least the equivalent of a few fully covered pixels.
            const int x0 = static_cast<int>(glyph->U0 * static_cast<float>(width));
            // Texture coordinates are fractions of the atlas: 0.25 in one 512 pixels wide is
            // column 128.
            const int x1 = static_cast<int>(glyph->U1 * static_cast<float>(width));
            const int y0 = static_cast<int>(glyph->V0 * static_cast<float>(height));
            const int y1 = static_cast<int>(glyph->V1 * static_cast<float>(height));
            int ink = 0;
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) ink += pixels[y * width + x];
            }
            // A covered pixel counts 255, so a sum of 2805 gives 11 and passes, while 2804 rounds
            // down to 10 and fails.
            ink /= 255;
            EXPECT_GT(ink, 10) << "U+" << std::hex << static_cast<unsigned>(wide.code_point);
        }
    }
}

TEST(AtlasText, ReplacesWideSymbolsAndDropsSelectors) {
    EXPECT_EQ(atlas_text("Sincronitzar tots"), "Sincronitzar tots");
    const std::u32string sync = code_points("🔄 Sincronitzar tots");
    ASSERT_FALSE(sync.empty());
    EXPECT_GE(sync[0], 0xE000u);
    EXPECT_LE(sync[0], 0xF8FFu);
    EXPECT_EQ(sync.substr(1), U" Sincronitzar tots");
    // The four symbols get four different stand-ins.
    const std::u32string four = code_points("🎮🔄🗑🛠");
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(std::set<char32_t>(four.begin(), four.end()).size(), 4u);
    // A trailing emoji presentation selector and joiner are not drawn.
    EXPECT_EQ(code_points("🗑\xEF\xB8\x8F"), code_points("🗑"));
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(code_points("a\xE2\x80\x8D"
                          "b"),
              U"ab");
    // Symbols the atlas does not carry, and broken bytes, show the replacement mark.
    EXPECT_EQ(code_points("x😀"), U"x\uFFFD");
    // Two bytes of an unfinished four-byte sequence give one mark each, not one for the pair.
    EXPECT_EQ(code_points("x\xF0\x9F"), U"x\uFFFD\uFFFD");
    // BMP symbols pass unchanged.
    EXPECT_EQ(atlas_text("⚙ Editar ✔ ❌ ☁ ·"), "⚙ Editar ✔ ❌ ☁ ·");
}

TEST(AtlasText, LiteralsAreTranslatedOnceAndKept) {
    const char* plain = "Desar";
    // Compares pointers: a text with nothing to translate comes back as the caller's own.
    EXPECT_EQ(atlas_literal(plain), plain);
    const char* first = atlas_literal("🎮 Afegir Joc");
    const char* again = atlas_literal("🎮 Afegir Joc");
    EXPECT_EQ(first, again);
    EXPECT_EQ(std::string(first), atlas_text("🎮 Afegir Joc"));
}

TEST(GlyphRanges, CoverLatinAndEveryProgramSymbol) {
    const ImWchar* ranges = glyph_ranges();
    auto covered = [&](char32_t c) {
        // The ranges are pairs of first and last character, both included, and a zero ends the
        // list.
        for (const ImWchar* r = ranges; r[0] != 0; r += 2) {
            if (c >= r[0] && c <= r[1]) return true;
        }
        return false;
    };
    // Wrapped in a string so that the loop leaves out the literal's closing zero, which no range
    // covers.
    for (const char32_t c : std::u32string(U"aZ·àéíòóúçÇ€…✔❌⚙☁⬇⬆⚠\uFFFD")) {
        EXPECT_TRUE(covered(c)) << std::hex << static_cast<unsigned>(c);
    }
    // Stand-ins come from the wide symbols' own pixels, not from the fonts' files.
    for (const WideGlyph& wide : wide_glyphs()) EXPECT_FALSE(covered(wide.stand_in));
}

}  // namespace
}  // namespace rovak::gui
