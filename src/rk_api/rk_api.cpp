#include "rk_api/rk_api.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/durable_file.h"
#include "base/fd_guard.h"
#include "base/url_text.h"
#include "base/utf8.h"
#include "protocol/contingut_codec.h"
#include "protocol/json_codec.h"
#include "protocol/lot_codec.h"
#include "protocol/partida_contingut_decoder.h"
#include "protocol/percent_encoding.h"
#include "protocol/versions_codec.h"
#include "protocol/zstd_codec.h"
#include "rk_api/http_client.h"
#include "videojoc/mod.h"

namespace rovak {

namespace {

// Stands for a "/" inside a save's name in a request path, which `request_url` then sends as
// %2F inside the name's one segment. No name holds it: neither a file name nor the server's.
constexpr char SEPARADOR_EN_NOM = '\0';

// A save's name as one segment of a request path, whatever "/" it holds ("profile1/slot.sav").
std::string segment_de_nom(std::string nom) {
    std::replace(nom.begin(), nom.end(), '/', SEPARADOR_EN_NOM);
    return nom;
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

constexpr long PRECONDITION_FAILED = 412;
constexpr long TOO_MANY_REQUESTS = 429;
// The longest that one request waits out the server's 429 answers, in all: well within what a
// run may take, and past the longest shut-out the server gives a name that others guess at.
constexpr std::chrono::seconds MAX_RETRY_WAIT{60};
// The server does not take the body's coding: the same request goes again uncompressed.
constexpr long UNSUPPORTED_MEDIA_TYPE = 415;

// A save decompressed is no larger than the largest body the server takes by default (a save of
// 8 GiB, the largest it stores); a frame that would grow past it is refused before it fills the
// disk or the memory.
constexpr std::size_t MAX_CONTINGUT_DESCOMPRIMIT = (std::size_t{8} << 30) + (std::size_t{1} << 20);
// An answer held whole (listings, batches) decompressed: far above what the server sends.
constexpr std::size_t MAX_RESPOSTA_DESCOMPRIMIDA = std::size_t{256} << 20;
// The server keeps no more for this account: its quota is reached.
constexpr long INSUFFICIENT_STORAGE = 507;

// The hash of the bytes of a save sent alone, for the server to check them against: a body that
// does not match is refused (400) rather than stored.
constexpr const char* HASH_HEADER = "X-Rovak-Hash";

Error canviat_mentre_s_enviava(const std::string& path) {
    return Error{"El fitxer " + path + " ha canviat mentre s'enviava al servidor.",
                 ErrorKind::ChangedWhileRead};
}

// A save's file read as it is sent, and hashed on the way. Its last piece goes only once the hash
// of everything read is the one the synchronisation decided on (or, without one, once the file
// kept its size and times), so a file that changed while it was sent never reaches the server
// whole: the request stops short of its announced length (or of its last chunk) and nothing is
// stored. Compressed, it goes as one zstd frame made while it is read.
class FitxerEnviat {
public:
    FitxerEnviat(std::string path, std::string esperat)
        : m_path(std::move(path)), m_esperat(std::move(esperat)) {}

    // Whether samples of the file shrink enough to send it compressed.
    bool es_comprimeix() const {
        return codec::samples_shrink(mida(), [this](std::uint64_t offset) -> std::optional<std::string> {
            std::string sample(codec::SAMPLE, '\0');
            const ssize_t n = ::pread(m_fd.get(), sample.data(), sample.size(), static_cast<off_t>(offset));
            if (n <= 0) return std::nullopt;
            sample.resize(static_cast<std::size_t>(n));
            return sample;
        });
    }
    void comprimir(bool si) { m_comprimit = si; }

    Result<void> obrir() {
        m_fd = FdGuard(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (m_fd.get() < 0) return system_error("open", m_path);
        if (::fstat(m_fd.get(), &m_abans) != 0) return system_error("stat", m_path);
        ::posix_fadvise(m_fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        m_hash = std::make_unique<BackgroundSha256>();
        return {};
    }
    std::uint64_t mida() const { return static_cast<std::uint64_t>(m_abans.st_size); }
    const std::optional<Error>& error() const { return m_error; }

    std::optional<std::size_t> read(char* buffer, std::size_t capacity) {
        if (!m_comprimit) return llegir(buffer, capacity);
        while (m_fet == m_codificat.size()) {
            if (m_final) return 0;
            m_codificat.clear();
            m_fet = 0;
            if (!m_peca) m_peca = std::make_unique_for_overwrite<char[]>(PECA);
            const std::optional<std::size_t> n = llegir(m_peca.get(), PECA);
            if (!n) return std::nullopt;
            m_final = m_enviats == mida();
            if (!m_encoder) m_encoder = std::make_unique<codec::ZstdEncoder>();
            Result<void> fed = m_encoder->feed(std::string_view(m_peca.get(), *n), m_final, m_codificat);
            if (!fed.ok()) return fail(fed.take_error());
        }
        const std::size_t n = std::min(capacity, m_codificat.size() - m_fet);
        std::memcpy(buffer, m_codificat.data() + m_fet, n);
        m_fet += n;
        return n;
    }

    bool rewind() {
        if (::lseek(m_fd.get(), 0, SEEK_SET) != 0) return false;
        m_hash = std::make_unique<BackgroundSha256>();
        m_enviats = 0;
        m_error.reset();
        m_encoder.reset();
        m_codificat.clear();
        m_fet = 0;
        m_final = false;
        return true;
    }

private:
    // The file's next bytes, up to `capacity`; the last of them only once they prove whole.
    std::optional<std::size_t> llegir(char* buffer, std::size_t capacity) {
        const std::uint64_t falten = mida() - m_enviats;
        if (falten == 0) return 0;
        const std::size_t volguts = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, falten));
        std::size_t llegits = 0;
        while (llegits < volguts) {
            const ssize_t n = ::read(m_fd.get(), buffer + llegits, volguts - llegits);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(system_error("read", m_path));
            if (n == 0) return fail(canviat_mentre_s_enviava(m_path));  // shorter than it was
            llegits += static_cast<std::size_t>(n);
        }
        m_hash->update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer), llegits));
        m_enviats += llegits;
        if (m_enviats == mida() && !acabat_be()) return fail(canviat_mentre_s_enviava(m_path));
        return llegits;
    }

    bool acabat_be() {
        const std::string hex = m_hash->hex();
        if (!m_esperat.empty()) return hex == m_esperat;
        struct stat despres {};
        return !hex.empty() && ::fstat(m_fd.get(), &despres) == 0 && despres.st_size == m_abans.st_size &&
               despres.st_mtim.tv_sec == m_abans.st_mtim.tv_sec &&
               despres.st_mtim.tv_nsec == m_abans.st_mtim.tv_nsec &&
               despres.st_ctim.tv_sec == m_abans.st_ctim.tv_sec &&
               despres.st_ctim.tv_nsec == m_abans.st_ctim.tv_nsec;
    }
    std::nullopt_t fail(Error error) {
        m_error = std::move(error);
        return std::nullopt;
    }

    std::string m_path;
    std::string m_esperat;
    FdGuard m_fd{-1};
    struct stat m_abans {};
    std::unique_ptr<BackgroundSha256> m_hash;
    std::uint64_t m_enviats = 0;
    std::optional<Error> m_error;
    // Compressed: what the encoder gave and is not sent yet, from the file's pieces of PECA bytes.
    static constexpr std::size_t PECA = 256 * 1024;
    bool m_comprimit = false;
    std::unique_ptr<codec::ZstdEncoder> m_encoder;
    std::unique_ptr<char[]> m_peca;
    std::string m_codificat;
    std::size_t m_fet = 0;
    bool m_final = false;
};

// A save's entity tag is its content hash, quoted.
std::vector<std::string> condition_headers(const Precondicio& esperat) {
    switch (esperat.tipus) {
        case Precondicio::Tipus::Cap:
            return {};
        case Precondicio::Tipus::Absent:
            return {"If-None-Match: *"};
        case Precondicio::Tipus::Hash:
            return {"If-Match: \"" + esperat.hash + "\""};
    }
    return {};
}

// The status line and, unless it is a web page, the body: a page's markup says nothing.
std::string estat_i_cos(const Resposta& resposta) {
    if (es_html(resposta.content_type, resposta.body)) return status_text(resposta.status);
    return status_text(resposta.status) + ": " + utf8_lossy(resposta.body);
}

// A transport failure under the fixed text, keeping its explanation.
Error en_la_peticio(Error error) {
    error.message = "Error en la petició: " + error.message;
    return error;
}

Error precondition_failed(const Resposta& resposta) {
    return Error{"Error al sincronitzar " + status_text(resposta.status) + ": " + utf8_lossy(resposta.body),
                 ErrorKind::PreconditionFailed};
}

// What PartidaGuardada::new_ gives for the local path of a listed save, with the
// listing's hash in place of the local file's: the file is never hashed, since that
// hash would be thrown away (a no-op run would otherwise read every save three times
// instead of twice). Its stamp is the one the folder's scan just took (`escanejats`,
// by name), and a file that scan has not stat'ed is stat'ed here.
PartidaGuardada remote_record(const Videojoc& joc, PartidaGuardadaAPI entrada,
                              const std::unordered_map<std::string_view, std::uint32_t>& escanejats) {
    PartidaGuardada partida;
    partida.path = joc.path + "/" + entrada.nom;
    if (auto escanejat = escanejats.find(entrada.nom); escanejat != escanejats.end()) {
        partida.modificat_ns = escanejat->second;
    } else if (struct stat st{}; ::stat(partida.path.c_str(), &st) == 0) {
        partida.modificat_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    }
    partida.nom = std::move(entrada.nom);
    partida.hash = std::move(entrada.hash);
    return std::move(partida).with_videojoc(joc);
}

// A download decoded while it arrives, so that its text (about 3.6 bytes per
// byte of the save) is never held whole: only the decoded bytes are.
// With a `hash`, the bytes are hashed as they are decoded, in the gaps while the server is
// still sending, rather than in a pass of their own once the whole save is in.
// An answer of the bytes alone (application/octet-stream) is kept as it comes. A compressed
// answer is decompressed on the way, so that the hash and the save are of the bytes themselves.
class ContingutSink : public BodySink {
public:
    explicit ContingutSink(BackgroundSha256* hash) : m_hash(hash) {}
    // The bytes of an answer of the bytes alone go to `fd` (the file `desti`) as they come.
    ContingutSink(BackgroundSha256* hash, int fd, const std::string* desti)
        : m_hash(hash), m_fd(fd), m_desti(desti) {}

    codec::PartidaContingutDecoder decoder;
    std::optional<Error> error;

    void content_type(std::string_view type) override {
        m_bytes_alone = type.starts_with("application/octet-stream");
    }
    void content_encoding(std::string_view coding) override {
        if (codec::is_zstd_coding(coding)) m_zstd.emplace(MAX_CONTINGUT_DESCOMPRIMIT);
    }
    void expect_size(std::size_t size) override {
        // The length sent is the compressed one: no measure of what is to come.
        if (m_zstd) return;
        if (!m_bytes_alone) {
            decoder.expect_size(size);
            return;
        }
        if (m_fd >= 0) return;
        try {
            m_bytes.reserve(size);
        } catch (const std::exception&) {
            // Room for it all at once is not to be had: it grows as it comes.
        }
    }
    bool accept(std::string_view piece) override {
        if (!m_zstd) return take(piece);
        Result<void> fed = m_zstd->feed(piece, [this](std::span<const std::uint8_t> decoded) {
            return take(std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size()));
        });
        if (fed.ok()) return true;
        if (!error) error = make_error("la partida baixada no es pot descomprimir: " + fed.error().message);
        return false;
    }
    // Once the answer is in: fails unless a compressed answer ended with its last frame whole.
    Result<void> finish_coding() {
        if (!m_zstd) return make_error("la partida baixada no es pot descomprimir: la resposta és buida");
        Result<void> finished = m_zstd->finish();
        if (!finished.ok())
            return make_error("la partida baixada no es pot descomprimir: " + finished.error().message);
        return {};
    }
    // Bytes given to the hash so far.
    std::size_t hashed() const { return m_hashed; }
    bool bytes_alone() const { return m_bytes_alone; }
    Contingut take_bytes() { return std::move(m_bytes); }

private:
    // A piece of the body as the server encoded it before any compression.
    bool take(std::string_view piece) {
        if (m_bytes_alone) return keep(piece);
        Result<void> fed = decoder.feed(piece);
        if (!fed.ok()) {
            error = fed.take_error();
            return false;
        }
        const std::span<const std::uint8_t> decoded = decoder.contingut_decoded();
        if (m_hash != nullptr && decoded.size() > m_hashed) {
            m_hash->update(decoded.subspan(m_hashed));
            m_hashed = decoded.size();
        }
        return true;
    }

    bool keep(std::string_view piece) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(piece.data());
        if (m_fd >= 0) {
            if (Result<void> written = write_all(m_fd, piece, *m_desti); !written.ok()) {
                error = written.take_error();
                return false;
            }
            // Sent to the disk while the rest arrives: the fsync before the save is put in
            // place then waits for the last step alone (about half a run's time for saves of
            // 32 MiB, where it wrote them all at the end).
            m_escrits += piece.size();
            if (m_escrits - m_enviats_al_disc >= PAS_ESCRIPTURA) {
                begin_writeback(m_fd, m_enviats_al_disc, m_escrits - m_enviats_al_disc);
                m_enviats_al_disc = m_escrits;
            }
        } else {
            try {
                m_bytes.insert(m_bytes.end(), data, data + piece.size());
            } catch (const std::exception&) {
                error = make_error("no hi ha prou memòria per rebre la partida");
                return false;
            }
        }
        if (m_hash != nullptr) m_hash->update(std::span<const std::uint8_t>(data, piece.size()));
        m_hashed += piece.size();
        return true;
    }

    static constexpr std::uint64_t PAS_ESCRIPTURA = std::uint64_t{4} << 20;

    BackgroundSha256* m_hash;
    int m_fd = -1;
    const std::string* m_desti = nullptr;
    std::uint64_t m_escrits = 0;
    std::uint64_t m_enviats_al_disc = 0;
    std::size_t m_hashed = 0;
    bool m_bytes_alone = false;
    Contingut m_bytes;
    std::optional<codec::ZstdDecoder> m_zstd;
};

}  // namespace

std::string_view to_string(RTYPE rtype) {
    switch (rtype) {
        case RTYPE::GET:
            return "GET";
        case RTYPE::POST:
            return "POST";
        case RTYPE::DELETE:
            return "DELETE";
    }
    return "GET";
}

std::string request_url(std::string_view base, std::string_view path) {
    std::string url(base);
    url += "/api/v1";
    std::size_t start = 0;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
        url += '/';
        std::string encoded = codec::percent_encode(segment);
        // A "/" of a save's name (see segment_de_nom), in its segment.
        for (std::size_t at = encoded.find("%00"); at != std::string::npos; at = encoded.find("%00", at + 3))
            encoded.replace(at, 3, "%2F");
        url += encoded;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return url;
}

struct RkAPI::Client {
    Client(std::chrono::seconds stall_timeout, std::string ca_file)
        : http(stall_timeout, std::move(ca_file)) {}
    HttpClient http;
};

bool names_this_machine(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        host =
            authority.substr(1, authority.find(']') == std::string_view::npos ? 0 : authority.find(']') - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::string lower;
    for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost" || lower.ends_with(".localhost") || lower == "::1") return true;
    in_addr v4{};
    return inet_pton(AF_INET, lower.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_plain_http_to_network(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return !names_this_machine(url);
}

RkAPI::RkAPI(std::string url, std::string usuari, std::string contrasenya, std::chrono::seconds stall_timeout,
             std::string ca_file)
    : url(std::move(url)),
      usuari(std::move(usuari)),
      contrasenya(std::move(contrasenya)),
      m_client(std::make_unique<Client>(stall_timeout, std::move(ca_file))) {}

RkAPI::~RkAPI() = default;

void RkAPI::warn_if_unencrypted() {
    static std::atomic<bool> warned = false;
    if (!registre.avis || !is_plain_http_to_network(url) || warned.exchange(true)) return;
    registre.avis("Avís: el servidor " + url_sense_credencials(url) +
                  " és a una altra màquina per HTTP sense xifrar; la contrasenya viatja llegible a cada "
                  "petició. Feu servir https://.");
}

Result<Resposta> RkAPI::make_request_inner(RTYPE rtype, const std::string& path,
                                           std::optional<PartidaGuardadaContingutAPI> body) {
    return send(rtype, path, body ? &*body : nullptr, nullptr);
}

Result<Resposta> RkAPI::dispatch(std::string_view method, const std::string& path,
                                 const std::function<Result<Resposta>(const std::string& url)>& perform) {
    // Names are text: bytes that are not UTF-8 reach the server as U+FFFD, the
    // same in every path and in the upload body, so one game keeps one address.
    const std::string full_url = request_url(url, utf8_lossy(path));
    warn_if_unencrypted();
    if (!m_credencials_avisades && registre.avis) {
        m_credencials_avisades = true;
        if (auto avis = avis_credencials_buides(desti(), usuari, contrasenya)) registre.avis(*avis);
    }
    if (registre.linia)
        registre.linia("REQUEST " + std::string(method) + " " + url_sense_credencials(full_url));
    Result<Resposta> resposta = perform(full_url);
    // The server turns logins away at once while it is busy checking others' passwords (or
    // while someone guesses at this account), saying when to come back: a short wait then
    // succeeds, where giving up would fail the whole run.
    std::chrono::seconds waited{0};
    while (resposta.ok() && resposta->status == TOO_MANY_REQUESTS && resposta->retry_after &&
           waited + std::max(*resposta->retry_after, std::chrono::seconds(1)) <= MAX_RETRY_WAIT) {
        const auto wait = std::max(*resposta->retry_after, std::chrono::seconds(1));
        if (registre.linia)
            registre.linia("El servidor demana esperar " + std::to_string(wait.count()) +
                           " s abans de tornar-hi (429)");
        std::this_thread::sleep_for(wait);
        waited += wait;
        resposta = perform(full_url);
    }
    if (!resposta.ok()) {
        Error error = resposta.take_error();
        if (error.explicacio.empty())
            error.explicacio = explicar_falla(desti(), m_client->http.ultima_falla());
        return error;
    }
    remember(*resposta);
    // An answer held whole is decompressed here; one handed to a sink, by the sink.
    if (codec::is_zstd_coding(resposta->content_encoding) && !resposta->body.empty()) {
        Result<std::string> body = codec::decompress(resposta->body, MAX_RESPOSTA_DESCOMPRIMIDA);
        if (!body.ok())
            return make_error("la resposta del servidor no es pot descomprimir: " + body.error().message);
        resposta->body = std::move(*body);
        resposta->content_encoding.clear();
    }
    return resposta;
}

std::vector<std::string> RkAPI::accepting_zstd(std::vector<std::string> headers) const {
    if (m_amb_zstd) headers.push_back("Accept-Encoding: " + std::string(codec::ZSTD_CODING));
    return headers;
}

std::optional<std::string> RkAPI::compressed_body(std::string_view body) const {
    if (!m_amb_zstd || m_zstd_refusat) return std::nullopt;
    return codec::compress_if_smaller(body);
}

Result<Resposta> RkAPI::send(RTYPE rtype, const std::string& path, const PartidaGuardadaContingutAPI* body,
                             BodySink* sink, const Precondicio& esperat,
                             const std::vector<std::string>& headers) {
    const PartidaGuardadaContingutAPI* sent = rtype == RTYPE::POST ? body : nullptr;
    std::vector<std::string> lines = condition_headers(esperat);
    lines.insert(lines.end(), headers.begin(), headers.end());
    lines = accepting_zstd(std::move(lines));
    return dispatch(to_string(rtype), path, [&](const std::string& full_url) {
        return m_client->http.perform(rtype, full_url, usuari, contrasenya, sent, sink, lines);
    });
}

void RkAPI::remember(const Resposta& resposta) {
    if (resposta.estat) m_estat = resposta.estat;
    auto names = [&](std::string_view extension) {
        std::string_view list = resposta.extensions;
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
            if (item == extension) return true;
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
        return false;
    };
    m_amb_lots = names("lots");
    m_amb_bytes = names("octets");
    m_amb_subcarpetes = names(EXTENSIO_SUBCARPETES);
    m_amb_zstd = names(codec::ZSTD_CODING) && (zstd_en_local || !names_this_machine(url));
}

Result<Resposta> RkAPI::make_request(RTYPE rtype, const std::string& path,
                                     std::optional<PartidaGuardadaContingutAPI> body) {
    Result<Resposta> resposta = make_request_inner(rtype, path, std::move(body));
    if (!resposta.ok()) return en_la_peticio(resposta.take_error());
    return resposta;
}

DestiPeticio RkAPI::desti() const {
    return DestiPeticio{url_sense_credencials(url), config_path};
}

Error RkAPI::explicat(Error error, const Resposta& resposta) const {
    error.explicacio = explicar_resposta(desti(), resposta.status, resposta.content_type, resposta.body);
    return error;
}

bool RkAPI::probar_connexio() {
    Result<Resposta> resposta = make_request_inner(RTYPE::GET, "test", std::nullopt);
    return resposta.ok() && is_success(resposta->status);
}

Result<std::vector<std::string>> RkAPI::get_videojocs() {
    RK_TRY_ASSIGN(Resposta resposta, make_request(RTYPE::GET, "videojocs", std::nullopt));
    Result<std::vector<VideojocAPI>> decoded = codec::decode_videojocs(resposta.body);
    if (!decoded.ok()) return explicat(decoded.take_error(), resposta);
    std::vector<VideojocAPI> videojocs = std::move(*decoded);
    std::vector<std::string> noms;
    noms.reserve(videojocs.size());
    for (VideojocAPI& videojoc : videojocs) noms.push_back(std::move(videojoc.nom));
    return noms;
}

Result<void> RkAPI::delete_videojoc(std::string id) {
    RK_TRY_VOID(make_request(RTYPE::DELETE, "videojocs/" + id, std::nullopt));
    return {};
}

Result<std::vector<PartidaGuardada>> RkAPI::get_partides_guardades(const Videojoc& videojoc) {
    Videojoc joc = Videojoc::from(videojoc);
    RK_TRY_ASSIGN(Resposta resposta,
                  make_request(RTYPE::GET, "videojocs/" + joc.nom + "/partides", std::nullopt));
    Result<std::vector<PartidaGuardadaAPI>> decoded = codec::decode_partides(resposta.body);
    if (!decoded.ok()) return explicat(decoded.take_error(), resposta);
    std::vector<PartidaGuardadaAPI> entrades = std::move(*decoded);
    // A local record with no hash is one still being read, with no stamp yet.
    std::unordered_map<std::string_view, std::uint32_t> escanejats;
    for (const PartidaGuardada& local : videojoc.partides_locals)
        if (!local.hash.empty()) escanejats.emplace(local.nom, local.modificat_ns);
    std::vector<PartidaGuardada> partides;
    // A name from the listing becomes a local file: only one that stays inside the game's folder,
    // and a path in it only for a game that includes its subfolders.
    const bool subcarpetes = joc.recursiu && m_amb_subcarpetes;
    for (PartidaGuardadaAPI& entrada : entrades) {
        if (!es_nom_de_partida(entrada.nom, subcarpetes)) continue;
        partides.push_back(remote_record(joc, std::move(entrada), escanejats));
    }
    return partides;
}

Result<PartidaGuardadaContingutAPI> RkAPI::_post_partida_guardada(const PartidaGuardada& partida) const {
    if (partida.videojoc.empty())
        return make_error("No es pot pujar la partida " + partida.nom + " si no te el videojoc definit.");
    RK_TRY_ASSIGN(Contingut contingut, partida.llegir_contingut());
    return PartidaGuardadaContingutAPI{partida.nom, std::move(contingut)};
}

Result<Resposta> RkAPI::send_text(std::string_view method, const std::string& path, std::string_view body,
                                  std::string_view content_type, const std::vector<std::string>& headers) {
    const std::vector<std::string> lines = accepting_zstd(headers);
    // Compressed where that shrinks it; sent again as it is if the server refuses the coding.
    if (std::optional<std::string> compressed = compressed_body(body)) {
        std::vector<std::string> coded = lines;
        coded.push_back("Content-Encoding: " + std::string(codec::ZSTD_CODING));
        const HttpClient::TextBody text{*compressed, content_type, method == "PUT", body.size()};
        Result<Resposta> resposta = dispatch(method, path, [&](const std::string& full_url) {
            return m_client->http.perform_made_body(full_url, usuari, contrasenya, text, nullptr, coded);
        });
        if (!resposta.ok() || resposta->status != UNSUPPORTED_MEDIA_TYPE) return resposta;
        m_zstd_refusat = true;
    }
    const HttpClient::TextBody text{body, content_type, method == "PUT"};
    return dispatch(method, path, [&](const std::string& full_url) {
        return m_client->http.perform_made_body(full_url, usuari, contrasenya, text, nullptr, lines);
    });
}

std::optional<Result<Resposta>> RkAPI::put_bytes(const PartidaGuardadaContingutAPI& partida,
                                                 const PartidaGuardada& fitxer, const Precondicio& esperat) {
    if (!m_amb_bytes || m_bytes_refusats) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(partida.contingut.data()),
                                 partida.contingut.size());
    // The hash the synchronisation decided on, not one of the bytes read: a save the game wrote
    // since is refused by the server rather than stored under a hash it does not have. Hashing
    // the bytes here as well would cost a pass over every save for what the server checks anyway.
    std::vector<std::string> headers = condition_headers(esperat);
    if (!fitxer.hash.empty()) headers.push_back(std::string(HASH_HEADER) + ": " + fitxer.hash);
    Result<Resposta> resposta = send_text(
        "PUT", "videojocs/" + fitxer.videojoc + "/partides/" + segment_de_nom(partida.nom) + "/contingut",
        bytes, "application/octet-stream", headers);
    if (resposta.ok() && (resposta->status == 404 || resposta->status == 405)) {
        m_bytes_refusats = true;
        return std::nullopt;
    }
    // Refused, and the bytes read are not those the synchronisation hashed: the game wrote the
    // save in between. That is for the next run to take up, not a failure of this one.
    if (resposta.ok() && resposta->status == 400 && !fitxer.hash.empty() &&
        sha256_hex(std::span<const std::uint8_t>(partida.contingut)) != fitxer.hash)
        return Result<Resposta>(canviat_mentre_s_enviava(fitxer.path));
    return resposta;
}

std::optional<Result<Resposta>> RkAPI::put_file(const PartidaGuardada& partida, const Precondicio& esperat) {
    if (!m_amb_bytes || m_bytes_refusats || partida.videojoc.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(partida.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) <= mida_en_flux)
        return std::nullopt;
    FitxerEnviat fitxer(partida.path, partida.hash);
    if (Result<void> obert = fitxer.obrir(); !obert.ok()) return Result<Resposta>(obert.take_error());
    std::vector<std::string> headers = accepting_zstd(condition_headers(esperat));
    if (!partida.hash.empty()) headers.push_back(std::string(HASH_HEADER) + ": " + partida.hash);
    const std::string path =
        "videojocs/" + partida.videojoc + "/partides/" + segment_de_nom(partida.nom) + "/contingut";
    auto enviar = [&](bool comprimit) {
        fitxer.comprimir(comprimit);
        std::vector<std::string> lines = headers;
        // Compressed, its length is known only once it is all sent: it goes in chunks.
        if (comprimit) lines.push_back("Content-Encoding: " + std::string(codec::ZSTD_CODING));
        const HttpClient::StreamedBody body{
            [&](char* buffer, std::size_t capacity) { return fitxer.read(buffer, capacity); },
            [&] { return fitxer.rewind(); }, comprimit ? std::nullopt : std::optional(fitxer.mida()),
            "application/octet-stream"};
        return dispatch("PUT", path, [&](const std::string& full_url) -> Result<Resposta> {
            // A request sent again (after a 429) sends the file again from its start.
            if (!fitxer.rewind()) return system_error("seek", partida.path);
            return m_client->http.perform_streamed_body(full_url, usuari, contrasenya, body, lines);
        });
    };
    const bool comprimit = m_amb_zstd && !m_zstd_refusat && fitxer.es_comprimeix();
    Result<Resposta> resposta = enviar(comprimit);
    if (comprimit && !fitxer.error() && resposta.ok() && resposta->status == UNSUPPORTED_MEDIA_TYPE) {
        m_zstd_refusat = true;
        resposta = enviar(false);
    }
    // The transfer stopped short because of the file: that, not the stopped transfer, is the reason.
    if (fitxer.error()) return Result<Resposta>(*fitxer.error());
    if (resposta.ok() && (resposta->status == 404 || resposta->status == 405)) {
        m_bytes_refusats = true;
        return std::nullopt;
    }
    return resposta;
}

Result<UserOutcome> RkAPI::post_partida_guardada(const PartidaGuardada& partida, const Precondicio& esperat) {
    // A large save goes from its file as it is read, never held whole.
    std::optional<Result<Resposta>> put = put_file(partida, esperat);
    std::optional<PartidaGuardadaContingutAPI> body;
    if (!put) {
        RK_TRY_ASSIGN(body, _post_partida_guardada(partida));
        // The bytes alone where the server takes them: no text of 3.6 bytes a byte to make and read.
        put = put_bytes(*body, partida, esperat);
    }
    if (put && !put->ok() && put->error().kind == ErrorKind::ChangedWhileRead) return put->take_error();
    Result<Resposta> sent =
        put ? std::move(*put)
            : send(RTYPE::POST, "videojocs/" + partida.videojoc + "/partides", &*body, nullptr, esperat);
    if (!sent.ok()) return en_la_peticio(sent.take_error());
    const Resposta& resposta = *sent;
    if (is_success(resposta.status)) return UserOutcome{};
    if (resposta.status == PRECONDITION_FAILED && esperat.tipus != Precondicio::Tipus::Cap)
        return precondition_failed(resposta);
    if (resposta.status == INSUFFICIENT_STORAGE)
        return UserOutcome{"No s'ha pogut pujar " + partida.nom + " de " + partida.videojoc +
                           ": l'espai del vostre compte al servidor és ple. Esborreu del servidor els "
                           "videojocs o les partides que ja no necessiteu, o demaneu a qui administra el "
                           "servidor que us ampliï la quota; la còpia local no s'ha tocat."};
    return UserOutcome{"Error al sincronitzar " + status_text(resposta.status) + ": " +
                       utf8_lossy(resposta.body)};
}

Result<std::string> RkAPI::_get_partida_guardada(const PartidaGuardada& partida) const {
    if (partida.videojoc.empty())
        return make_error("No es pot descarregar la partida " + partida.nom +
                          " si no te el videojoc definit.");
    return "videojocs/" + partida.videojoc + "/partides/" + segment_de_nom(partida.nom) + "/contingut";
}

Result<Contingut> RkAPI::download(const PartidaGuardada& partida, BackgroundSha256* hash, int fd,
                                  const std::string* desti) {
    RK_TRY_ASSIGN(std::string path, _get_partida_guardada(partida));
    ContingutSink sink(hash, fd, desti);
    // The bytes alone where the server sends them so.
    std::vector<std::string> accept;
    if (m_amb_bytes && !m_bytes_refusats) accept.emplace_back("Accept: application/octet-stream");
    Result<Resposta> resposta = send(RTYPE::GET, path, nullptr, &sink, {}, accept);
    // A refusal's body is no content: its status says what happened, not a decoding error.
    if (resposta.ok() && resposta->status == 404)
        return make_error("ja no és al servidor (s'ha eliminat després de llistar les partides)");
    if (resposta.ok() && !is_success(resposta->status))
        return explicat(make_error("Error en la petició: " + status_text(resposta->status)), *resposta);
    // A text that stopped decoding ended the transfer: its error is the one to tell.
    // A page in place of the save means that something else answers at that address; any other
    // stop (memory, a broken compressed frame) is told by the sink's own words.
    if (sink.error) {
        if (resposta.ok() && es_html(resposta->content_type, {})) return explicat(*sink.error, *resposta);
        return *sink.error;
    }
    if (!resposta.ok()) return en_la_peticio(resposta.take_error());
    // A compressed answer cut off inside its last frame is not the save.
    if (codec::is_zstd_coding(resposta->content_encoding)) RK_TRY_VOID(sink.finish_coding());
    // An empty body reaches no sink: the answer's type tells then.
    if (sink.bytes_alone() || resposta->content_type.starts_with("application/octet-stream")) {
        if (!is_success(resposta->status))
            return make_error("Error en la petició: " + status_text(resposta->status));
        return sink.take_bytes();
    }
    RK_TRY_ASSIGN(PartidaGuardadaContingutAPI contingut, sink.decoder.finish());
    // Every byte went through the hash exactly once, or the hash is not to be used.
    if (hash != nullptr && sink.hashed() != contingut.contingut.size())
        return make_error("no s'ha pogut calcular el hash de la partida " + partida.nom);
    return std::move(contingut.contingut);
}

Result<std::string> RkAPI::get_partida_guardada_a(const PartidaGuardada& partida, int fd,
                                                  const std::string& desti) {
    BackgroundSha256 hash;
    // The bytes alone go to the file as they come; a JSON record is decoded whole first.
    RK_TRY_ASSIGN(Contingut contingut, download(partida, &hash, fd, &desti));
    RK_TRY_VOID(write_all(
        fd, std::string_view(reinterpret_cast<const char*>(contingut.data()), contingut.size()), desti));
    std::string hex = hash.hex();
    if (hex.empty()) hex = sha256_hex_of_file(desti);
    if (hex.empty()) return make_error("no s'ha pogut calcular el hash de la partida " + partida.nom);
    return hex;
}

Result<Contingut> RkAPI::get_partida_guardada(const PartidaGuardada& partida) {
    return download(partida, nullptr);
}

Result<ContingutBaixat> RkAPI::get_partida_guardada_amb_hash(const PartidaGuardada& partida) {
    BackgroundSha256 hash;
    RK_TRY_ASSIGN(Contingut contingut, download(partida, &hash));
    std::string hex = hash.hex();
    if (hex.empty()) hex = sha256_hex(std::span<const std::uint8_t>(contingut));
    return ContingutBaixat{std::move(contingut), std::move(hex)};
}

// A server without a history answers its routes with 404: that is no failure, only
// a server that keeps no versions.
Result<std::optional<std::vector<VersioAPI>>> RkAPI::get_versions(const std::string& videojoc) {
    RK_TRY_ASSIGN(Resposta resposta,
                  make_request(RTYPE::GET, "videojocs/" + videojoc + "/versions", std::nullopt));
    if (resposta.status == 404) return std::optional<std::vector<VersioAPI>>();
    if (!is_success(resposta.status))
        return explicat(make_error("Error en la petició: " + estat_i_cos(resposta)), resposta);
    Result<std::vector<VersioAPI>> decoded = codec::decode_versions(resposta.body);
    if (!decoded.ok()) return explicat(decoded.take_error(), resposta);
    std::vector<VersioAPI> versions = std::move(*decoded);
    return std::optional<std::vector<VersioAPI>>(std::move(versions));
}

Result<std::optional<Contingut>> RkAPI::get_contingut_versio(const std::string& videojoc,
                                                             const std::string& nom, std::int64_t id) {
    RK_TRY_ASSIGN(Resposta resposta,
                  make_request(RTYPE::GET,
                               "videojocs/" + videojoc + "/partides/" + segment_de_nom(nom) + "/versions/" +
                                   std::to_string(id) + "/contingut",
                               std::nullopt));
    if (resposta.status == 404) return std::optional<Contingut>();
    if (!is_success(resposta.status))
        return explicat(make_error("Error en la petició: " + estat_i_cos(resposta)), resposta);
    Result<PartidaGuardadaContingutAPI> decoded = codec::decode_partida_contingut(resposta.body);
    if (!decoded.ok()) return explicat(decoded.take_error(), resposta);
    PartidaGuardadaContingutAPI contingut = std::move(*decoded);
    return std::optional<Contingut>(std::move(contingut.contingut));
}

// Apart from a refused precondition, the answer is not examined.
Result<void> RkAPI::delete_partida_guardada(const PartidaGuardada& partida, const Precondicio& esperat) {
    Result<Resposta> sent =
        send(RTYPE::DELETE, "videojocs/" + partida.videojoc + "/partides/" + segment_de_nom(partida.nom),
             nullptr, nullptr, esperat);
    if (!sent.ok()) return en_la_peticio(sent.take_error());
    if (sent->status == PRECONDITION_FAILED && esperat.tipus != Precondicio::Tipus::Cap)
        return precondition_failed(*sent);
    return {};
}

std::optional<Resposta> RkAPI::send_lot(const std::string& path, std::string_view body,
                                        std::string_view content_type) {
    if (!m_amb_lots || m_lots_refusats) return std::nullopt;
    Result<Resposta> resposta = send_text("POST", path, body, content_type);
    if (!resposta.ok()) return std::nullopt;
    if (resposta->status == 404 || resposta->status == 405) m_lots_refusats = true;
    if (!is_success(resposta->status)) return std::nullopt;
    return std::move(*resposta);
}

std::vector<bool> RkAPI::post_partides_guardades(const std::string& videojoc,
                                                 const std::vector<PujadaLot>& partides) {
    std::vector<bool> desades(partides.size(), false);
    std::string body;
    // Which of `partides` each line of the body is: a save that cannot be read is left to its
    // own request, which tells why.
    std::vector<std::size_t> linies;
    std::vector<Contingut> continguts;
    // The saves are read first so that the body is sized once: grown line by line, its text
    // (several times the saves' size) would be copied and faulted in again at every doubling.
    std::size_t mida = 0;
    for (std::size_t i = 0; i < partides.size(); ++i) {
        Result<Contingut> contingut = partides[i].partida->llegir_contingut();
        if (!contingut.ok()) continue;
        mida += partides[i].esperat.hash.size() + partides[i].partida->nom.size() + 32 +
                codec::contingut_json_size(*contingut);
        continguts.push_back(std::move(*contingut));
        linies.push_back(i);
    }
    body.reserve(mida);
    for (std::size_t j = 0; j < linies.size(); ++j) {
        const PujadaLot& pujada = partides[linies[j]];
        const Precondicio& esperat = pujada.esperat;
        using Condicio = codec::LiniaLot::Condicio;
        const Condicio condicio = esperat.tipus == Precondicio::Tipus::Absent ? Condicio::Absent
                                  : esperat.tipus == Precondicio::Tipus::Hash ? Condicio::Hash
                                                                              : Condicio::Cap;
        codec::encode_linia_lot(condicio, esperat.hash, pujada.partida->nom, continguts[j], body);
    }
    if (linies.empty()) return desades;
    std::optional<Resposta> resposta =
        send_lot("videojocs/" + videojoc + "/lot", body, "application/x-ndjson");
    if (!resposta) return desades;
    Result<std::vector<codec::ResultatLot>> resultats = codec::decode_resultats_lot(resposta->body);
    if (!resultats.ok() || resultats->size() != linies.size()) return desades;
    for (std::size_t j = 0; j < linies.size(); ++j) {
        const int estat = (*resultats)[j].estat;
        desades[linies[j]] = estat == 200 || estat == 201;
    }
    return desades;
}

std::vector<PartidaGuardadaContingutAPI> RkAPI::get_continguts(const std::string& videojoc,
                                                               const std::vector<std::string>& noms) {
    if (noms.empty()) return {};
    std::optional<Resposta> resposta =
        send_lot("videojocs/" + videojoc + "/continguts", codec::encode_noms(noms), "application/json");
    if (!resposta) return {};
    Result<std::vector<PartidaGuardadaContingutAPI>> continguts = codec::decode_continguts(resposta->body);
    if (!continguts.ok()) return {};
    return std::move(*continguts);
}

void RkAPI::set_transfer_progress(TransferProgress progress) {
    m_client->http.set_progress(std::move(progress));
}

}  // namespace rovak
