#include <gtest/gtest.h>

#include "base/text.h"

namespace rovak {
namespace {

// A translation may be short of values or have a "{" of its own: what it
// says is kept, and nothing is read past the values given.
TEST(Fill, ReplacesEachPlaceholderInOrder) {
    struct Case {
        const char* pattern;
        std::initializer_list<std::string_view> values;
        const char* expected;
    };
    const Case cases[] = {
        {"{} i {}", {"a", "b"}, "a i b"},
        {"\"{}\" no era un joc habilitat.", {"Joc {}"}, "\"Joc {}\" no era un joc habilitat."},
        {"{} de {}", {"a"}, "a de {}"},
        {"sense res", {"a"}, "sense res"},
        {"{x} {}", {"a"}, "{x} a"},
        {"", {}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(fill(c.pattern, c.values), c.expected) << c.pattern;
    EXPECT_EQ(fill("{}: {}", std::vector<std::string>{"--add", "falta"}), "--add: falta");
}

// Without init_texts() (a test, a library's caller) every text is its own Catalan.
TEST(Tr, WithoutACatalogueTextsStayAsWritten) {
    EXPECT_STREQ(tr("Cap conflicte obert."), "Cap conflicte obert.");
    EXPECT_STREQ(tr_n("{} fitxer", "{} fitxers", 1), "{} fitxer");
    EXPECT_STREQ(tr_n("{} fitxer", "{} fitxers", 2), "{} fitxers");
}

}  // namespace
}  // namespace rovak
