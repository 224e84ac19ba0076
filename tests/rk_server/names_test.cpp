#include <gtest/gtest.h>

#include "base/utf8.h"
#include "rk_server/names.h"

namespace rovak::server {
namespace {

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Joc%201", "Joc 1"},
        {"%C3%A0", "\xc3\xa0"},
        {"%c3%a0", "\xc3\xa0"},
        {"a+b", "a+b"},
        {"%2F", "/"},
        {"%00", std::string(1, '\0')},
        {"", ""},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"a%", std::nullopt},
        {"%G0", std::nullopt},
        {"%0G", std::nullopt},
    };
    for (const auto& [encoded, decoded] : cases) EXPECT_EQ(percent_decode(encoded), decoded) << encoded;
}

TEST(Names, PlainFileNamesOnly) {
    for (std::string good : {"a", "partida 1.sav", "...", ".amagat", "à", "日本", "😀", "a:b", "tab\there"})
        EXPECT_TRUE(is_valid_nom(good)) << good;
    EXPECT_TRUE(is_valid_nom(std::string(255, 'x')));
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("/"), std::string("a\0b", 3), std::string(256, 'x')})
        EXPECT_FALSE(is_valid_nom(bad)) << bad;
}

TEST(Names, StrictUtf8) {
    for (std::string good : {"", "ascii", "\xc3\xa0", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"})
        EXPECT_TRUE(utf8_valid(good)) << good;
    for (std::string bad : {"\xff", "\xc3", "\xc3\x28", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                            "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\x80"})
        EXPECT_FALSE(utf8_valid(bad)) << bad;
}

TEST(Names, AccountNamesAlsoRefuseColonsAndControls) {
    EXPECT_TRUE(is_valid_account_name("jugador"));
    EXPECT_TRUE(is_valid_account_name("àlex gómez"));
    for (std::string bad : {"a:b", "a\nb", "a\x1b", "", "..", "a/b"})
        EXPECT_FALSE(is_valid_account_name(bad)) << bad;
}

TEST(Names, PrintableReplacesControlCharacters) {
    EXPECT_EQ(printable("GET /a\r\nfals 200"), "GET /a??fals 200");
    EXPECT_EQ(printable("à"), "à");
}

}  // namespace
}  // namespace rovak::server
