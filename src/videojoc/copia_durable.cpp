#include "videojoc/copia_durable.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/durable_file.h"
#include "base/fd_guard.h"
#include "base/hash.h"
#include "videojoc/partida_guardada.h"

namespace rovak {
namespace {

constexpr size_t CHUNK = 1024 * 1024;

Result<void> copiar_bytes(int from, int to, const std::string& font, const std::string& desti) {
    auto buffer = std::make_unique_for_overwrite<char[]>(CHUNK);
    for (;;) {
        ssize_t n = ::read(from, buffer.get(), CHUNK);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error("read", font);
        }
        RK_TRY_VOID(write_all(to, {buffer.get(), static_cast<size_t>(n)}, desti));
    }
}

}  // namespace

Result<CopiaDesada> copiar_per_contingut(const std::string& font, const std::string& carpeta) {
    FdGuard from(::open(font.c_str(), O_RDONLY | O_CLOEXEC));
    if (from.get() < 0) return system_error("open", font);

    std::string temp = carpeta + "/" + std::string(TEMP_FILE_PREFIX) + "XXXXXX";
    FdGuard to(::mkostemp(temp.data(), O_CLOEXEC));
    if (to.get() < 0) return system_error("create temporary file in", carpeta);
    bool kept = false;
    struct Cleanup {
        const std::string& name;
        const bool& kept;
        ~Cleanup() {
            if (!kept) ::unlink(name.c_str());
        }
    } cleanup{temp, kept};

    // A reflink shares the blocks until either file changes; where the file
    // system has none (or the history is on another one) the bytes are copied.
    if (::ioctl(to.get(), FICLONE, from.get()) != 0) {
        if (::ftruncate(to.get(), 0) != 0) return system_error("truncate", temp);
        RK_TRY_VOID(copiar_bytes(from.get(), to.get(), font, temp));
    }
    if (::fsync(to.get()) != 0) return system_error("fsync", temp);
    struct stat st {};
    if (::fstat(to.get(), &st) != 0) return system_error("stat", temp);

    CopiaDesada copia;
    copia.mida = static_cast<std::uint64_t>(st.st_size);
    copia.hash = sha256_hex_of_file(temp);
    if (copia.hash.empty()) return make_error("No s'ha pogut llegir la còpia " + temp);

    const std::string desti = carpeta + "/" + copia.hash;
    struct stat existent {};
    if (::stat(desti.c_str(), &existent) == 0 && sha256_hex_of_file(desti) == copia.hash) return copia;
    if (::rename(temp.c_str(), desti.c_str()) != 0) return system_error("rename over", desti);
    kept = true;
    RK_TRY_VOID(fsync_parent_folder(desti));
    return copia;
}

}  // namespace rovak
