#pragma once

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/fd_guard.h"
#include "base/result.h"

namespace rovak {

// Temporary files that durable writes leave behind when interrupted are named
// TEMP_FILE_PREFIX, six random letters or digits, then TEMP_FILE_SUFFIX; scans never
// take them for saves.
inline constexpr std::string_view TEMP_FILE_PREFIX = ".rovak-tmp-";
inline constexpr std::string_view TEMP_FILE_SUFFIX = ".rovak-part";

// Whether a file name is one that this program gives its temporary files: the current form,
// or the older one without the suffix. Anything else (a user's ".rovak-tmp-mine.sav") is not.
bool is_temp_file_name(std::string_view name);

// Replaces the file at `path` with `data` so that a crash or a failed write
// never leaves it half-written: the bytes go to a temporary file (named with
// TEMP_FILE_PREFIX) in the same folder, which is flushed to storage and then
// renamed over `path`; the folder is flushed last (or at the end of
// the run, see FolderFlushes). A symbolic link at `path`
// is followed: its target is replaced and the link stays. A link whose target
// does not exist is refused: nothing is ever created through one. An existing file
// keeps its permission bits unless `force_mode` is set; a new one gets `mode`
// less the umask (exactly `mode` when forced). Errors name the step.
Result<void> write_file_durably(const std::string& path, std::string_view data, mode_t mode,
                                bool force_mode = false);

// A new, empty temporary file in a folder, named with TEMP_FILE_PREFIX and open for writing.
// It is removed when it goes out of scope, unless `keep_as` put it in place.
class TempFile {
public:
    static Result<TempFile> create(const std::string& folder);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return m_fd.get(); }
    const std::string& path() const { return m_path; }
    // Flushes the file to storage, closes it, renames it over `target` and flushes the folder
    // (now, or at the end of the run: see FolderFlushes).
    Result<void> keep_as(const std::string& target);
    // The same for a file already flushed, and only where no name exists: false when one does,
    // or when the file system cannot tell (the caller then writes the usual way).
    Result<bool> keep_flushed_as_new(const std::string& target);
    // The same for a file whose content may not be on storage yet (one handed back by
    // `exchange_file_durably` or `move_aside`): it is flushed first.
    Result<bool> keep_as_new(const std::string& target);
    // Flushes the file, closes it and exchanges it with the existing `target`, flushing the folder
    // as `keep_as` does: this object then names the former file. False, with nothing changed,
    // where the file system cannot exchange names.
    Result<bool> exchange_with(const std::string& target);
    // Removes the file durably now, rather than when the object goes.
    Result<void> remove();

private:
    friend Result<TempFile> move_aside(const std::string& path);
    TempFile(std::string path, FdGuard fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}
    std::string m_path;
    FdGuard m_fd;
    bool m_in_place = false;
};

// A file to take the place of `path` once its bytes are in: an empty temporary file beside the
// final target of any links at `path`, with the permission bits `write_file_durably` would give
// it. For a caller that writes the bytes as they come rather than from memory; it then puts the
// file in place with `temp.keep_as(target)` or `temp.exchange_with(target)`. A link whose
// target does not exist is refused, as `write_file_durably` refuses it.
struct Replacement {
    std::string target;
    TempFile temp;
};
Result<Replacement> prepare_replacement(const std::string& path, mode_t mode, bool force_mode = false);

// The same replacement of an existing file, done by exchanging the two names in one step
// (renameat2 RENAME_EXCHANGE), so that nothing written to the old file before that step can
// go unseen: the old file is handed back under a temporary name, for the caller to check and
// keep or let go (it is removed when the returned object goes). Empty, with nothing changed,
// where the file system cannot exchange names or no file is there to exchange with.
Result<std::optional<TempFile>> exchange_file_durably(const std::string& path, std::string_view data,
                                                      mode_t mode);

// Moves the file at `path` to a temporary name in its folder, for the caller to check before
// letting it go (removed when the returned object goes) or to put it back with
// `keep_flushed_as_new`. The name is the one removed: a symbolic link is moved, not its target.
Result<TempFile> move_aside(const std::string& path);

// New files written ahead as a group and flushed to storage together, by one flush of their
// file system instead of one per file: a thousand small saves cost one flush, not a thousand.
// Each is put in place later, on its own, and never over a name that exists by then. Files
// never put in place are removed when the group goes.
class PrewrittenFiles {
public:
    PrewrittenFiles() = default;
    PrewrittenFiles(const PrewrittenFiles&) = delete;
    PrewrittenFiles& operator=(const PrewrittenFiles&) = delete;

    // Writes `data` to a temporary file in `folder`, kept under `key`, with `mode` less the umask.
    Result<void> add(const std::string& key, const std::string& folder, std::string_view data, mode_t mode);
    // Flushes every file added since the last flush. On failure they are all dropped.
    Result<void> flush();
    bool contains(const std::string& key) const { return m_files.contains(key); }
    // Renames the flushed file kept under `key` to `target`, unless a name exists there or
    // the file system cannot make sure of that (then false, and the file is dropped); the
    // folder is flushed as durable writes flush theirs.
    Result<bool> put(const std::string& key, const std::string& target);
    void drop(const std::string& key) { m_files.erase(key); }

private:
    struct File {
        TempFile temp;
        bool flushed = false;
    };
    std::map<std::string, File> m_files;
};

// Writes every byte to `fd`, retrying partial and interrupted writes.
Result<void> write_all(int fd, std::string_view data, const std::string& what);

// Asks the kernel to start writing `length` bytes of `fd` from `offset` to the disk now, without
// waiting, so that a later fsync finds most of a large file written already instead of all of it
// still to write. A hint: nothing is promised, and the fsync still reports any failure.
void begin_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Flushes the folder that holds `path`, so a rename or removal in it is durable.
Result<void> fsync_parent_folder(const std::string& path);

// Removes the file at `path` durably: its folder is flushed, now or with the run's flushes.
Result<void> remove_file_durably(const std::string& path);

// The folder flushes of one synchronisation run, put off to its end: a run that
// writes a thousand files into one folder then flushes that folder once, not a
// thousand times. While an object lives it is installed for its thread, and the
// durable writes and removals above leave their folder's flush to it.
// Whatever the run records as done (the known saves) must be recorded only after
// `flush` succeeded, so a crash never records a file whose name was not durable.
// Before a name is replaced or removed, every flush put off so far is done: a
// copy made earlier (a backup, a history copy) is durable before the content it
// keeps is overwritten. The object flushes what is left when it goes, at best.
class FolderFlushes {
public:
    FolderFlushes();
    ~FolderFlushes();
    FolderFlushes(const FolderFlushes&) = delete;
    FolderFlushes& operator=(const FolderFlushes&) = delete;

    // Flushes every folder put off so far, each once, then tells `on_flushed`.
    Result<void> flush();
    // Called after every flush that succeeded: everything written so far is durable then, so a
    // record of what the run has done can be written down without describing a file a crash
    // could still take back.
    void set_on_flushed(std::function<void()> on_flushed) { m_on_flushed = std::move(on_flushed); }

    // The folder holding `path` flushed now, or put off when a run is installed on this thread.
    static Result<void> of_parent(const std::string& path);
    // Flushes now what the installed run (if any) put off; called before a name loses its content.
    static Result<void> before_replacing();

private:
    std::set<std::string> m_folders;
    std::function<void()> m_on_flushed;
    FolderFlushes* m_previous;
};

// "step path: reason" for the current errno.
Error system_error(std::string_view step, const std::string& path);

}  // namespace rovak
