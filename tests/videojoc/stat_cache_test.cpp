#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/hash.h"
#include "support/temp_dir.h"
#include "videojoc/partida_guardada.h"
#include "videojoc/stat_cache.h"

namespace rovak::test {
namespace {

FileStamp stamp_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return FileStamp::of(st);
}

std::string hash_through(StatCache& cache, const std::string& path) {
    StatCacheScope scope(cache);
    auto partida = PartidaGuardada::new_(path);
    EXPECT_TRUE(partida.ok());
    return partida->hash;
}

// A rewrite of the same size in the same tick of the clock as the stat that
// recorded the old content can leave every field of the metadata as it was. The
// cache must then read the file again: here the entry holds the old content's
// hash with the new content's metadata, taken just after its change time.
TEST(StatCache, RacyEntriesAreNotTrusted) {
    TempDir dir;
    const std::string path = (dir / "slot.sav").string();
    write_file(path, "aaaa");
    const std::string old_hash = sha256_hex("aaaa");
    write_file(path, "bbbb");  // same size, within the same second
    const FileStamp stamp = stamp_of(path);

    StatCache racy;
    racy.record(path, stamp, stamp.changed_ns + StatCache::TIME_GRANULARITY_NS / 2, old_hash);
    EXPECT_EQ(hash_through(racy, path), sha256_hex("bbbb"));

    // Taken well after the change time, the same entry is believed without reading.
    StatCache settled;
    settled.record(path, stamp, stamp.changed_ns + 2 * StatCache::TIME_GRANULARITY_NS, old_hash);
    EXPECT_EQ(hash_through(settled, path), old_hash);
}

// A write through a shared mapping into a page that is still dirty moves no time, so an
// entry must stop being trusted some time after its file was read, whatever the stamp.
TEST(StatCache, EntriesExpireAfterTheirLifetime) {
    TempDir dir;
    const std::string path = (dir / "slot.sav").string();
    write_file(path, "dades");
    const FileStamp stamp = stamp_of(path);
    const std::int64_t read_at = stamp.changed_ns + 2 * StatCache::TIME_GRANULARITY_NS;
    const std::string stale = sha256_hex("abans");
    const struct {
        std::int64_t now;
        bool trusted;
    } cases[] = {
        {read_at, true},
        {read_at + StatCache::MAX_AGE_NS - 1, true},
        {read_at + StatCache::MAX_AGE_NS, false},
        {read_at - StatCache::MAX_AGE_NS, false},  // the clock went far back
    };
    for (const auto& c : cases) {
        StatCache cache;
        cache.record(path, stamp, read_at, stale);
        EXPECT_EQ(cache.lookup(path, stamp, c.now), c.trusted ? std::optional(stale) : std::nullopt)
            << c.now - read_at;
    }
}

TEST(StatCache, SameSizeRewriteWithinTheSameSecondIsSeen) {
    TempDir dir;
    const std::string path = (dir / "slot.sav").string();
    StatCache cache;
    write_file(path, "primer");
    EXPECT_EQ(hash_through(cache, path), sha256_hex("primer"));
    write_file(path, "segon!");
    EXPECT_EQ(hash_through(cache, path), sha256_hex("segon!"));
}

TEST(StatCache, AnyChangeOfMetadataIsRehashed) {
    TempDir dir;
    const std::string path = (dir / "slot.sav").string();
    write_file(path, "dades");
    const FileStamp stamp = stamp_of(path);
    const std::int64_t later = stamp.changed_ns + 2 * StatCache::TIME_GRANULARITY_NS;
    auto changed = [&](auto change) {
        FileStamp other = stamp;
        change(other);
        return other;
    };
    for (const FileStamp& recorded : {
             changed([](FileStamp& s) { s.size += 1; }),
             changed([](FileStamp& s) { s.modified_ns += 1; }),
             changed([](FileStamp& s) { s.changed_ns -= 1; }),
             changed([](FileStamp& s) { s.inode += 1; }),
             changed([](FileStamp& s) { s.device += 1; }),
         }) {
        StatCache cache;
        cache.record(path, recorded, later, sha256_hex("una altra"));
        EXPECT_EQ(hash_through(cache, path), sha256_hex("dades"));
    }
}

// Saving writes the file again only when it would change: an entry recorded, or one loaded
// that no file confirmed in this run (it is dropped).
TEST(StatCache, SavingWritesOnlyWhatChanged) {
    TempDir dir;
    const std::string one = (dir / "one.sav").string(), two = (dir / "two.sav").string();
    write_file(one, "1");
    write_file(two, "2");
    const std::string file = (dir / "statcache").string();
    {
        StatCache cache;
        for (const std::string& save : {one, two}) {
            const FileStamp stamp = stamp_of(save);
            cache.record(save, stamp, stamp.changed_ns + 2 * StatCache::TIME_GRANULARITY_NS,
                         sha256_hex(save));
        }
        ASSERT_TRUE(cache.save(file).ok());
    }
    const auto never = std::filesystem::file_time_type{};
    // lookups: the saves a run looks up (and how); rewritten: whether saving then writes.
    const struct {
        const char* what;
        std::function<void(StatCache&)> lookups;
        bool rewritten;
    } cases[] = {
        {"every entry confirmed",
         [&](StatCache& c) {
             for (const std::string& save : {one, two}) hash_through(c, save);
         },
         false},
        {"one entry not looked up", [&](StatCache& c) { hash_through(c, one); }, true},
        {"one entry recorded anew",
         [&](StatCache& c) {
             hash_through(c, one);
             c.record(two, stamp_of(two), 0, sha256_hex("2"));
         },
         true},
    };
    for (const auto& c : cases) {
        std::filesystem::last_write_time(file, never);
        const std::string before = read_file(file);
        StatCache loaded = StatCache::load(file);
        c.lookups(loaded);
        ASSERT_TRUE(loaded.save(file).ok()) << c.what;
        EXPECT_EQ(std::filesystem::last_write_time(file) != never, c.rewritten) << c.what;
        if (c.rewritten) {
            write_file(file, before);  // both entries again, for the next case
        } else {
            EXPECT_EQ(read_file(file), before) << c.what;
        }
    }
}

TEST(StatCache, SavedEntriesComeBackAndDamagedFilesAreIgnored) {
    TempDir dir;
    const std::string save = (dir / "slot amb\nsalt.sav").string();
    write_file(save, "dades");
    const FileStamp stamp = stamp_of(save);
    const std::string fake = sha256_hex("registrat");
    const std::string file = (dir / "estat" / "statcache").string();
    {
        StatCache cache;
        cache.record(save, stamp, stamp.changed_ns + 2 * StatCache::TIME_GRANULARITY_NS, fake);
        ASSERT_TRUE(cache.save(file).ok());
    }
    StatCache loaded = StatCache::load(file);
    EXPECT_EQ(hash_through(loaded, save), fake);

    const std::string good = read_file(file);
    const std::string damaged[] = {
        "",
        "rovak-statcache 0\n" + good.substr(good.find('\n') + 1),  // an older format
        good.substr(0, good.size() - 2),                           // cut short
        std::string(good).replace(good.find(fake), 1, "G"),        // not a hash
        std::string(good).replace(good.rfind(':') - 2, 1, "9"),    // a wrong path length
        good + "garbage\n",
    };
    for (const std::string& text : damaged) {
        write_file(file, text);
        StatCache cache = StatCache::load(file);
        EXPECT_EQ(hash_through(cache, save), sha256_hex("dades")) << text;
    }
    std::filesystem::remove(file);
    StatCache missing = StatCache::load(file);
    EXPECT_EQ(hash_through(missing, save), sha256_hex("dades"));
}

}  // namespace
}  // namespace rovak::test
