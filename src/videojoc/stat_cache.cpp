#include "videojoc/stat_cache.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/durable_file.h"
#include "base/hash.h"
#include "base/text.h"
#include "videojoc/partida_guardada.h"

namespace rovak {
namespace {

// The first line of the file; a file that starts otherwise is ignored whole.
constexpr std::string_view HEADER = "rovak-statcache 1\n";

// Per thread: the window's threads may each run a synchronisation (a preview
// needs no lock), and each must consult and restore only its own cache.
thread_local StatCache* installed = nullptr;

std::int64_t to_ns(const struct timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reads one decimal field ending in `end` from `text`, advancing past the separator.
template <typename T>
bool read_field(std::string_view& text, T& value, char end) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr == text.data() + text.size() || *ptr != end) return false;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
    return true;
}

bool is_hash(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modified_ns = to_ns(st.st_mtim);
    stamp.changed_ns = to_ns(st.st_ctim);
    return stamp;
}

std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each entry is one record: the stamp's fields, the time it was taken and the
// hash, separated by spaces, then the path's length, ':' and the path itself
// (which may hold any byte but NUL), then a line break.
StatCache StatCache::load(const std::string& file) {
    StatCache cache;
    std::ifstream in(file, std::ios::binary);
    if (!in) return cache;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::string_view rest = text;
    if (!rest.starts_with(HEADER)) return cache;
    rest.remove_prefix(HEADER.size());
    std::unordered_map<std::string, Entry> entries;
    while (!rest.empty()) {
        Entry entry;
        std::size_t path_size = 0;
        if (!read_field(rest, entry.stamp.device, ' ') || !read_field(rest, entry.stamp.inode, ' ') ||
            !read_field(rest, entry.stamp.size, ' ') || !read_field(rest, entry.stamp.modified_ns, ' ') ||
            !read_field(rest, entry.stamp.changed_ns, ' ') || !read_field(rest, entry.observed_ns, ' '))
            return cache;
        if (rest.size() < 65 || rest[64] != ' ' || !is_hash(rest.substr(0, 64))) return cache;
        entry.hash = std::string(rest.substr(0, 64));
        rest.remove_prefix(65);
        if (!read_field(rest, path_size, ':') || rest.size() < path_size + 1 || rest[path_size] != '\n')
            return cache;
        std::string path(rest.substr(0, path_size));
        rest.remove_prefix(path_size + 1);
        if (path.empty() || path.find('\0') != std::string::npos) return cache;
        entries.insert_or_assign(std::move(path), std::move(entry));
    }
    cache.m_entries = std::move(entries);
    return cache;
}

Result<void> StatCache::save(const std::string& file) const {
    const bool all_confirmed =
        std::all_of(m_entries.begin(), m_entries.end(), [](const auto& entry) { return entry.second.used; });
    if (!m_recorded && all_confirmed) return {};
    std::string text(HEADER);
    for (const auto& [path, entry] : m_entries) {
        if (!entry.used) continue;
        const FileStamp& s = entry.stamp;
        text += std::to_string(s.device) + ' ' + std::to_string(s.inode) + ' ' + std::to_string(s.size) +
                ' ' + std::to_string(s.modified_ns) + ' ' + std::to_string(s.changed_ns) + ' ' +
                std::to_string(entry.observed_ns) + ' ' + entry.hash + ' ' + std::to_string(path.size()) +
                ':' + path + '\n';
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    if (ec) return make_error(fill(tr("No es pot crear la carpeta de {}: {}"), {file, ec.message()}));
    return write_file_durably(file, text, 0600);
}

std::optional<std::string> StatCache::lookup(const std::string& path, const FileStamp& stamp,
                                             std::int64_t now_ns) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(path);
    if (found == m_entries.end()) return std::nullopt;
    Entry& entry = found->second;
    if (!(entry.stamp == stamp) || entry.observed_ns - stamp.changed_ns <= TIME_GRANULARITY_NS)
        return std::nullopt;
    // A clock set back by a lifetime or more also ends the entry, so that it cannot live on.
    const std::int64_t age = now_ns - entry.observed_ns;
    if (age >= MAX_AGE_NS || age <= -MAX_AGE_NS) return std::nullopt;
    entry.used = true;
    return entry.hash;
}

void StatCache::record(const std::string& path, const FileStamp& stamp, std::int64_t observed_ns,
                       std::string hash) {
    std::lock_guard lock(m_mutex);
    m_entries.insert_or_assign(path, Entry{stamp, observed_ns, std::move(hash), true});
    m_recorded = true;
}

std::string hash_file_with_cache(const std::string& path, const struct stat& st, std::int64_t observed_ns) {
    StatCache* cache = installed;
    if (cache == nullptr) return PartidaGuardada::hash_file(path);
    const FileStamp stamp = FileStamp::of(st);
    if (auto hash = cache->lookup(path, stamp, observed_ns)) return *hash;
    std::string hash = sha256_hex_of_file(path);
    // A file that could not be read is not recorded: reading it may work next time
    // without its metadata moving.
    if (hash.empty()) return PartidaGuardada::hash_file(path);
    cache->record(path, stamp, observed_ns, hash);
    return hash;
}

std::optional<std::string> cached_hash(const std::string& path, const struct stat& st, std::int64_t now_ns) {
    if (installed == nullptr) return std::nullopt;
    return installed->lookup(path, FileStamp::of(st), now_ns);
}

StatCache* installed_stat_cache() {
    return installed;
}

StatCacheScope::StatCacheScope(StatCache& cache) : m_previous(std::exchange(installed, &cache)) {}
StatCacheScope::~StatCacheScope() {
    installed = m_previous;
}

}  // namespace rovak
