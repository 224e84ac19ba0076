/*
 * Turns the path of a save into a record of its name, folder name and content hash, and carries
 * out the file operations behind that record. Records get their hash through the stat cache, so an
 * unchanged file need not be read again. Whole-content writes go straight to the durable-file
 * helpers, while streamed ones prepare a replacement, fill it, then put or exchange it into place.
 * The streaming and whole-file readers stat the open file before and after reading and fail if it
 * moved in between.
 */
#include "videojoc/partida_guardada.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/durable_file.h"
#include "base/fd_guard.h"
#include "base/hash.h"
#include "base/text.h"
#include "videojoc/mod.h"
#include "videojoc/stat_cache.h"

namespace rovak {
namespace {

// The view borrows the bytes, so `bytes` must outlive every use of it.
std::string_view as_text(const Contingut& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The path text before its last component, keeping what the caller wrote.
std::string_view folder_part(std::string_view path) {
    // Each pass strips one character, so mixed endings unwind step by step: "a/b/." becomes
    // "a/b/", then "a/b", and the result is "a/".
    for (;;) {
        if (!path.empty() && path.back() == '/')
            path.remove_suffix(1);
        else if (path == "." || path.ends_with("/."))
            path.remove_suffix(1);
        else
            break;
    }
    auto slash = path.rfind('/');
    // A bare file name has no folder text, which leaves the record's `videojoc` empty.
    if (slash == std::string_view::npos) return {};
    return path.substr(0, slash + 1);
}

}  // namespace

// Walks the components from the left and remembers the latest that is neither empty nor ".":
// "joc/./slot.sav/" gives "slot.sav". Only a final ".." is refused; "a/../b" gives "b".
std::string last_path_component(std::string_view path) {
    std::string_view last;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        // With no separator left, `next` becomes the size and `pos` then passes it, which ends the
        // loop.
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(pos, next - pos);
        if (!part.empty() && part != ".") last = part;
        pos = next + 1;
    }
    if (last == "..") return {};
    return std::string(last);
}

Result<PartidaGuardada> PartidaGuardada::new_(std::string path) {
    std::string nom = last_path_component(path);
    if (nom.empty()) return make_error(fill(tr("La ruta {} no és correcte!"), {path}));

    PartidaGuardada partida;
    // The game is named after the folder holding the save: "/saves/joc/slot.sav" gives "joc".
    partida.videojoc = last_path_component(folder_part(path));
    partida.nom = std::move(nom);
    struct stat st {};
    // Taken before the stat, so the recorded time is never later than the stamp it goes with. The
    // cache trusts an entry only when this time is far enough past the file's change time; a later
    // reading could make a just-changed file look settled.
    const std::int64_t observed_ns = wall_clock_ns();
    // Any stat failure, not just a missing file, leaves the hash empty and the stamp 0.
    if (::stat(path.c_str(), &st) == 0) {
        partida.hash = hash_file_with_cache(path, st, observed_ns);
        // Only the fraction within the second, at most 999,999,999, so it fits 32 bits but cannot
        // order two files by age.
        partida.modificat_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    }
    // Moved last, because the stat, the hash and the names above still read `path`.
    partida.path = std::move(path);
    return partida;
}

std::optional<PartidaGuardada> PartidaGuardada::new_from_cache(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Here the time only serves to judge the entry's age; nothing is recorded, so it may be read
    // after the stat.
    std::optional<std::string> hash = cached_hash(path, st, wall_clock_ns());
    if (!hash) return std::nullopt;
    PartidaGuardada partida;
    partida.nom = last_path_component(path);
    if (partida.nom.empty()) return std::nullopt;
    partida.videojoc = last_path_component(folder_part(path));
    partida.hash = std::move(*hash);
    partida.modificat_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    partida.path = path;
    return partida;
}

PartidaGuardada PartidaGuardada::with_videojoc(const Videojoc& joc) && {
    videojoc = joc.nom;
    // `*this` is an lvalue even in an rvalue-qualified method; without the move the record would
    // be copied.
    return std::move(*this);
}

PartidaGuardada PartidaGuardada::from_partida_guardada(const PartidaGuardada& other) {
    return other;
}

std::string PartidaGuardada::hash_file(const std::string& path) {
    std::string hash = sha256_hex_of_file(path);
    // An unreadable file and an empty one give the same hash here; `hash_llegit` returns an error
    // instead.
    return hash.empty() ? sha256_hex(std::string_view{}) : hash;
}

namespace {

// The durable write names its temporary file; the user needs the save's name.
Result<void> with_save_path(Result<void> result, const std::string& path) {
    if (result.ok()) return result;
    return make_error(fill(tr("No s'ha pogut escriure {}: {}"), {path, result.error().message}));
}

}  // namespace

Result<void> PartidaGuardada::write_file_sync(const Contingut& contingut) const {
    return with_save_path(write_file_durably(path, as_text(contingut), SAVE_FILE_MODE), path);
}

Result<std::optional<TempFile>> PartidaGuardada::intercanviar_fitxer(const Contingut& contingut) const {
    Result<std::optional<TempFile>> intercanviat =
        exchange_file_durably(path, as_text(contingut), SAVE_FILE_MODE);
    if (!intercanviat.ok())
        return make_error(fill(tr("No s'ha pogut escriure {}: {}"), {path, intercanviat.error().message}));
    return intercanviat;
}

Result<Replacement> PartidaGuardada::preparar_substitut() const {
    Result<Replacement> substitut = prepare_replacement(path, SAVE_FILE_MODE);
    if (!substitut.ok())
        return make_error(fill(tr("No s'ha pogut escriure {}: {}"), {path, substitut.error().message}));
    return substitut;
}

Result<void> PartidaGuardada::posar(Replacement substitut) const {
    // The target can differ from `path` when the save is a link, yet the error names `path`, the
    // one the user knows.
    return with_save_path(substitut.temp.keep_as(substitut.target), path);
}

Result<std::optional<TempFile>> PartidaGuardada::intercanviar(Replacement& substitut) const {
    struct stat st {};
    // Looks at the name itself without following a link. With nothing there to exchange,
    // `substitut` is untouched and can still go to `posar`.
    if (::lstat(substitut.target.c_str(), &st) != 0) return std::optional<TempFile>{};
    Result<bool> intercanviat = substitut.temp.exchange_with(substitut.target);
    if (!intercanviat.ok())
        return make_error(fill(tr("No s'ha pogut escriure {}: {}"), {path, intercanviat.error().message}));
    if (!*intercanviat) return std::optional<TempFile>{};
    // After the exchange the temporary name holds the former save, and its ownership passes to the
    // caller. `substitut` has given up its file and must not be used with `posar` afterwards.
    return std::optional<TempFile>{std::move(substitut.temp)};
}

Result<void> PartidaGuardada::duplicar_fitxer(std::string nom_nou) const {
    PartidaGuardada copia = *this;
    // Only the path is changed, as the calls made on `copia` use nothing else of the record.
    copia.path = (std::filesystem::path(path).parent_path() / nom_nou).string();
    RK_TRY_ASSIGN(Replacement substitut, copia.preparar_substitut());
    // Reads from this save, not from `copia`. If it changes during the copy, the method returns
    // here and the new name is never put in place.
    RK_TRY_VOID(copiar_en(substitut.temp.fd(), substitut.temp.path()));
    return copia.posar(std::move(substitut));
}

namespace {

// A game writing the file in place meanwhile may have left the read half old, half new.
bool ha_canviat(const struct stat& abans, const struct stat& despres) {
    // The change time also catches a write whose modification time was set back afterwards. It
    // moves on a mere permission change too, which then counts as a change.
    return despres.st_size != abans.st_size || despres.st_mtim.tv_sec != abans.st_mtim.tv_sec ||
           despres.st_mtim.tv_nsec != abans.st_mtim.tv_nsec ||
           despres.st_ctim.tv_sec != abans.st_ctim.tv_sec || despres.st_ctim.tv_nsec != abans.st_ctim.tv_nsec;
}

Error canviat_mentre_es_llegia(const std::string& path) {
    return Error{fill(tr("El fitxer {} ha canviat mentre es llegia."), {path}), ErrorKind::ChangedWhileRead};
}

// The file's bytes handed to `take` a piece at a time, hashed on the way.
Result<std::string> llegir_per_parts(const std::string& path,
                                     const std::function<Result<void>(std::string_view)>& take) {
    FdGuard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.get() < 0) return system_error("open", path);
    // Taken from the descriptor, so both stats describe the file being read even if another is
    // renamed over the path meanwhile.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return system_error("stat", path);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t CHUNK = 1024 * 1024;
    // Left uninitialised, since only the bytes that `read` filled are ever looked at.
    auto buffer = std::make_unique_for_overwrite<char[]>(CHUNK);
    BackgroundSha256 hash;
    for (;;) {
        ssize_t n = ::read(file.get(), buffer.get(), CHUNK);
        if (n < 0) {
            // A signal arrived before any byte was read, so trying again loses nothing.
            if (errno == EINTR) continue;
            return system_error("read", path);
        }
        if (n == 0) break;
        const std::string_view piece(buffer.get(), static_cast<size_t>(n));
        hash.update(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        // The piece is valid only during this call, as the next read reuses the buffer. A failure
        // from `take` ends the reading.
        RK_TRY_VOID(take(piece));
    }
    struct stat despres {};
    if (::fstat(file.get(), &despres) != 0) return system_error("stat", path);
    // Known only after `take` has received everything, so a caller must discard what it stored
    // when this fails.
    if (ha_canviat(st, despres)) return canviat_mentre_es_llegia(path);
    std::string hex = hash.hex();
    if (hex.empty()) return make_error(fill(tr("no s'ha pogut calcular el hash de {}"), {path}));
    return hex;
}

}  // namespace

Result<std::string> PartidaGuardada::copiar_en(int fd, const std::string& desti) const {
    // What was written before a failure stays in `fd`; only a successful result makes it a whole
    // copy.
    return llegir_per_parts(path, [&](std::string_view piece) { return write_all(fd, piece, desti); });
}

Result<std::string> PartidaGuardada::hash_llegit() const {
    // The pieces are dropped, so only the hashing and the change check remain.
    return llegir_per_parts(path, [](std::string_view) { return Result<void>{}; });
}

Result<Contingut> PartidaGuardada::llegir_contingut() const {
    FdGuard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.get() < 0) return system_error("open", path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return system_error("stat", path);

    // Room for the size the file has now and one byte more, so that the read
    // which finds the end needs no reallocation; a file that grows meanwhile
    // gets more room a chunk at a time. Only that room is ever zero-filled:
    // a save of a few KiB must not cost a megabyte of page faults.
    constexpr size_t CHUNK = 1024 * 1024;
    // A 5000-byte save gets 5001 bytes: the first read can fill 5000, and the next asks for one
    // and gets 0, the end. For anything but a regular file the size is no guide, so a whole chunk
    // is used.
    Contingut contingut(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : CHUNK);
    size_t used = 0;
    for (;;) {
        // Keeps the requested count above zero; a read of no bytes returns 0 and would pass for
        // the end of the file, cutting the content short.
        if (used == contingut.size()) contingut.resize(used + CHUNK);
        ssize_t n = ::read(file.get(), contingut.data() + used, contingut.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error("read", path);
        }
        used += static_cast<size_t>(n);
        if (n == 0) break;
    }
    // Drops the spare room, so that the size is exactly the bytes read.
    contingut.resize(used);
    struct stat despres {};
    if (::fstat(file.get(), &despres) != 0) return system_error("stat", path);
    if (ha_canviat(st, despres)) return canviat_mentre_es_llegia(path);
    return contingut;
}

Result<void> PartidaGuardada::eliminar_fitxer() const {
    return remove_file_durably(path);
}

Result<TempFile> PartidaGuardada::apartar_fitxer() const {
    return move_aside(path);
}

}  // namespace rovak
