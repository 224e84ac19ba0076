#include "videojoc/historial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/durable_file.h"
#include "base/fd_guard.h"
#include "base/hash.h"
#include "base/text.h"
#include "protocol/percent_encoding.h"
#include "videojoc/copia_durable.h"

namespace rovak {
namespace {

namespace fs = std::filesystem;

constexpr const char* INDEX = "index.json";
constexpr const char* COPIES = "copies";
constexpr const char* BLOQUEIG = ".lock";

// A game name as one folder name that keeps readable names readable: "/" and
// every other byte the percent encoding escapes become "%XX", and a leading "."
// does too, so neither "." nor ".." can leave the history's folder. Distinct
// names stay distinct, as the encoding never writes "%2E" itself.
std::string nom_de_carpeta(std::string_view videojoc) {
    std::string out = codec::percent_encode(videojoc);
    if (out.empty()) return "%";
    if (out.front() == '.') out.replace(0, 1, "%2E");
    return out;
}

Result<void> crear_carpetes(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        return make_error(
            fill(tr("No s'ha pogut crear la carpeta de l'historial {}: {}"), {path, ec.message()}));
    return {};
}

// The game's turn at its history, held until dropped.
class Bloqueig {
public:
    static Result<Bloqueig> prendre(const std::string& carpeta) {
        const std::string path = carpeta + "/" + BLOQUEIG;
        FdGuard fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (fd.get() < 0) return system_error("open", path);
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return system_error("flock", path);
        }
        return Bloqueig(std::move(fd));
    }

private:
    explicit Bloqueig(FdGuard fd) : m_fd(std::move(fd)) {}
    FdGuard m_fd;
};

// The index, oldest version first. A missing index is an empty history.
Result<std::vector<VersioLocal>> llegir_index(const std::string& carpeta) {
    const std::string path = carpeta + "/" + INDEX;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<VersioLocal>();
    std::ifstream in(path, std::ios::binary);
    if (!in) return system_error("open", path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        const auto json = nlohmann::json::parse(text.str());
        std::vector<VersioLocal> versions;
        for (const auto& entrada : json.at("versions")) {
            versions.push_back(
                VersioLocal{entrada.at("nom").get<std::string>(), entrada.at("hash").get<std::string>(),
                            entrada.at("mida").get<std::uint64_t>(), entrada.at("temps").get<std::int64_t>(),
                            entrada.at("motiu").get<std::string>()});
        }
        return versions;
    } catch (const nlohmann::json::exception& e) {
        return make_error(fill(tr("L'índex de l'historial {} no es pot llegir: {}"), {path, e.what()}));
    }
}

Result<void> escriure_index(const std::string& carpeta, const std::vector<VersioLocal>& versions) {
    nlohmann::json llista = nlohmann::json::array();
    for (const VersioLocal& v : versions) {
        llista.push_back(
            {{"nom", v.nom}, {"hash", v.hash}, {"mida", v.mida}, {"temps", v.temps_s}, {"motiu", v.motiu}});
    }
    nlohmann::json json{{"versions", std::move(llista)}};
    const std::string text = json.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return write_file_durably(carpeta + "/" + INDEX, text, 0600, true);
}

// Drops, oldest first, what is beyond the limits: more than the allowed
// versions of one save, then more bytes (each content counted once) than the
// game may keep. `protegida` (the version just kept) is never dropped: it is
// the copy that allows the replacement about to happen.
void aplicar_limits(std::vector<VersioLocal>& versions, const LimitsHistorial& limits,
                    std::size_t protegida) {
    std::vector<bool> fora(versions.size(), false);
    std::map<std::string, std::uint32_t> per_partida;
    for (std::size_t i = versions.size(); i-- > 0;) {
        if (++per_partida[versions[i].nom] > limits.versions_per_partida && i != protegida) fora[i] = true;
    }
    const std::uint64_t maxim = limits.mib_per_joc * 1024 * 1024;
    auto ocupat = [&] {
        std::map<std::string, std::uint64_t> mides;
        for (std::size_t i = 0; i < versions.size(); ++i)
            if (!fora[i]) mides[versions[i].hash] = versions[i].mida;
        std::uint64_t total = 0;
        for (const auto& [hash, mida] : mides) total += mida;
        return total;
    };
    for (std::size_t i = 0; i < versions.size() && ocupat() > maxim; ++i) {
        if (i != protegida) fora[i] = true;
    }
    std::vector<VersioLocal> queden;
    for (std::size_t i = 0; i < versions.size(); ++i)
        if (!fora[i]) queden.push_back(std::move(versions[i]));
    versions = std::move(queden);
}

// Removes the copies no version refers to any more, and temporary files that
// an interrupted copy left (the lock is held, so no copy is under way).
void esborrar_copies_soltes(const std::string& copies, const std::vector<VersioLocal>& versions) {
    std::set<std::string> usades;
    for (const VersioLocal& v : versions) usades.insert(v.hash);
    std::error_code ec;
    for (const auto& entrada : fs::directory_iterator(copies, ec)) {
        const std::string nom = entrada.path().filename().string();
        if (usades.count(nom) == 0) ::unlink(entrada.path().c_str());
    }
    (void)FolderFlushes::of_parent(copies + "/" + INDEX);
}

// The identity of the index file now, or nothing when there is none.
std::optional<struct stat> estat_index(const std::string& carpeta) {
    struct stat st {};
    if (::stat((carpeta + "/" + INDEX).c_str(), &st) != 0) return std::nullopt;
    return st;
}

std::int64_t nanosegons(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

Result<std::vector<VersioLocal>> HistorialLocal::index_actual(const std::string& carpeta) {
    const auto st = estat_index(carpeta);
    const auto recordat = m_indexs.find(carpeta);
    if (st && recordat != m_indexs.end()) {
        const IndexLlegit& r = recordat->second;
        if (r.dispositiu == st->st_dev && r.inode == st->st_ino && r.mida == st->st_size &&
            r.modificat_ns == nanosegons(st->st_mtim) && r.canviat_ns == nanosegons(st->st_ctim))
            return r.versions;
    }
    m_indexs.erase(carpeta);
    return llegir_index(carpeta);
}

void HistorialLocal::recordar_index(const std::string& carpeta, std::vector<VersioLocal> versions) {
    const auto st = estat_index(carpeta);
    if (!st) {
        m_indexs.erase(carpeta);
        return;
    }
    IndexLlegit& recordat = m_indexs[carpeta];
    recordat.dispositiu = st->st_dev;
    recordat.inode = st->st_ino;
    recordat.mida = st->st_size;
    recordat.modificat_ns = nanosegons(st->st_mtim);
    recordat.canviat_ns = nanosegons(st->st_ctim);
    recordat.versions = std::move(versions);
}

std::string HistorialLocal::carpeta_joc(const std::string& videojoc) const {
    return m_arrel + "/" + nom_de_carpeta(videojoc);
}

Result<void> HistorialLocal::guardar(const std::string& videojoc, const std::string& nom,
                                     const std::string& path, std::string_view motiu) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return system_error("stat", path);
    }
    const std::string carpeta = carpeta_joc(videojoc);
    const std::string copies = carpeta + "/" + COPIES;
    RK_TRY_VOID(crear_carpetes(copies));
    RK_TRY_ASSIGN(Bloqueig bloqueig, Bloqueig::prendre(carpeta));

    RK_TRY_ASSIGN(CopiaDesada copia, copiar_per_contingut(path, copies));
    RK_TRY_ASSIGN(std::vector<VersioLocal> versions, index_actual(carpeta));

    // The same content as the save's newest version is that version again.
    auto darrera =
        std::find_if(versions.rbegin(), versions.rend(), [&](const VersioLocal& v) { return v.nom == nom; });
    if (darrera != versions.rend() && darrera->hash == copia.hash) return {};

    const auto ara = std::chrono::system_clock::now().time_since_epoch();
    versions.push_back(VersioLocal{nom, copia.hash, copia.mida,
                                   std::chrono::duration_cast<std::chrono::seconds>(ara).count(),
                                   std::string(motiu)});
    const std::size_t abans = versions.size();
    aplicar_limits(versions, m_limits, versions.size() - 1);
    const Result<void> escrit = escriure_index(carpeta, versions);
    if (!escrit) {
        m_indexs.erase(carpeta);
        return escrit;
    }
    // Copies lose their last version only when the limits dropped one; leftovers of an
    // interrupted copy are swept the first time this object keeps a version of the game.
    if (versions.size() < abans || m_escombrades.insert(carpeta).second)
        esborrar_copies_soltes(copies, versions);
    recordar_index(carpeta, std::move(versions));
    return {};
}

Result<std::vector<VersioLocal>> HistorialLocal::versions(const std::string& videojoc) const {
    RK_TRY_ASSIGN(std::vector<VersioLocal> versions, llegir_index(carpeta_joc(videojoc)));
    std::reverse(versions.begin(), versions.end());
    // Kept in order of time already; equal seconds keep the order they were kept in.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const VersioLocal& a, const VersioLocal& b) { return a.temps_s > b.temps_s; });
    return versions;
}

Result<PartidaGuardada> HistorialLocal::copia_de(const std::string& videojoc, const std::string& hash) const {
    // The hash names a file: only the form of a hash may reach the path.
    const bool es_hash = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
    if (!es_hash) return make_error(fill(tr("\"{}\" no és el hash d'una versió."), {hash}));
    PartidaGuardada copia;
    copia.path = carpeta_joc(videojoc) + "/" + COPIES + "/" + hash;
    return copia;
}

Result<void> HistorialLocal::copiar_contingut(const std::string& videojoc, const std::string& hash, int fd,
                                              const std::string& desti) const {
    RK_TRY_ASSIGN(PartidaGuardada copia, copia_de(videojoc, hash));
    RK_TRY_ASSIGN(std::string copiat, copia.copiar_en(fd, desti));
    if (copiat != hash)
        return make_error(
            fill(tr("La còpia {} de l'historial no coincideix amb el seu hash."), {copia.path}));
    return {};
}

Result<Contingut> HistorialLocal::contingut(const std::string& videojoc, const std::string& hash) const {
    RK_TRY_ASSIGN(PartidaGuardada copia, copia_de(videojoc, hash));
    RK_TRY_ASSIGN(Contingut contingut, copia.llegir_contingut());
    if (sha256_hex(contingut) != hash)
        return make_error(
            fill(tr("La còpia {} de l'historial no coincideix amb el seu hash."), {copia.path}));
    return contingut;
}

}  // namespace rovak
