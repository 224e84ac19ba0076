/*
 * Replaces, moves and removes files through temporary names in the same folder, so a name changes
 * hands in one rename. Content is written and flushed first, then the name is changed, then the
 * folder is flushed; that order keeps a crash from leaving a durable name on missing bytes. Folder
 * flushes go through a thread-local pointer to the innermost `FolderFlushes`, which collects them,
 * or happen at once when there is none. `TempFile` owns its name until a rename gives it away, so
 * an early return on an error removes the temporary file.
 */
#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/fd_guard.h"

namespace rovak {
namespace {

// A bare name such as "a.sav" has an empty parent, which stands for the current folder and becomes
// ".".
std::string parent_of(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Where the bytes really go: the final target of a chain of symbolic links,
// so replacing a linked save rewrites the target and keeps the link.
std::string resolve_links(const std::string& path) {
    // Follows one link per round and stops at the first name that is not a link or does not exist,
    // so a dangling link yields its missing target for the caller to detect. The cap of 40 rounds
    // ends a loop of links.
    std::string current = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        auto target = std::filesystem::read_symlink(current, ec);
        if (ec) return current;
        // A relative target counts from the folder of the link: "../b/x" read from "/a/l" becomes
        // "/a/../b/x".
        if (target.is_relative()) target = std::filesystem::path(parent_of(current)) / target;
        current = target.string();
    }
    return current;
}

thread_local FolderFlushes* installed_flushes = nullptr;

// Uses `lstat`, so a dangling link counts as an existing name.
bool name_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Error system_error(std::string_view step, const std::string& path) {
    // Saved before any string is built, since an allocation may change errno. Callers must come
    // here straight after the failing call.
    int saved = errno;
    return make_error(std::string(step) + " " + path + ": " + std::strerror(saved));
}

Result<void> write_all(int fd, std::string_view data, const std::string& what) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error("write", what);
        }
        // A write may take only part of the data: if 4 of 10 bytes go through, the next call
        // starts at byte 4 with 6 left.
        done += static_cast<size_t>(n);
    }
    return {};
}

void begin_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
}

Result<void> fsync_parent_folder(const std::string& path) {
    std::string folder = parent_of(path);
    FdGuard fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return system_error("open folder", folder);
    // EINVAL means the file system offers no flush for a folder, so it is not counted as a
    // failure.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return system_error("fsync folder", folder);
    return {};
}

Result<void> remove_file_durably(const std::string& path) {
    RK_TRY_VOID(FolderFlushes::before_replacing());
    if (::unlink(path.c_str()) != 0) return system_error("remove", path);
    return FolderFlushes::of_parent(path);
}

// Keeps the run installed before this one, so runs can nest; they must end in reverse order, on
// the thread that started them.
FolderFlushes::FolderFlushes() : m_previous(std::exchange(installed_flushes, this)) {}

FolderFlushes::~FolderFlushes() {
    (void)flush();
    // Restored only after the last flush, whose error has nowhere to go from a destructor. A
    // caller that needs the result calls `flush` itself.
    installed_flushes = m_previous;
}

Result<void> FolderFlushes::flush() {
    // A folder whose flush failed stays pending, for the attempt when the object goes.
    while (!m_folders.empty()) {
        // The set holds folders, while the function flushes the parent of what it is given; "/."
        // makes "/a/b" come out as its own parent.
        RK_TRY_VOID(fsync_parent_folder(*m_folders.begin() + "/."));
        m_folders.erase(m_folders.begin());
    }
    if (m_on_flushed) m_on_flushed();
    return {};
}

Result<void> FolderFlushes::of_parent(const std::string& path) {
    if (installed_flushes == nullptr) return fsync_parent_folder(path);
    installed_flushes->m_folders.insert(parent_of(path));
    return {};
}

Result<void> FolderFlushes::before_replacing() {
    // With no run installed nothing is pending, because `of_parent` has already flushed each
    // folder on the spot.
    return installed_flushes == nullptr ? Result<void>{} : installed_flushes->flush();
}

Result<Replacement> prepare_replacement(const std::string& path, mode_t mode, bool force_mode) {
    std::string target = resolve_links(path);
    // A link whose target is missing would have the file created wherever it points, which
    // may be anywhere outside the folder the link is in.
    struct stat linked {};
    if (target != path && ::lstat(target.c_str(), &linked) != 0)
        return make_error("l'enllaç " + path + " apunta a " + target +
                          ", que no existeix: no s'hi crea cap fitxer.");
    RK_TRY_ASSIGN(TempFile temp, TempFile::create(parent_of(target)));

    // An existing file keeps its permission bits; a new one gets `mode` less the umask.
    struct stat existing {};
    mode_t final_mode;
    if (force_mode) {
        final_mode = mode;
    } else if (::stat(target.c_str(), &existing) == 0) {
        // Keeps the permission, set-id and sticky bits and drops the file type that `st_mode` also
        // carries.
        final_mode = existing.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        // For example, mode 0666 with a umask of 022 gives 0644.
        final_mode = mode & ~mask;
    }
    // `mkostemps` creates the file with mode 0600, so the bits are set here, before the file can
    // take the target's name. `fchmod` ignores the umask, hence the subtraction above.
    if (::fchmod(temp.fd(), final_mode) != 0) return system_error("chmod", temp.path());
    return Replacement{std::move(target), std::move(temp)};
}

namespace {

Result<Replacement> prepare_replacement_with(const std::string& path, std::string_view data, mode_t mode,
                                             bool force_mode) {
    RK_TRY_ASSIGN(Replacement replacement, prepare_replacement(path, mode, force_mode));
    RK_TRY_VOID(write_all(replacement.temp.fd(), data, replacement.temp.path()));
    return replacement;
}

}  // namespace

Result<void> write_file_durably(const std::string& path, std::string_view data, mode_t mode,
                                bool force_mode) {
    RK_TRY_ASSIGN(Replacement replacement, prepare_replacement_with(path, data, mode, force_mode));
    return replacement.temp.keep_as(replacement.target);
}

Result<std::optional<TempFile>> exchange_file_durably(const std::string& path, std::string_view data,
                                                      mode_t mode) {
    // Checked before anything is written, so a missing file costs no temporary one.
    if (!name_exists(resolve_links(path))) return std::optional<TempFile>{};
    RK_TRY_ASSIGN(Replacement replacement, prepare_replacement_with(path, data, mode, false));
    RK_TRY_ASSIGN(bool exchanged, replacement.temp.exchange_with(replacement.target));
    if (!exchanged) return std::optional<TempFile>{};
    return std::optional<TempFile>{std::move(replacement.temp)};
}

Result<TempFile> move_aside(const std::string& path) {
    RK_TRY_ASSIGN(TempFile aside, TempFile::create(parent_of(path)));
    if (::close(aside.m_fd.release()) != 0) return system_error("close", aside.path());
    // Over the empty temporary file just made, so the name is one nobody else holds.
    RK_TRY_VOID(FolderFlushes::before_replacing());
    // From here the temporary name holds the caller's file, and `aside` still owns that name:
    // letting the object go deletes the content.
    if (::rename(path.c_str(), aside.path().c_str()) != 0) return system_error("move aside", path);
    RK_TRY_VOID(FolderFlushes::of_parent(path));
    return aside;
}

bool is_temp_file_name(std::string_view name) {
    if (!name.starts_with(TEMP_FILE_PREFIX)) return false;
    name.remove_prefix(TEMP_FILE_PREFIX.size());
    if (name.size() < 6) return false;
    // In ".rovak-tmp-mine.sav" the six characters are "mine.s", and the dot rules the name out.
    // After six good ones only the suffix or nothing may follow, so ".rovak-tmp-a1B2c3x" is
    // refused too.
    for (char c : name.substr(0, 6))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    name.remove_prefix(6);
    return name.empty() || name == TEMP_FILE_SUFFIX;
}

Result<TempFile> TempFile::create(const std::string& folder) {
    std::string path =
        folder + "/" + std::string(TEMP_FILE_PREFIX) + "XXXXXX" + std::string(TEMP_FILE_SUFFIX);
    // The call overwrites the X's in `path` with the name it chose; the suffix length tells it
    // where they end.
    FdGuard fd(::mkostemps(path.data(), static_cast<int>(TEMP_FILE_SUFFIX.size()), O_CLOEXEC));
    if (fd.get() < 0) return system_error("create temporary file in", folder);
    return TempFile(std::move(path), std::move(fd));
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::move(other.m_fd)), m_in_place(other.m_in_place) {
    other.m_in_place = true;  // the moved-from object owns no file
}

TempFile::~TempFile() {
    if (!m_in_place) ::unlink(m_path.c_str());
}

Result<void> TempFile::keep_as(const std::string& target) {
    if (m_fd.get() < 0) {
        // Closed already (an exchange that the file system refused): flushed through a new descriptor.
        FdGuard fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) return system_error("open", m_path);
        if (::fsync(fd.get()) != 0) return system_error("fsync", m_path);
    } else {
        if (::fsync(m_fd.get()) != 0) return system_error("fsync", m_path);
        if (::close(m_fd.release()) != 0) return system_error("close", m_path);
    }
    // Only a name that already exists can lose content, so a new file leaves the pending folder
    // flushes to the end of the run.
    if (name_exists(target)) RK_TRY_VOID(FolderFlushes::before_replacing());
    if (::rename(m_path.c_str(), target.c_str()) != 0) return system_error("rename over", target);
    m_in_place = true;
    return FolderFlushes::of_parent(target);
}

Result<bool> TempFile::keep_flushed_as_new(const std::string& target) {
    // Closes without flushing: the caller must have put the content on storage already. On false
    // the object still owns the file, now closed, which is why `keep_as` and `keep_as_new` can
    // reopen it by path.
    if (m_fd.get() >= 0 && ::close(m_fd.release()) != 0) return system_error("close", m_path);
    // Never over a name that appeared since the caller looked: the game may have just made it.
    if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system that cannot promise "no replace" gets the usual durable write instead.
        if (errno == EEXIST || errno == EINVAL || errno == ENOSYS) return false;
        return system_error("rename to", target);
    }
    m_in_place = true;
    RK_TRY_VOID(FolderFlushes::of_parent(target));
    return true;
}

Result<bool> TempFile::keep_as_new(const std::string& target) {
    if (m_fd.get() < 0) {
        FdGuard fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) return system_error("open", m_path);
        if (::fsync(fd.get()) != 0) return system_error("fsync", m_path);
    } else if (::fsync(m_fd.get()) != 0) {
        return system_error("fsync", m_path);
    }
    return keep_flushed_as_new(target);
}

Result<bool> TempFile::exchange_with(const std::string& target) {
    if (m_fd.get() >= 0) {
        if (::fsync(m_fd.get()) != 0) return system_error("fsync", m_path);
        if (::close(m_fd.release()) != 0) return system_error("close", m_path);
    }
    // The former content of `target` may be deleted soon after the exchange, so copies made
    // earlier must be durable first.
    RK_TRY_VOID(FolderFlushes::before_replacing());
    if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) return false;
        return system_error("exchange with", target);
    }
    RK_TRY_VOID(FolderFlushes::of_parent(target));
    // `m_in_place` stays false on purpose: the temporary name now holds the former file, which the
    // destructor removes unless the caller keeps it.
    return true;
}

Result<void> TempFile::remove() {
    if (m_in_place) return {};
    if (m_fd.get() >= 0) ::close(m_fd.release());
    RK_TRY_VOID(remove_file_durably(m_path));
    // Set only after the removal succeeded, so that after a failure the destructor tries once
    // more.
    m_in_place = true;
    return {};
}

Result<void> PrewrittenFiles::add(const std::string& key, const std::string& folder, std::string_view data,
                                  mode_t mode) {
    RK_TRY_ASSIGN(TempFile temp, TempFile::create(folder));
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(temp.fd(), mode & ~mask) != 0) return system_error("chmod", temp.path());
    RK_TRY_VOID(write_all(temp.fd(), data, temp.path()));
    // `emplace` would leave an existing entry as it is, so the old one goes first, and its
    // temporary file with it. The new entry starts unflushed, and `put` refuses it until `flush`
    // has succeeded.
    m_files.erase(key);
    m_files.emplace(key, File{std::move(temp), false});
    return {};
}

Result<void> PrewrittenFiles::flush() {
    // One flush for each file system the files are on; nearly always one.
    std::set<dev_t> flushed;
    Result<void> result;
    for (auto& [key, file] : m_files) {
        if (file.flushed) continue;
        struct stat st {};
        if (::fstat(file.temp.fd(), &st) != 0) {
            result = system_error("stat", file.temp.path());
            break;
        }
        // `insert` reports true only for the first file on each device, so a thousand files on one
        // file system cost a single `syncfs`.
        if (flushed.insert(st.st_dev).second && ::syncfs(file.temp.fd()) != 0) {
            result = system_error("syncfs", file.temp.path());
            break;
        }
    }
    if (!result.ok()) {
        // Files from an earlier successful flush stay usable; only those this call was to cover
        // are dropped.
        std::erase_if(m_files, [](const auto& entry) { return !entry.second.flushed; });
        return result;
    }
    // Marked only once every file system has been flushed, so a failure halfway leaves no new file
    // marked.
    for (auto& [key, file] : m_files) file.flushed = true;
    return {};
}

Result<bool> PrewrittenFiles::put(const std::string& key, const std::string& target) {
    auto found = m_files.find(key);
    if (found == m_files.end() || !found->second.flushed) return false;
    Result<bool> put = found->second.temp.keep_flushed_as_new(target);
    // The entry goes whatever the result. After a successful rename its destructor leaves the file
    // alone; otherwise it deletes the temporary one, and the caller must write the data again.
    m_files.erase(found);
    return put;
}

}  // namespace rovak
