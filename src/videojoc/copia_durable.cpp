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
#include "base/text.h"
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

    RK_TRY_ASSIGN(TempFile temp, TempFile::create(carpeta));

    // A reflink shares the blocks until either file changes; where the file
    // system has none (or the history is on another one) the bytes are copied.
    if (::ioctl(temp.fd(), FICLONE, from.get()) != 0) {
        if (::ftruncate(temp.fd(), 0) != 0) return system_error("truncate", temp.path());
        RK_TRY_VOID(copiar_bytes(from.get(), temp.fd(), font, temp.path()));
    }
    struct stat st {};
    if (::fstat(temp.fd(), &st) != 0) return system_error("stat", temp.path());

    CopiaDesada copia;
    copia.mida = static_cast<std::uint64_t>(st.st_size);
    copia.hash = sha256_hex_of_file(temp.path());
    if (copia.hash.empty()) return make_error(fill(tr("No s'ha pogut llegir la còpia {}"), {temp.path()}));

    // A copy of that content already in place is kept, and this one dropped.
    const std::string desti = carpeta + "/" + copia.hash;
    struct stat existent {};
    if (::stat(desti.c_str(), &existent) == 0 && sha256_hex_of_file(desti) == copia.hash) return copia;
    RK_TRY_VOID(temp.keep_as(desti));
    return copia;
}

}  // namespace rovak
