/*
 * Runs llegir_vdf on short texts and checks either the tree it returns, flattened to one line by
 * pla, or the wording of its error. A table drives the syntax cases; the entry limit and the
 * lookup that ignores case have tests of their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "rovak/vdf.h"

namespace rovak::test {
namespace {

// The tree as one line: key=value, key{...}; enough to tell any two readings apart.
std::string pla(const NodeVdf& node) {
    std::string out;
    for (const NodeVdf& fill : node.fills) {
        out += fill.clau;
        // Each level adds its own ';', so a=1 beside a block b holding c=2 gives "a=1;b{c=2;};",
        // with one ';' inside the braces and one after them.
        out += fill.es_bloc ? "{" + pla(fill) + "}" : "=" + fill.valor;
        out += ';';
    }
    return out;
}

struct Cas {
    const char* nom;
    std::string text;
    // The tree read, or the start of the error's message.
    std::string esperat;
    bool llegit;
};

TEST(Vdf, ReadsWhatTheStoreWritesAndRefusesTheRest) {
    std::string profund;
    for (int i = 0; i < 40; ++i) profund += "\"k\" {";
    const Cas casos[] = {
        {"library list", "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/a b\"\n\t}\n}\n",
         "libraryfolders{0{path=/a b;};};", true},
        {"unquoted tokens and comments", "// capçalera\nAppState { appid 10 // el número\n name \"Joc\" }",
         "AppState{appid=10;name=Joc;};", true},
        {"escapes and a lone backslash", R"("k" "a\"b\\c\nd\te\x")", "k=a\"b\\c\nd\te\\x;", true},
        {"empty text", "", "", true},
        {"empty value and block", "\"a\" \"\" \"b\" {}", "a=;b{};", true},
        {"two top-level entries", "\"a\" \"1\"\n\"b\" { \"c\" \"2\" }", "a=1;b{c=2;};", true},
        {"unclosed quote", "\"a\" \"b",
         "Fitxer de biblioteca no vàlid a la línia 1: unes cometes sense tancar", false},
        {"unclosed block", "\"a\"\n{\n\"b\" \"c\"\n",
         "Fitxer de biblioteca no vàlid a la línia 4: falta un '}'", false},
        {"stray close", "\"a\" \"b\" }", "Fitxer de biblioteca no vàlid a la línia 1: un '}' sense '{'",
         false},
        {"key without value", "\"a\" { \"b\" }",
         "Fitxer de biblioteca no vàlid a la línia 1: la clau \"b\" no té valor", false},
        {"key without value at the end", "\"a\"",
         "Fitxer de biblioteca no vàlid a la línia 1: la clau \"a\" no té valor", false},
        {"block without key", "{ }", "Fitxer de biblioteca no vàlid a la línia 1: un '{' sense clau", false},
        {"conditional", "\"a\" \"b\" [$WIN32]", "Fitxer de biblioteca no vàlid a la línia 1: les condicions",
         false},
        {"NUL byte", std::string("\"a\" \"b\0c\"", 9),
         "Fitxer de biblioteca no vàlid a la línia 1: un caràcter nul", false},
        {"too deep", profund, "Fitxer de biblioteca no vàlid a la línia 1: massa blocs", false},
        {"too large", std::string(VDF_MIDA_MAXIMA + 1, ' '),
         "Fitxer de biblioteca no vàlid a la línia 1: el fitxer és massa gran", false},
    };
    for (const Cas& cas : casos) {
        SCOPED_TRACE(cas.nom);
        auto llegit = llegir_vdf(cas.text);
        // An assertion, so the branches below never read the side the result does not hold; a
        // mismatch also ends the loop, leaving the later cases unrun.
        ASSERT_EQ(llegit.ok(), cas.llegit) << (llegit ? pla(*llegit) : llegit.error().message);
        if (cas.llegit) {
            EXPECT_EQ(pla(*llegit), cas.esperat);
        } else {
            // Searching backwards from position 0 can match only at the start, so the message may
            // go on after the expected text.
            EXPECT_EQ(llegit.error().message.rfind(cas.esperat, 0), 0u) << llegit.error().message;
        }
    }
}

TEST(Vdf, TooManyEntriesAreRefused) {
    std::string text;
    // The <= writes one entry more than the limit.
    for (std::size_t i = 0; i <= VDF_ENTRADES_MAXIMES; ++i) text += "a b\n";
    auto llegit = llegir_vdf(text);
    ASSERT_FALSE(llegit.ok());
    EXPECT_NE(llegit.error().message.find("massa entrades"), std::string::npos);
}

TEST(Vdf, KeysAreFoundWhateverTheirCase) {
    auto llegit = llegir_vdf("\"LibraryFolders\" { \"Path\" \"/x\" \"sub\" { } }");
    ASSERT_TRUE(llegit.ok());
    const NodeVdf* llista = llegit->fill("libraryfolders");
    ASSERT_NE(llista, nullptr);
    EXPECT_EQ(llista->text("PATH"), "/x");
    // A block has no text value, and a missing key none either.
    EXPECT_EQ(llista->text("sub"), "");
    EXPECT_EQ(llista->text("altra"), "");
    // A missing key gives nullptr here, while text gives the same empty string for a missing key
    // and for a block.
    EXPECT_EQ(llista->fill("altra"), nullptr);
}

}  // namespace
}  // namespace rovak::test
