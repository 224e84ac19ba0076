/*
 * Checks two functions of the sync logic: decide, which picks an action from the local, server and
 * last known hashes of a save, and nom_backup, which builds a backup's file name from a time and
 * the save's name. The first runs over a table with one labelled case per line. The second is
 * tested on exact names, then on long names, where properties of the result are checked and not
 * its full text.
 */
#include "videojoc/decisio.h"

#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace rovak {
namespace {

using Hash = std::optional<std::string>;

// An absent local or remota means that side does not hold the save; an absent expected means that
// nothing is to be done.
struct DecisionCase {
    const char* label;
    Hash local;
    Hash remota;
    Hash known;
    std::optional<Accio> expected;
};

// "h0" is a known hash that matches neither side, so in these cases whichever copies exist have
// changed since it was recorded.
const DecisionCase DECISION_CASES[] = {
    {"row 1: same content", "h1", "h1", std::nullopt, Accio::PartidaOk},
    {"row 1 comes before any known hash", "h1", "h1", "h0", Accio::PartidaOk},
    {"row 2: only the server changed", "h1", "h2", "h1", Accio::DescarregarRemotModificat},
    {"row 3: only the local copy changed", "h1", "h2", "h2", Accio::PujarLocalModificat},
    {"row 4: both changed", "h1", "h2", "h0", Accio::Conflicte},
    {"row 4: never synchronised and different", "h1", "h2", std::nullopt, Accio::Conflicte},
    {"row 5: deleted on the server, local unchanged", "h1", std::nullopt, "h1", Accio::EliminarLocal},
    {"row 6: new locally", "h1", std::nullopt, std::nullopt, Accio::PujarLocal},
    {"row 6: deleted on the server but changed locally", "h1", std::nullopt, "h0", Accio::PujarLocal},
    {"row 7: deleted locally, server unchanged", std::nullopt, "h1", "h1", Accio::EliminarRemot},
    {"row 8: new on the server", std::nullopt, "h1", std::nullopt, Accio::DescarregarRemota},
    {"row 8: deleted locally but changed on the server", std::nullopt, "h1", "h0", Accio::DescarregarRemota},
    // An absent known hash equals nothing, an empty hash included.
    {"absent known vs empty server hash", std::nullopt, "", std::nullopt, Accio::DescarregarRemota},
    {"absent known vs empty local hash", "", std::nullopt, std::nullopt, Accio::PujarLocal},
    {"absent known vs empty hashes on one side", "", "h1", std::nullopt, Accio::Conflicte},
    {"empty known hash is a hash like any other", std::nullopt, "", "", Accio::EliminarRemot},
    {"neither side holds the save", std::nullopt, std::nullopt, "h1", std::nullopt},
};

TEST(Decide, FollowsTheFirstMatchingRowOfTheTable) {
    for (const auto& c : DECISION_CASES) {
        // The optionals own the saves for the length of the iteration, so the pointers given to
        // decide stay valid. Name and path are the same throughout: only the hashes vary.
        std::optional<PartidaGuardada> local, remota;
        if (c.local) local = PartidaGuardada{"Joc", "x.sav", "/jocs/x.sav", *c.local, 0};
        if (c.remota) remota = PartidaGuardada{"Joc", "x.sav", "/jocs/x.sav", *c.remota, 0};
        auto accio =
            decide(local ? &*local : nullptr, remota ? &*remota : nullptr, c.known ? &*c.known : nullptr);
        EXPECT_EQ(accio, c.expected) << c.label;
    }
}

// mktime reads the fields as local time, so the expected stamps do not depend on the time zone of
// the machine.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                 int second, long nanoseconds) {
    std::tm parts{};
    // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A negative value makes mktime work out for itself whether summer time applies on that date.
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts)) +
           std::chrono::nanoseconds(nanoseconds);
}

TEST(NomBackup, LocalTimeStampWithNineDigitsOfNanoseconds) {
    EXPECT_EQ(nom_backup(local_time(2024, 3, 5, 14, 7, 9, 123456789), "x.sav"),
              "bck_20240305140709123456789_x.sav");
    // The 5 nanoseconds must come out as 000000005; without the padding, names would not sort by
    // time.
    EXPECT_EQ(nom_backup(local_time(1999, 12, 31, 23, 59, 59, 5), ".hidden"),
              "bck_19991231235959000000005_.hidden");
}

TEST(NomBackup, ANameTooLongForItsBackupLosesItsMiddleAndKeepsBothEnds) {
    const auto when = local_time(2024, 3, 5, 14, 7, 9, 123456789);
    const std::string stamp = "bck_20240305140709123456789_";
    // "é" is two bytes, so a cut at any byte could split a character.
    std::string long_accented = "inici_";
    while (long_accented.size() < 240) long_accented += "é";
    long_accented += "_final.sav";
    struct Case {
        std::string nom;
        bool shortened;
    };
    // The stamp takes 28 bytes (4 for "bck_", 14 of date and time, 9 of nanoseconds, 1 for "_"),
    // which leaves 227 of the 255 allowed. So 227 letters fit exactly and 228 is the first length
    // to be cut. The other two names have 238 and 250 bytes.
    for (const Case& c : std::vector<Case>{{std::string(227, 'a'), false},
                                           {std::string(228, 'a'), true},
                                           {"start_" + std::string(224, 'm') + "_end.sav", true},
                                           {long_accented, true}}) {
        SCOPED_TRACE(c.nom.size());
        const std::string backup = nom_backup(when, c.nom);
        EXPECT_LE(backup.size(), 255u);
        // Fatal, because the substr below relies on the stamp being there.
        ASSERT_EQ(backup.rfind(stamp, 0), 0u);
        const std::string part = backup.substr(stamp.size());
        if (!c.shortened) {
            EXPECT_EQ(part, c.nom);
            continue;
        }
        // A floor, so that shortening cannot throw away much more than it has to: at most five
        // bytes may go unused.
        EXPECT_GE(backup.size(), 250u);
        // None of the names contains '~', so the first one found is the mark that replaces the
        // middle.
        const auto cut = part.find('~');
        ASSERT_NE(cut, std::string::npos);
        EXPECT_EQ(c.nom.rfind(part.substr(0, cut), 0), 0u) << "the start is kept";
        EXPECT_TRUE(c.nom.ends_with(part.substr(cut + 1))) << "the end is kept";
        EXPECT_TRUE(part.ends_with(c.nom.substr(c.nom.size() - 8))) << "with its extension";
        // No character is cut: no lead byte just before the mark, no continuation byte after it.
        ASSERT_GT(cut, 0u);
        // "é" is C3 A9 in UTF-8. A whole one ends in A9, below C0, and passes; a cut one would
        // leave C3 and fail.
        EXPECT_LT(static_cast<unsigned char>(part[cut - 1]), 0xC0);
        // Continuation bytes have the form 10xxxxxx; A9 & C0 is 80, so half an "é" after the mark
        // is caught.
        EXPECT_NE(static_cast<unsigned char>(part[cut + 1]) & 0xC0, 0x80);
    }
}

}  // namespace
}  // namespace rovak
