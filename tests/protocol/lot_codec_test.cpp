/*
 * Round-trips lot bodies through the codec in memory, comparing what the decoders read with what
 * the encoders were given. Upload and content encoders append one line per call to a shared
 * string, so call order fixes the index each test checks. Upload lines are decoded to one result
 * each, while answers, names and contents yield a single result for the whole body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/lot_codec.h"

namespace rovak::test {
namespace {

using codec::LiniaLot;

// Stops at the first NUL when given a literal, since the view measures it as a C string; "" gives
// empty content.
Contingut bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// What the client writes the server reads, line by line, with each condition.
TEST(LotCodec, UploadLinesRoundTripWithTheirConditions) {
    const std::string hash(64, 'c');
    std::string body;
    codec::encode_linia_lot(LiniaLot::Condicio::Cap, "", "a b.sav", bytes("ab"), body);
    // The newline in the name has to be escaped: written raw, it would split this record and break
    // the count of three.
    codec::encode_linia_lot(LiniaLot::Condicio::Absent, "", "nova\n.sav", bytes(""), body);
    // 0xff is the highest byte value, and negative where char is signed, so it shows that content
    // survives as unsigned bytes.
    codec::encode_linia_lot(LiniaLot::Condicio::Hash, hash, "c.sav", bytes("\xff"), body);
    const auto linies = codec::decode_lot(body);
    ASSERT_EQ(linies.size(), 3u);
    for (const auto& linia : linies) ASSERT_TRUE(linia.ok()) << linia.error().message;
    EXPECT_EQ(linies[0]->condicio, LiniaLot::Condicio::Cap);
    EXPECT_EQ(linies[0]->partida, (PartidaGuardadaContingutAPI{"a b.sav", bytes("ab")}));
    EXPECT_EQ(linies[1]->condicio, LiniaLot::Condicio::Absent);
    EXPECT_EQ(linies[1]->partida.nom, "nova\n.sav");
    EXPECT_EQ(linies[2]->condicio, LiniaLot::Condicio::Hash);
    EXPECT_EQ(linies[2]->hash, hash);
    EXPECT_EQ(linies[2]->partida.contingut, bytes("\xff"));
}

// A line that is not one fails alone; the lines around it still read.
TEST(LotCodec, ABadLineFailsAlone) {
    const std::vector<std::string> dolentes = {
        "{\"nom\":\"x\",\"contingut\":[1]}",          // no condition
        "? {\"nom\":\"x\",\"contingut\":[1]}",        // unknown condition
        "ABC {\"nom\":\"x\",\"contingut\":[1]}",      // not a lower-case hash
        "- {\"nom\":\"x\",\"contingut\":[256]}",      // not a byte
        "- {\"nom\":\"x\",\"contingut\":[1]} extra",  // text after the record
        "- ",
    };
    for (const std::string& dolenta : dolentes) {
        // The bad line sits between two good ones, so a decoder that stops early or loses its
        // place afterwards is caught.
        const std::string body =
            "- {\"nom\":\"a\",\"contingut\":[1]}\n" + dolenta + "\n! {\"nom\":\"b\",\"contingut\":[]}\n";
        const auto linies = codec::decode_lot(body);
        // A failed line keeps its slot: results still match lines by index, with the error at 1.
        ASSERT_EQ(linies.size(), 3u) << dolenta;
        EXPECT_TRUE(linies[0].ok()) << dolenta;
        EXPECT_FALSE(linies[1].ok()) << dolenta;
        EXPECT_TRUE(linies[2].ok()) << dolenta;
    }
}

TEST(LotCodec, AnswersAndNamesRoundTrip) {
    // The two answers leave opposite fields empty, message in one and hash in the other, and both
    // must come back so.
    const std::vector<codec::ResultatLot> resultats = {
        {"a.sav", 201, std::string(64, 'a'), ""}, {"b.sav", 412, "", "La partida ha canviat al servidor."}};
    EXPECT_EQ(codec::decode_resultats_lot(codec::encode_resultats_lot(resultats)).value(), resultats);
    EXPECT_FALSE(codec::decode_resultats_lot("{\"nom\":\"a\"}").ok());

    // Quotes need escaping inside the JSON strings, and ç covers a name beyond ASCII.
    const std::vector<std::string> noms = {"a \"b\".sav", "ç.sav"};
    EXPECT_EQ(codec::decode_noms(codec::encode_noms(noms)).value(), noms);
    EXPECT_FALSE(codec::decode_noms("[1]").ok());

    std::string continguts;
    codec::encode_linia_contingut("a.sav", bytes("xy"), continguts);
    codec::encode_linia_contingut("b.sav", bytes(""), continguts);
    const auto llegits = codec::decode_continguts(continguts).value();
    ASSERT_EQ(llegits.size(), 2u);
    EXPECT_EQ(llegits[0], (PartidaGuardadaContingutAPI{"a.sav", bytes("xy")}));
    EXPECT_EQ(llegits[1], (PartidaGuardadaContingutAPI{"b.sav", bytes("")}));
    // Unlike an upload body, one record without its content fails the whole decode, even after two
    // good lines.
    EXPECT_FALSE(codec::decode_continguts(continguts + "{\"nom\":\"c\"}\n").ok());
}

}  // namespace
}  // namespace rovak::test
