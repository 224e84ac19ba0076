#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rk_gui/record.h"

namespace rovak::gui {
namespace {

SavedRecord sample() {
    return SavedRecord{"http://127.0.0.1:8000", "jugador", "", ConfigTancarAplicacio::CloseApp, true, 15, {}};
}

TEST(RecordWriter, WritesOneLineWithTheSixFieldsInOrder) {
    EXPECT_EQ(write_record(sample()),
              "(config_url:\"http://127.0.0.1:8000\",config_usuari:\"jugador\",config_contrasenya:\"\","
              "config_tancar_aplicacio:CloseApp,config_sincronitzar_al_tancar:true,"
              "config_sincronitzar_cada_x_minuts:15)");
    SavedRecord defaults;
    EXPECT_EQ(write_record(defaults),
              "(config_url:\"\",config_usuari:\"\",config_contrasenya:\"\","
              "config_tancar_aplicacio:BackgroundApp,config_sincronitzar_al_tancar:false,"
              "config_sincronitzar_cada_x_minuts:0)");
}

TEST(RecordWriter, NeverWritesThePassword) {
    SavedRecord record = sample();
    record.config_contrasenya = "secret";
    record.config_url = "http://jugador:secret@127.0.0.1:8000";
    const std::string written = write_record(record);
    EXPECT_EQ(written.find("secret"), std::string::npos);
    EXPECT_NE(written.find("config_contrasenya:\"\""), std::string::npos);
    EXPECT_NE(written.find("config_url:\"http://127.0.0.1:8000\""), std::string::npos) << written;
}

TEST(RecordWriter, EscapesTexts) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"a\"b", R"("a\"b")"},
        {"a'b", R"("a\'b")"},
        {"a\\b", R"("a\\b")"},
        {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},
        {"Cancel·lar ⚙ 🎮 núvol", "\"Cancel·lar ⚙ 🎮 núvol\""},
        {"bad\xFFutf8", R"("bad\u{fffd}utf8")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_record_text(c.text), c.quoted) << c.quoted;
}

TEST(RecordReader, RoundTripsEveryValue) {
    std::vector<SavedRecord> records = {
        sample(),
        SavedRecord{},
        SavedRecord{"https://exemple.cat/a b?c=\"d\"",
                    "usuària\t'x'\\\n\r",
                    "",
                    ConfigTancarAplicacio::BackgroundApp,
                    false,
                    18446744073709551615ULL,
                    {}},
        SavedRecord{std::string("nul\0 \x02 \xC2\x9F", 9),
                    "🎮🔄",
                    "",
                    ConfigTancarAplicacio::CloseApp,
                    true,
                    40320,
                    {{"Joc \"u\"", 1766050000}, {"🎮", 0}}},
    };
    for (const auto& record : records) {
        const auto read = read_record(write_record(record));
        ASSERT_TRUE(read.has_value()) << write_record(record);
        EXPECT_EQ(*read, record) << write_record(record);
    }
}

TEST(RecordRunTimes, AreOptionalAndWrittenOnlyWhenKnown) {
    // A record written before the games' run times were kept reads with none.
    const auto older = read_record(write_record(sample()));
    ASSERT_TRUE(older.has_value());
    EXPECT_TRUE(older->darreres_sincronitzacions.empty());
    SavedRecord record = sample();
    record.darreres_sincronitzacions = {{"A", 5}, {"B b", 1766050000}};
    EXPECT_EQ(write_record(record), write_record(sample()).substr(0, write_record(sample()).size() - 1) +
                                        ",darreres_sincronitzacions:{\"A\":5,\"B b\":1766050000})");
    // Malformed or repeated, the whole record is refused, as for any field.
    for (const std::string& bad :
         {std::string("darreres_sincronitzacions:{\"A\":-1}"),
          std::string("darreres_sincronitzacions:{\"A\":1,\"A\":2}"),
          std::string("darreres_sincronitzacions:{A:1}"), std::string("darreres_sincronitzacions:[]")}) {
        const std::string written = write_record(sample());
        EXPECT_FALSE(read_record(written.substr(0, written.size() - 1) + "," + bad + ")").has_value()) << bad;
    }
}

TEST(RecordReader, AcceptsBlanksNameAnyOrderAndUnknownFields) {
    const auto read = read_record(R"(
        RkGUI (
            config_sincronitzar_cada_x_minuts : 5 ,
            nou_camp: Some("x", [1, 2, (a: 3)], {"k": 'v'}),
            config_tancar_aplicacio: CloseApp,
            config_url: "http://servidor",
            altre: -1.5e3,
            config_sincronitzar_al_tancar: true,
            config_contrasenya: "antiga",
            config_usuari: "jo",
        )
    )");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->config_url, "http://servidor");
    EXPECT_EQ(read->config_usuari, "jo");
    // An older record may still carry a password; it is read as it stands.
    EXPECT_EQ(read->config_contrasenya, "antiga");
    EXPECT_EQ(read->config_tancar_aplicacio, ConfigTancarAplicacio::CloseApp);
    EXPECT_TRUE(read->config_sincronitzar_al_tancar);
    EXPECT_EQ(read->config_sincronitzar_cada_x_minuts, 5u);
}

// A record made of the given "name:value" parts.
std::string record_of(const std::vector<std::string>& fields) {
    std::string text = "(";
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "," : "") + fields[i];
    return text + ")";
}

const std::vector<std::string> GOOD_FIELDS = {
    R"(config_url:"")",
    R"(config_usuari:"")",
    R"(config_contrasenya:"")",
    "config_tancar_aplicacio:CloseApp",
    "config_sincronitzar_al_tancar:true",
    "config_sincronitzar_cada_x_minuts:1",
};

TEST(RecordReader, RejectsAMissingOrRepeatedField) {
    ASSERT_TRUE(read_record(record_of(GOOD_FIELDS)).has_value());
    for (std::size_t missing = 0; missing < GOOD_FIELDS.size(); ++missing) {
        auto fields = GOOD_FIELDS;
        fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(missing));
        EXPECT_FALSE(read_record(record_of(fields)).has_value()) << record_of(fields);
        // Repeated, even with the same value.
        auto repeated = GOOD_FIELDS;
        repeated.push_back(GOOD_FIELDS[missing]);
        EXPECT_FALSE(read_record(record_of(repeated)).has_value()) << record_of(repeated);
    }
}

TEST(RecordReader, RejectsMalformedValues) {
    const std::vector<std::pair<std::size_t, std::string>> bad_values = {
        {3, "config_tancar_aplicacio:Sempre"},
        {3, "config_tancar_aplicacio:\"CloseApp\""},
        {4, "config_sincronitzar_al_tancar:1"},
        {5, "config_sincronitzar_cada_x_minuts:-1"},
        {5, "config_sincronitzar_cada_x_minuts:18446744073709551616"},
        {5, "config_sincronitzar_cada_x_minuts:12abc"},
        {0, R"(config_url:"\q")"},
        {0, R"(config_url:"\u{d800}")"},
        {0, R"(config_url:"\u{110000}")"},
        {0, "config_url:42"},
    };
    for (const auto& [index, value] : bad_values) {
        auto fields = GOOD_FIELDS;
        fields[index] = value;
        EXPECT_FALSE(read_record(record_of(fields)).has_value()) << record_of(fields);
    }
}

TEST(RecordReader, RejectsBrokenStructure) {
    const std::string full = record_of(GOOD_FIELDS);
    const std::vector<std::string> bad = {
        "",
        "()",
        "Altre" + full,
        full.substr(0, full.size() - 1),
        full + " x",
        "(config_url:\"",
        "(altre:(((((",
    };
    for (const auto& text : bad) EXPECT_FALSE(read_record(text).has_value()) << text;
}

TEST(RecordReader, SurvivesDeepNestingInAnUnknownField) {
    const std::string deep = "(altre:" + std::string(100000, '[') + ")";
    EXPECT_FALSE(read_record(deep).has_value());
}

}  // namespace
}  // namespace rovak::gui
