/*
 * Keeps an append-only journal of agreed hashes, one JSON object per line, and replays it into a
 * client state. Lines gather in memory, are written to the file together, and become durable with
 * a later fdatasync once enough of them wait or the oldest has waited too long. Two counters
 * follow a line through those stages: waiting in memory, then written but not flushed. The first
 * write or flush error makes the object drop its lines and ignore new ones.
 */
#include "rovak/diari_acords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/durable_file.h"

namespace rovak {

DiariAcords::DiariAcords(std::string path) : m_path(std::move(path)) {}

void DiariAcords::anotar(const std::string& carpeta, const std::string& nom, const std::string& hash) {
    if (m_abandonat) return;
    const nlohmann::json linia = {{"carpeta", carpeta}, {"nom", nom}, {"hash", hash}};
    // One line whatever the name holds: the dump escapes line breaks.
    m_pendents += linia.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    m_pendents += '\n';
    // The clock starts at the first line that is not yet durable, so later lines do not postpone
    // the flush.
    if (m_linies_pendents + m_linies_sense_flush == 0) m_des_de = std::chrono::steady_clock::now();
    ++m_linies_pendents;
    if (cal_flush())
        // Writes the lines through `escriure`, once the folders are flushed. A flush that fails
        // leaves them waiting; the run's own end reports that failure.
        (void)FolderFlushes::before_replacing();
}

void DiariAcords::escriure() {
    if (m_abandonat) return;
    if (Result<void> escrit = escriure_pendents(); !escrit) {
        // Part of the text may already be in the file, so a retry could repeat it after a torn
        // line.
        m_abandonat = true;
        m_pendents.clear();
    }
}

Result<void> DiariAcords::escriure_pendents() {
    if (!m_pendents.empty()) {
        if (m_fd.get() < 0) RK_TRY_VOID(obrir());
        RK_TRY_VOID(write_all(m_fd.get(), m_pendents, m_path));
        m_pendents.clear();
        m_linies_sense_flush += std::exchange(m_linies_pendents, 0);
    }
    // Written lines still count: with 5 written and 3 waiting, the total stays 8 across the write,
    // and only the fdatasync brings it to 0.
    if (m_linies_sense_flush == 0 || !cal_flush()) return {};
    if (::fdatasync(m_fd.get()) != 0) return system_error("fdatasync", m_path);
    // A journal this run created is found again only once its name is durable too.
    if (std::exchange(m_carpeta_per_flush, false)) RK_TRY_VOID(fsync_parent_folder(m_path));
    m_linies_sense_flush = 0;
    return {};
}

bool DiariAcords::cal_flush() const {
    const std::size_t linies = m_linies_pendents + m_linies_sense_flush;
    // With no lines, `m_des_de` is stale or unset, hence the `linies > 0` guard on the time limit.
    return linies >= LINIES_PER_FLUSH ||
           (linies > 0 && std::chrono::steady_clock::now() - m_des_de >= ESPERA_MAXIMA);
}

Result<void> DiariAcords::obrir() {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_path).parent_path(), ec);
    struct stat st {};
    // Must come before the open, whose O_CREAT would hide whether the file was already there.
    m_carpeta_per_flush = ::lstat(m_path.c_str(), &st) != 0;
    m_fd = FdGuard(::open(m_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (m_fd.get() < 0) return system_error("open", m_path);
    if (::fstat(m_fd.get(), &st) != 0) return system_error("stat", m_path);
    // A line torn by a crash is ended first, so that it stays the only line that does not read.
    char darrer = '\n';
    if (st.st_size > 0 && ::pread(m_fd.get(), &darrer, 1, st.st_size - 1) != 1)
        return system_error("read", m_path);
    if (darrer != '\n') RK_TRY_VOID(write_all(m_fd.get(), "\n", m_path));
    return {};
}

Result<void> DiariAcords::eliminar() {
    if (m_fd.get() >= 0) ::close(m_fd.release());
    m_pendents.clear();
    m_linies_pendents = 0;
    m_linies_sense_flush = 0;
    // An absent file counts as removed. Otherwise the folder is flushed, or a crash could bring
    // the old journal back.
    if (::unlink(m_path.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return system_error("remove", m_path);
    }
    return fsync_parent_folder(m_path);
}

void aplicar_diari(const std::string& path, EstatClient& estat) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string linia;
    while (std::getline(in, linia)) {
        const auto entrada = nlohmann::json::parse(linia, nullptr, /*allow_exceptions=*/false);
        if (!entrada.is_object()) continue;
        auto carpeta = entrada.find("carpeta");
        auto nom = entrada.find("nom");
        auto hash = entrada.find("hash");
        if (carpeta == entrada.end() || nom == entrada.end() || hash == entrada.end() ||
            !carpeta->is_string() || !nom->is_string() || !hash->is_string() ||
            hash->get<std::string>().empty())
            continue;
        // Lines apply in file order, so the last hash for a name wins and replaying the journal
        // twice gives the same state.
        estat.acordades[carpeta->get<std::string>()][nom->get<std::string>()] = hash->get<std::string>();
    }
}

}  // namespace rovak
