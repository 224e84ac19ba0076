#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace rovak {

// What a file's metadata said when its content was hashed. A change of content
// moves at least one of these; the change time cannot be set back by anyone.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;  // since the epoch
    std::int64_t changed_ns = 0;   // since the epoch

    static FileStamp of(const struct stat& st);
    bool operator==(const FileStamp&) const = default;
};

// Hashes taken in earlier runs with the metadata their files had then, so that a
// file whose metadata has not moved since is not read again.
//
// A file written in the same tick of the file system's clock as the stat that
// recorded it could change again without its times moving (the racy-timestamp
// case): an entry is trusted only when its file's change time lies more than
// TIME_GRANULARITY_NS before the moment the entry was taken. Such a file is simply
// hashed again, and the fresh entry is trusted from then on.
//
// Some writes move no time at all (a second write through a shared mapping into a page
// that is still dirty): an entry is trusted for MAX_AGE_NS after its file was read, so
// every save is read again at least that often whatever its metadata says.
class StatCache {
public:
    // Coarse enough for file systems with two-second times and for the lag of the
    // kernel's coarse clock behind the fine one.
    static constexpr std::int64_t TIME_GRANULARITY_NS = 2'000'000'000;
    static constexpr std::int64_t MAX_AGE_NS = 24LL * 3600 * 1'000'000'000;

    // The cache in `file`; empty when it is missing, damaged or of another format,
    // which is never an error: everything is then hashed.
    static StatCache load(const std::string& file);
    // Writes the entries taken or confirmed since loading, durably, replacing `file`; leaves
    // the file alone when that would write back what it holds (every entry confirmed, none
    // recorded), as after a run in which nothing changed.
    Result<void> save(const std::string& file) const;

    // The hash recorded for `path` when the entry matches `stamp` and can be trusted at
    // `now_ns` (wall clock).
    std::optional<std::string> lookup(const std::string& path, const FileStamp& stamp, std::int64_t now_ns);
    // Records `hash` for `path`, as read after a stat taken at `observed_ns` (wall clock);
    // the entry's lifetime runs from then.
    void record(const std::string& path, const FileStamp& stamp, std::int64_t observed_ns, std::string hash);

    StatCache() = default;
    StatCache(StatCache&& other) noexcept
        : m_entries(std::move(other.m_entries)), m_recorded(other.m_recorded) {}
    StatCache& operator=(StatCache&&) = delete;

private:
    struct Entry {
        FileStamp stamp;
        std::int64_t observed_ns = 0;
        std::string hash;
        bool used = false;  // taken or confirmed in this run: only those are saved
    };
    std::unordered_map<std::string, Entry> m_entries;
    bool m_recorded = false;  // an entry was added or replaced since loading
    std::mutex m_mutex;
};

// The content hash of the file at `path` whose metadata is `st`: the cache's when
// one is installed and trusts its entry, otherwise read from the file (and then
// recorded in the installed cache).
std::string hash_file_with_cache(const std::string& path, const struct stat& st, std::int64_t observed_ns);

// The installed cache's hash for the file at `path` whose metadata is `st`, when it trusts its
// entry; nothing otherwise, and nothing is read.
std::optional<std::string> cached_hash(const std::string& path, const struct stat& st, std::int64_t now_ns);

// The cache that hashing on this thread consults, if any: a thread that hashes on behalf of
// this one installs the same.
StatCache* installed_stat_cache();

// Makes `cache` the one that hashing consults while this object lives.
class StatCacheScope {
public:
    explicit StatCacheScope(StatCache& cache);
    ~StatCacheScope();
    StatCacheScope(const StatCacheScope&) = delete;
    StatCacheScope& operator=(const StatCacheScope&) = delete;

private:
    StatCache* m_previous;
};

// The wall clock in nanoseconds since the epoch.
std::int64_t wall_clock_ns();

}  // namespace rovak
