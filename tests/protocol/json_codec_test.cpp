/*
 * Checks the JSON codec for saves and listings: what it accepts, what it refuses with which
 * message, and the exact text it writes. The table of content records drives three parameterised
 * tests in a chain: the whole-text decoder is held to the table, the streamed decoder to the
 * whole-text one, and each kernel to the scalar one. Listings, encoders and the incremental array
 * codec have tests of their own below. The selected decode kernel is state that outlives a single
 * call, so a test that switches it first creates an EachKernel, which restores the earlier choice.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/contingut_codec.h"
#include "protocol/contingut_kernels.h"
#include "protocol/json_codec.h"
#include "protocol/partida_contingut_decoder.h"

namespace rovak::test {
namespace {

using codec::decode_partida_contingut;
using codec::decode_partides;
using codec::decode_videojocs;

Contingut bytes(std::string_view text) {
    return Contingut(text.begin(), text.end());
}

// --- Content answers ---------------------------------------------------------

struct ContingutCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // A std::string rather than a C string, because some cases carry a NUL byte inside or after
    // the text, which has to count towards the length.
    std::string json;
    bool valid;
    // Read only when `valid` is true; the default lets refused cases leave it out.
    Contingut expected = {};
};

// Holds no state of its own: a row added to the table is run by each TEST_P of this suite.
class DecodeContingut : public testing::TestWithParam<ContingutCase> {};

// A refusal must also carry the position prefix, so a decoder that failed with some other kind of
// error would not pass. The ASSERTs stop the test before the result is read as a record, or as an
// error, that it does not hold.
TEST_P(DecodeContingut, AcceptsOnlyStrictRecords) {
    const ContingutCase& c = GetParam();
    auto result = decode_partida_contingut(c.json);
    if (c.valid) {
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(result->contingut, c.expected);
    } else {
        ASSERT_FALSE(result.ok()) << "accepted: " << c.json;
        EXPECT_TRUE(result.error().message.starts_with("JSON no vàlid a la posició "))
            << result.error().message;
    }
}

// The rows fix these rules: `nom` and `contingut` must each appear exactly once, in either order;
// an element is a plain integer from 0 to 255, so 256, 01, -0 and 1.0 are refused; white space is
// allowed between tokens, but a NUL is not. Unknown members are skipped yet still have to be valid
// JSON, which is why `"z":tru` fails the whole record. Nesting inside an unknown member may reach
// 128 levels; the 129th is an error, and the row with 100000 levels must end in that refusal too
// rather than exhaust the stack.
const ContingutCase CONTINGUT_CASES[] = {
    {"plain", R"({"nom":"x.sav","contingut":[97,98,99]})", true, {97, 98, 99}},
    {"empty", R"({"nom":"x","contingut":[]})", true, {}},
    {"members_reversed", R"({"contingut":[0,255],"nom":"x"})", true, {0, 255}},
    {"white_space", " \n{ \"nom\" : \"x\" ,\t\"contingut\" : [ 0 , 10 ,\r\n255 ] } \n", true, {0, 10, 255}},
    {"unknown_members_skipped",
     R"({"id":{"a":[1,{"b":null}],"c":-1.5e3},"nom":"x","x":[true,false,"s\"]"],"contingut":[1]})",
     true,
     {1}},
    {"every_value",
     "{\"nom\":\"x\",\"contingut\":[0,1,9,10,99,100,199,200,249,250,255]}",
     true,
     {0, 1, 9, 10, 99, 100, 199, 200, 249, 250, 255}},
    {"256", R"({"nom":"x","contingut":[256]})", false},
    {"1000", R"({"nom":"x","contingut":[1000]})", false},
    {"minus_zero", R"({"nom":"x","contingut":[-0]})", false},
    {"negative", R"({"nom":"x","contingut":[-1]})", false},
    {"fraction", R"({"nom":"x","contingut":[1.0]})", false},
    {"exponent", R"({"nom":"x","contingut":[1e2]})", false},
    {"exponent_upper", R"({"nom":"x","contingut":[1E2]})", false},
    {"leading_zero", R"({"nom":"x","contingut":[01]})", false},
    {"leading_zero_last", R"({"nom":"x","contingut":[5,00]})", false},
    {"string_element", R"({"nom":"x","contingut":["1"]})", false},
    {"true_element", R"({"nom":"x","contingut":[true]})", false},
    {"null_element", R"({"nom":"x","contingut":[null]})", false},
    {"nested_array", R"({"nom":"x","contingut":[[1]]})", false},
    {"trailing_comma", R"({"nom":"x","contingut":[1,]})", false},
    {"trailing_comma_space", R"({"nom":"x","contingut":[1, ]})", false},
    {"missing_comma", R"({"nom":"x","contingut":[1 2]})", false},
    {"leading_comma", R"({"nom":"x","contingut":[,1]})", false},
    {"unclosed_array", R"({"nom":"x","contingut":[1,2)", false},
    {"contingut_string", R"({"nom":"x","contingut":"YWJj"})", false},
    {"contingut_object", R"({"nom":"x","contingut":{}})", false},
    {"missing_contingut", R"({"nom":"x"})", false},
    {"missing_nom", R"({"contingut":[]})", false},
    {"repeated_nom", R"({"nom":"x","nom":"y","contingut":[]})", false},
    {"repeated_contingut", R"({"nom":"x","contingut":[],"contingut":[]})", false},
    {"nom_number", R"({"nom":1,"contingut":[]})", false},
    {"nom_null", R"({"nom":null,"contingut":[]})", false},
    {"array_instead_of_object", R"([{"nom":"x","contingut":[]}])", false},
    {"trailing_garbage", R"({"nom":"x","contingut":[]}x)", false},
    {"two_values", R"({"nom":"x","contingut":[]}{})", false},
    {"trailing_nul", std::string(R"({"nom":"x","contingut":[]})") + '\0', false},
    {"nul_between_tokens", std::string(R"({"nom":"x",)") + '\0' + R"("contingut":[]})", false},
    {"empty_text", "", false},
    {"bad_unknown_member", R"({"nom":"x","contingut":[],"z":tru})", false},
    {"bad_unknown_number", R"({"nom":"x","contingut":[],"z":01})", false},
    {"nom_escapes_and_utf8", R"({"nom":"a\"\\\/\u00e0\ud83d\ude00à€😀","contingut":[7]})", true, {7}},
    {"nom_bad_utf8", "{\"nom\":\"\xE0\x80\x80\",\"contingut\":[]}", false},
    {"nom_truncated_utf8", "{\"nom\":\"\xF0\x9F\x98\",\"contingut\":[]}", false},
    {"nom_control_character", "{\"nom\":\"a\tb\",\"contingut\":[]}", false},
    {"nom_nul", std::string("{\"nom\":\"a") + '\0' + "b\",\"contingut\":[]}", false},
    {"nom_lone_low_surrogate", R"({"nom":"\udc00","contingut":[]})", false},
    {"nom_high_surrogate_then_text", R"({"nom":"\ud800x","contingut":[]})", false},
    {"nom_bad_low_surrogate", R"({"nom":"\ud800\u0041","contingut":[]})", false},
    {"nom_bad_escape", R"({"nom":"\x","contingut":[]})", false},
    {"unterminated_nom", R"({"nom":"abc)", false},
    {"unterminated_escape", R"({"nom":"abc\)", false},
    {"unterminated_unicode_escape", R"({"nom":"\u00)", false},
    {"unterminated_surrogate_pair", R"({"nom":"\ud800)", false},
    {"unknown_member_strings", R"({"a":"\u00e0\ud83d\ude00\n","nom":"x","contingut":[],"b":"à"})", true, {}},
    {"unknown_numbers", R"({"a":[0,-0,1.5,-2e+3,4E-2,10e5],"nom":"x","contingut":[]})", true, {}},
    {"unknown_bad_fraction", R"({"a":1.,"nom":"x","contingut":[]})", false},
    {"unknown_bad_exponent", R"({"a":1e+,"nom":"x","contingut":[]})", false},
    {"unknown_lone_minus", R"({"a":-,"nom":"x","contingut":[]})", false},
    {"unknown_bad_literal", R"({"a":nul,"nom":"x","contingut":[]})", false},
    {"unknown_object_without_colon", R"({"a":{"b" 1},"nom":"x","contingut":[]})", false},
    {"unknown_object_bad_key", R"({"a":{1:2},"nom":"x","contingut":[]})", false},
    {"unknown_unterminated_number", R"({"nom":"x","contingut":[],"a":12)", false},
    {"empty_object", "{}", false},
    {"object_then_end", "{", false},
    {"key_without_colon", R"({"nom" "x","contingut":[]})", false},
    {"key_not_string", R"({nom:"x","contingut":[]})", false},
    {"missing_comma_between_members", R"({"nom":"x" "contingut":[]})", false},
    {"nested_128_levels",
     R"({"nom":"x","contingut":[],"z":)" + std::string(128, '[') + std::string(128, ']') + "}",
     true,
     {}},
    {"nested_129_levels",
     R"({"nom":"x","contingut":[],"z":)" + std::string(129, '[') + std::string(129, ']') + "}", false},
    {"nested_129_levels_second_element",
     R"({"nom":"x","contingut":[],"z":)" + std::string(128, '[') + "[], [" + std::string(129, ']') + "}",
     false},
    {"nested_129_levels_in_objects",
     R"({"nom":"x","contingut":[],"z":)" +
         [] {
             // Opens 129 objects, puts a 1 in the innermost and closes all 129, so the text is
             // balanced and its depth is the sole reason to refuse it. It shows that the limit
             // counts objects as well as arrays.
             std::string text;
             for (int i = 0; i < 129; ++i) text += "{\"k\": ";
             return text + "1" + std::string(129, '}');
         }() +
         "}",
     false},
    {"unknown_deeply_nested",
     R"({"nom":"x","contingut":[],"z":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
};

// A download is decoded as it arrives: every split of the text must give the
// whole-text decoder's answer, the same error message included.
TEST_P(DecodeContingut, StreamedDecoderAgreesAtEverySplit) {
    // The whole-text answer is the reference here, not the table, so error messages and `nom` are
    // compared too, neither of which the table spells out.
    const ContingutCase& c = GetParam();
    auto whole = decode_partida_contingut(c.json);
    // The last size is larger than the text, so the text arrives in one piece. The empty case
    // never enters the feeding loop at all and must get its error from finish().
    const std::size_t sizes[] = {1, 2, 3, 7, 64, c.json.size() + 1};
    for (std::size_t piece : sizes) {
        codec::PartidaContingutDecoder decoder;
        decoder.expect_size(c.json.size());
        std::optional<Error> error;
        // Feeding stops at the first error, since a caller would stop there too.
        for (std::size_t pos = 0; pos < c.json.size() && !error; pos += piece) {
            auto fed = decoder.feed(std::string_view(c.json).substr(pos, piece));
            if (!fed.ok()) error = fed.error();
        }
        // finish() is asked only when no piece was refused. It is what catches a text that is
        // correct as far as it goes but ends early, such as `{`.
        auto streamed = error ? Result<PartidaGuardadaContingutAPI>(*error) : decoder.finish();
        ASSERT_EQ(streamed.ok(), whole.ok()) << "pieces of " << piece;
        if (whole.ok())
            EXPECT_EQ(*streamed, *whole) << "pieces of " << piece;
        else
            EXPECT_EQ(streamed.error().message, whole.error().message) << "pieces of " << piece;
    }
}

// Every kernel this processor runs, the scalar one first; the kernel in use is
// put back when the scope ends.
class EachKernel {
public:
    // The scalar kernel heads the list, and a vector kernel is added only if the processor
    // supports it, because selecting one it lacks could run instructions it does not have. The
    // current choice is saved before a test can change it.
    EachKernel() : m_saved(codec::decode_kernel()) {
        for (auto k : {codec::DecodeKernel::Scalar, codec::DecodeKernel::Avx2, codec::DecodeKernel::Avx512})
            if (codec::decode_kernel_supported(k)) kernels.push_back(k);
    }
    // Runs as well when a failed ASSERT returns early from the test, so later tests do not inherit
    // the kernel that was being tried.
    ~EachKernel() { codec::set_decode_kernel(m_saved); }
    // A copy would restore the kernel a second time when it is destroyed, possibly in the middle
    // of another loop over kernels.
    EachKernel(const EachKernel&) = delete;
    EachKernel& operator=(const EachKernel&) = delete;

    std::vector<codec::DecodeKernel> kernels;

private:
    codec::DecodeKernel m_saved;
};

TEST(DecodeContingutStreamed, LargeSaveInTransferSizedPieces) {
    Contingut data(1 << 20);
    // 131 and 251 share no factor, so the values run through all of 0 to 250 before repeating: 0,
    // 131, 11, 142 and so on. Elements of one, two and three digits are therefore mixed throughout
    // the array.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 % 251);
    std::string text = codec::encode_partida_contingut("gran.sav", data);
    EachKernel each;
    for (codec::DecodeKernel kernel : each.kernels)
        for (bool sized : {true, false}) {
            // Chosen before the decoder is created, so one record is decoded from start to end
            // with the same kernel.
            codec::set_decode_kernel(kernel);
            codec::PartidaContingutDecoder decoder;
            // Announcing the size is optional: the record must come out the same with and without
            // it.
            if (sized) decoder.expect_size(text.size());
            // An element takes at least two characters with its comma, so 1048576 of them fill
            // more than 128 pieces, and numbers are cut at many piece boundaries. substr shortens
            // the last piece by itself.
            for (std::size_t pos = 0; pos < text.size(); pos += 16384)
                ASSERT_TRUE(decoder.feed(std::string_view(text).substr(pos, 16384)).ok());
            auto record = decoder.finish();
            ASSERT_TRUE(record.ok()) << record.error().message;
            EXPECT_EQ(record->nom, "gran.sav");
            EXPECT_EQ(record->contingut, data);
        }
}

TEST(DecodeContingutStreamed, FeedingAfterAnErrorKeepsTheError) {
    codec::PartidaContingutDecoder decoder;
    // The array is still open here, but 300 is already over 255, so the error has to come from
    // feed() without waiting for the closing bracket.
    auto first = decoder.feed(R"({"nom":"x","contingut":[300)");
    ASSERT_FALSE(first.ok());
    // These characters would close the record properly; the decoder must not recover because of
    // them. Comparing the messages shows that the position is still that of the first failure.
    auto again = decoder.feed("]}");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, first.error().message);
    EXPECT_FALSE(decoder.finish().ok());
}

// Feeds `text` to a new streamed decoder and returns its first error, or else what finish() gives.
// `piece` must be at least 1: with 0 the position would never advance and the loop would not end.
Result<PartidaGuardadaContingutAPI> decode_in_pieces(std::string_view text, std::size_t piece) {
    codec::PartidaContingutDecoder decoder;
    decoder.expect_size(text.size());
    for (std::size_t pos = 0; pos < text.size(); pos += piece) {
        auto fed = decoder.feed(text.substr(pos, piece));
        if (!fed.ok()) return fed.take_error();
    }
    return decoder.finish();
}

// The vector kernels only take over on long runs of compact elements, so each
// case is also read with such a run put before its array's own elements, long
// enough for the kernels and shifted so that the case's bytes fall at every
// offset of a 64-byte block. Every kernel must give the scalar answer, error
// message included, whatever the size of the pieces.
TEST_P(DecodeContingut, EveryKernelAgreesAtEveryPieceSize) {
    const ContingutCase& c = GetParam();
    // The unchanged text comes first. A case that does not contain the marker exactly, such as the
    // one with spaces around its colon, is read only in this form.
    std::vector<std::string> texts = {c.json};
    const std::string marker = "\"contingut\":[";
    if (std::size_t at = c.json.find(marker); at != std::string::npos) {
        for (std::size_t shift = 0; shift < 64; ++shift) {
            // Gives a run of exactly 256 + shift characters. Each "7," adds two, so an odd length
            // starts with the three of "77,": shift 0 is 128 times "7,", and shift 1 is "77,"
            // followed by 127 times "7,", which makes 257. The run ends in a comma, so a case with
            // an empty array turns into one with a trailing comma; that is why the scalar answer
            // is the reference below and not `expected`.
            std::string run((256 + shift) % 2 == 0 ? "" : "77,");
            while (run.size() < 256 + shift) run += "7,";
            texts.push_back(std::string(c.json).insert(at + marker.size(), run));
        }
    }
    EachKernel each;
    for (const std::string& text : texts) {
        // 150 and 199 are not multiples of 64, so successive cuts fall at different offsets within
        // a block, while 64 and 256 keep them aligned.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{150},
                                  std::size_t{199}, std::size_t{256}, text.size() + 1}) {
            // The reference is computed again for each piece size, so both answers come from the
            // same cuts.
            codec::set_decode_kernel(codec::DecodeKernel::Scalar);
            auto scalar = decode_in_pieces(text, piece);
            for (codec::DecodeKernel kernel : each.kernels) {
                codec::set_decode_kernel(kernel);
                auto result = decode_in_pieces(text, piece);
                ASSERT_EQ(result.ok(), scalar.ok()) << codec::decode_kernel_name(kernel) << " " << text;
                if (scalar.ok())
                    EXPECT_EQ(*result, *scalar) << codec::decode_kernel_name(kernel) << " " << text;
                else
                    EXPECT_EQ(result.error().message, scalar.error().message)
                        << codec::decode_kernel_name(kernel) << " " << text;
            }
        }
    }
}

// Turns each row into one test per TEST_P, named after the row, as in
// Cases/DecodeContingut.AcceptsOnlyStrictRecords/plain.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeContingut, testing::ValuesIn(CONTINGUT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Positions count from 0: the array's bracket is at 23, then come 1, the comma and 2 at 24 to 26,
// so the semicolon is at 27. The parameterised tests run under the name Cases/DecodeContingut, so
// this plain TEST does not clash with them.
TEST(DecodeContingut, ErrorNamesThePosition) {
    auto result = decode_partida_contingut(R"({"nom":"x","contingut":[1,2;3]})");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "JSON no vàlid a la posició 27: s'esperava ',' o ']'");
}

// --- Listing answers ---------------------------------------------------------

TEST(DecodePartides, ReadsEntriesInOrder) {
    // The second entry has its members in the other order and an unknown `id`: members are matched
    // by name, while the entries keep the order of the list.
    auto result = decode_partides(R"([{"nom":"a.sav","hash":"h1"},{"hash":"h2","id":7,"nom":"b"}])");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, (std::vector<PartidaGuardadaAPI>{{"a.sav", "h1"}, {"b", "h2"}}));
    auto empty = decode_partides(" [ ] ");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

// A listing is refused as a whole: in the trailing comma case the entry before the comma is good,
// yet the answer is an error. For the ill-formed UTF-8, C0 AF is a two-byte spelling of "/", which
// fits in one byte, and ED A0 80 encodes U+D800, a surrogate that UTF-8 may not carry.
TEST(DecodePartides, RejectsMalformedListings) {
    const std::string bad[] = {
        R"({"nom":"a","hash":"h"})",                    // an object, not a list
        R"([{"nom":"a"}])",                             // no hash
        R"([{"nom":"a","hash":"h","hash":"h"}])",       // repeated member
        R"([{"nom":"a","hash":5}])",                    // wrong type
        R"([{"nom":"a","hash":"h"},])",                 // trailing comma
        R"([{"nom":"a","hash":"h"}] [])",               // trailing value
        R"([{"nom":"a\q","hash":"h"}])",                // bad escape
        "[{\"nom\":\"a\nb\",\"hash\":\"h\"}]",          // raw control character
        "[{\"nom\":\"\xC3\",\"hash\":\"h\"}]",          // truncated UTF-8
        "[{\"nom\":\"\xC0\xAF\",\"hash\":\"h\"}]",      // overlong UTF-8
        "[{\"nom\":\"\xED\xA0\x80\",\"hash\":\"h\"}]",  // UTF-8 surrogate
        R"([{"nom":"\ud800","hash":"h"}])",             // lone high surrogate
        R"([{"nom":"\udc00x","hash":"h"}])",            // lone low surrogate
        R"([{"nom":"\u00g0","hash":"h"}])",             // bad hex digit
        R"([{"nom":"abc)",                              // unterminated string
        R"([)",
    };
    for (const std::string& json : bad) EXPECT_FALSE(decode_partides(json).ok()) << json;
}

// The surrogate pair joins into one character: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, which is
// F0 9F 98 80 in UTF-8. The escaped NUL becomes a real zero byte inside the string, so the
// expected value appends it separately; in a plain literal the text would end there.
TEST(DecodePartides, DecodesEscapesToUtf8) {
    auto result =
        decode_partides(R"([{"nom":"\"q\"\\\/\b\f\n\r\t\u00e0\u20AC\ud83d\ude00\u0000","hash":"à"}])");
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].nom, std::string("\"q\"\\/\b\f\n\r\t\xC3\xA0\xE2\x82\xAC\xF0\x9F\x98\x80") + '\0');
    EXPECT_EQ((*result)[0].hash, "\xC3\xA0");
}

// `id` is a string in this format: a missing one, a number, or a repeated one is refused, even
// when the repetition has the same value.
TEST(DecodeVideojocs, ReadsIdAndNom) {
    auto result = decode_videojocs(R"([{"id":"1","nom":"Joc 1","extra":[]},{"nom":"B","id":"2"}])");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, (std::vector<VideojocAPI>{{"1", "Joc 1"}, {"2", "B"}}));
    EXPECT_FALSE(decode_videojocs(R"([{"nom":"A"}])").ok());
    EXPECT_FALSE(decode_videojocs(R"([{"id":1,"nom":"A"}])").ok());
    EXPECT_FALSE(decode_videojocs(R"([{"id":"1","nom":"A","id":"1"}])").ok());
}

// --- Encoders ----------------------------------------------------------------

TEST(Encode, UploadBodyByteForByte) {
    EXPECT_EQ(codec::encode_partida_contingut("x.sav", bytes("abc")),
              R"({"nom":"x.sav","contingut":[97,98,99]})");
    EXPECT_EQ(codec::encode_partida_contingut("x", {}), R"({"nom":"x","contingut":[]})");
    Contingut all;
    std::string expected = "[";
    // Covers each byte value once and builds the expected text with std::to_string, independently
    // of the encoder.
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<std::uint8_t>(b));
        if (b > 0) expected += ',';
        expected += std::to_string(b);
    }
    expected += "]";
    // The encoder appends to `out`, so what the caller already wrote there must survive.
    std::string out = "prefix";
    codec::encode_contingut(all, out);
    EXPECT_EQ(out, "prefix" + expected);
    // The predicted size has to be exact: 10 + 180 + 468 digits, 255 commas and 2 brackets make
    // 915 characters.
    EXPECT_EQ(codec::contingut_json_size(all), expected.size());
}

TEST(Encode, StringsAreEscapedAndValidUtf8) {
    std::string out;
    codec::encode_string(std::string("a\"\\\n\t\x01/\xC3\xA0") + '\0', out);
    EXPECT_EQ(out, "\"a\\\"\\\\\\n\\t\\u0001/\xC3\xA0\\u0000\"");
    out.clear();
    // The literal is split because a hex escape takes in all hex digits that follow, and "b" is
    // one. E3 81 is the start of a three-byte sequence and becomes a single replacement character,
    // not one for each byte.
    codec::encode_string(
        "a\xFF"
        "b\xE3\x81",
        out);  // ill-formed bytes become U+FFFD
    EXPECT_EQ(out,
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
}

// Comparing the text fixes the order of the members, which a round trip alone would not notice,
// since the decoder takes them in either order.
TEST(Encode, ListingsRoundTrip) {
    std::vector<PartidaGuardadaAPI> partides{{"a \"b\".sav", "h"}, {"à", "0123"}};
    EXPECT_EQ(codec::encode_partides(partides),
              R"([{"nom":"a \"b\".sav","hash":"h"},{"nom":"à","hash":"0123"}])");
    EXPECT_EQ(*decode_partides(codec::encode_partides(partides)), partides);
    std::vector<VideojocAPI> jocs{{"1", "Joc 1"}};
    EXPECT_EQ(codec::encode_videojocs(jocs), R"([{"id":"1","nom":"Joc 1"}])");
    EXPECT_EQ(codec::encode_videojocs({}), "[]");
}

// --- Incremental content codec -------------------------------------------------

Contingut random_bytes(std::size_t n, unsigned seed) {
    // The standard fixes the sequence of mt19937 for a given seed, so a failure comes back with
    // the same bytes on another machine. The cast keeps the low eight bits of each number.
    std::mt19937 gen(seed);
    Contingut out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

TEST(ContingutCodec, EncoderGivesTheSameTextInAnyPieceSize) {
    Contingut data = random_bytes(1000, 1);
    std::string whole;
    codec::encode_contingut(data, whole);
    // With a buffer of one character the encoder has to remember its place inside a number between
    // calls. At 5000 one call can take everything: 1000 elements need at most 4001 characters.
    for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 5000u}) {
        // write() returns how many characters it put in the buffer, and 0 once nothing is left,
        // which ends the loop.
        codec::ContingutEncoder encoder(data);
        std::string text;
        std::vector<char> buffer(piece);
        while (std::size_t n = encoder.write(buffer.data(), piece)) text.append(buffer.data(), n);
        EXPECT_TRUE(encoder.finished());
        EXPECT_EQ(text, whole) << "piece " << piece;
    }
}

TEST(ContingutCodec, DecoderAcceptsAnySplit) {
    Contingut data = random_bytes(700, 2);
    std::string text;
    codec::encode_contingut(data, text);
    text.insert(text.find(',', 100) + 1, " \n ");  // white space across splits too
    text += "tail";
    for (std::size_t piece : {1u, 2u, 3u, 5u, 11u, 4096u}) {
        codec::ContingutDecoder decoder;
        std::size_t pos = 0;
        while (!decoder.done() && pos < text.size()) {
            auto used = decoder.feed(std::string_view(text).substr(pos, piece));
            ASSERT_TRUE(used.ok()) << used.error().message;
            // Advances by what the decoder took, not by the piece size: the piece holding the
            // closing bracket may also hold part of "tail", which must be left for the caller. At
            // 4096 the whole text is one piece, and all but its last four characters are taken.
            pos += *used;
        }
        ASSERT_TRUE(decoder.finish().ok());
        EXPECT_EQ(text.substr(pos), "tail");  // stops right after ']'
        EXPECT_EQ(decoder.take(), data) << "piece " << piece;
    }
}

// One byte of a long valid array changed, at every position, to what makes a
// leading zero, a value over 255, a fourth digit, an empty element, white space,
// an early end or a stray letter: every kernel gives the scalar answer.
TEST(ContingutCodec, KernelsAgreeOnEverySingleByteChange) {
    Contingut data = random_bytes(200, 3);
    // Puts the largest value beside a lone zero, giving "255,0". Changes there reach the limits: a
    // 9 on the first digit makes 955, a 0 there makes 055, and a 5 on the comma makes 25550.
    data[50] = 255;
    data[51] = 0;
    std::string text;
    codec::encode_contingut(data, text);
    EachKernel each;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        for (char replacement : {'0', '2', '5', '9', ',', ' ', ']', 'a'}) {
            std::string changed = text;
            changed[pos] = replacement;
            const std::string json = "{\"nom\":\"x\",\"contingut\":" + changed + "}";
            // The original bytes cannot serve as the reference, because some changes leave a valid
            // array with other contents: a comma on the middle digit of 255 gives the two elements
            // 2 and 5.
            codec::set_decode_kernel(codec::DecodeKernel::Scalar);
            auto scalar = decode_partida_contingut(json);
            for (codec::DecodeKernel kernel : each.kernels) {
                codec::set_decode_kernel(kernel);
                auto result = decode_partida_contingut(json);
                ASSERT_EQ(result.ok(), scalar.ok()) << codec::decode_kernel_name(kernel) << " " << changed;
                if (scalar.ok())
                    EXPECT_EQ(result->contingut, scalar->contingut) << codec::decode_kernel_name(kernel);
                else
                    EXPECT_EQ(result.error().message, scalar.error().message)
                        << codec::decode_kernel_name(kernel);
            }
        }
    }
}

// With pieces of one character, the digits of 256 arrive in three calls, so the decoder has to
// carry the value across them to notice that it is too large.
TEST(ContingutCodec, DecoderRejectsBadNumbersAtEverySplit) {
    for (std::string text : {"[1,256]", "[1,01]", "[1,-1]", "[1,2.0]", "[1,2e1]", "[1,2", "[1,]"}) {
        for (std::size_t piece = 1; piece <= text.size(); ++piece) {
            codec::ContingutDecoder decoder;
            bool failed = false;
            // Advancing by the whole piece is enough here, unlike in the test with a tail, because
            // nothing follows the closing bracket in these texts.
            for (std::size_t pos = 0; pos < text.size() && !decoder.done(); pos += piece) {
                auto used = decoder.feed(std::string_view(text).substr(pos, piece));
                if (!used.ok()) {
                    failed = true;
                    break;
                }
            }
            // "[1,2" has nothing wrong in the characters it does contain, so only finish() can
            // refuse it, for the missing bracket.
            if (!failed) failed = !decoder.finish().ok();
            EXPECT_TRUE(failed) << text << " in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace rovak::test
