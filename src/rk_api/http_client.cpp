#include "rk_api/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "protocol/contingut_codec.h"
#include "protocol/json_codec.h"
#include "rk_api/curl_library.h"

namespace rovak {

namespace {

// The library's entries, once `HttpClient::run` has loaded it: everything
// below runs inside a request.
const CurlLibrary& api() {
    return **curl_library();
}

struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { api().slist_free_all(list); }
    bool add(const char* header) {
        curl_slist* next = api().slist_append(list, header);
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

// The upload body produced while it is sent: `{"nom":…,"contingut":` then the
// array text straight from the bytes, then `}`; the same text encode_partida_contingut gives.
class UploadBody {
public:
    explicit UploadBody(const PartidaGuardadaContingutAPI& body)
        : m_bytes(body.contingut), m_encoder(m_bytes) {
        m_head = "{\"nom\":";
        codec::encode_string(body.nom, m_head);
        m_head += ",\"contingut\":";
    }

    curl_off_t size() const {
        return static_cast<curl_off_t>(m_head.size() + codec::contingut_json_size(m_bytes) + 1);
    }

    std::size_t read(char* buffer, std::size_t capacity) {
        std::size_t written = 0;
        if (m_head_pos < m_head.size()) {
            std::size_t n = std::min(capacity, m_head.size() - m_head_pos);
            std::memcpy(buffer, m_head.data() + m_head_pos, n);
            m_head_pos += n;
            written += n;
        }
        if (m_head_pos == m_head.size()) written += m_encoder.write(buffer + written, capacity - written);
        if (m_encoder.finished() && !m_tail_sent && written < capacity) {
            buffer[written++] = '}';
            m_tail_sent = true;
        }
        return written;
    }

    // A retry on a fresh connection sends the body again from its start.
    void rewind() {
        m_head_pos = 0;
        m_encoder = codec::ContingutEncoder(m_bytes);
        m_tail_sent = false;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::string m_head;
    std::size_t m_head_pos = 0;
    codec::ContingutEncoder m_encoder;
    bool m_tail_sent = false;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
    return static_cast<UploadBody*>(userdata)->read(buffer, size * nitems);
}

int on_seek(void* userdata, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<UploadBody*>(userdata)->rewind();
    return CURL_SEEKFUNC_OK;
}

// The library's code, and for a refused certificate its text, sorted by what the user has to check.
FallaTransport classify(CURLcode rc, std::string_view detail) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
            return FallaTransport::Refusada;
        case CURLE_COULDNT_RESOLVE_HOST:
            return FallaTransport::NomDesconegut;
        case CURLE_OPERATION_TIMEDOUT:
            return FallaTransport::TempsEsgotat;
        case CURLE_PEER_FAILED_VERIFICATION:
            // One code for both refusals; only the TLS library's text tells the name from the signer.
            if (detail.find("subject name") != std::string_view::npos ||
                detail.find("does not match") != std::string_view::npos ||
                detail.find("no alternative certificate") != std::string_view::npos)
                return FallaTransport::CertificatNom;
            return FallaTransport::CertificatAutoritat;
        case CURLE_SSL_CACERT_BADFILE:
            return FallaTransport::FitxerAutoritat;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return FallaTransport::Tls;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
            return FallaTransport::Tallada;
        default:
            return FallaTransport::Cap;
    }
}

std::size_t on_read_streamed(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
    const std::optional<std::size_t> read =
        static_cast<const HttpClient::StreamedBody*>(userdata)->read(buffer, size * nitems);
    return read ? *read : CURL_READFUNC_ABORT;
}

int on_seek_streamed(void* userdata, curl_off_t offset, int origin) {
    const auto* body = static_cast<const HttpClient::StreamedBody*>(userdata);
    if (origin != SEEK_SET || offset != 0 || !body->rewind) return CURL_SEEKFUNC_CANTSEEK;
    return body->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

std::size_t on_write(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
    auto* body = static_cast<std::string*>(userdata);
    try {
        body->append(data, size * nmemb);
    } catch (...) {
        return 0;  // out of memory: the library reports a write error
    }
    return size * nmemb;
}

struct SinkTarget {
    CURL* curl;
    BodySink* sink;
    // Where a 429's body goes instead: it is no content, and the same sink takes the answer to
    // the request sent again.
    std::string* refusal;
    bool started = false;
    bool refused = false;
};

std::size_t on_write_to_sink(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
    auto* target = static_cast<SinkTarget*>(userdata);
    if (!target->started) {
        target->started = true;
        long status = 0;
        api().easy_getinfo(target->curl, CURLINFO_RESPONSE_CODE, &status);
        target->refused = status == 429;
        const char* type = nullptr;
        if (!target->refused && api().easy_getinfo(target->curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK &&
            type != nullptr)
            target->sink->content_type(type);
        curl_header* coding = nullptr;
        if (api().easy_header(target->curl, "Content-Encoding", 0, CURLH_HEADER, -1, &coding) == CURLHE_OK)
            target->sink->content_encoding(coding->value);
        curl_off_t length = -1;
        if (!target->refused &&
            api().easy_getinfo(target->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0)
            target->sink->expect_size(static_cast<std::size_t>(length));
    }
    if (target->refused) return on_write(data, size, nmemb, target->refusal);
    const std::size_t n = size * nmemb;
    return target->sink->accept(std::string_view(data, n)) ? n : 0;
}

// The store's identity and revision headers of the last answer, when it carried both and
// the revision is a number.
std::optional<EstatServidor> store_state(CURL* curl) {
    // What a header lookup points at lasts only until the next lookup: copy it first.
    auto header = [curl](const char* name) -> std::optional<std::string> {
        curl_header* found = nullptr;
        if (api().easy_header(curl, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK) return std::nullopt;
        return std::string(found->value);
    };
    std::optional<std::string> identitat = header(STORE_IDENTITY_HEADER);
    std::optional<std::string> revisio = header(STORE_REVISION_HEADER);
    if (!identitat || !revisio || identitat->empty()) return std::nullopt;
    EstatServidor estat{std::move(*identitat), 0};
    const char* end = revisio->data() + revisio->size();
    auto [stop, error] = std::from_chars(revisio->data(), end, estat.revisio);
    if (error != std::errc() || stop != end) return std::nullopt;
    return estat;
}

// The answer's Retry-After in seconds; nothing without one, or with a date in its place.
std::optional<std::chrono::seconds> retry_after(CURL* curl) {
    curl_header* found = nullptr;
    if (api().easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &found) != CURLHE_OK) return std::nullopt;
    const std::string_view text(found->value);
    long long seconds = 0;
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || stop != text.data() + text.size() || seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}

// The library's progress callback, turned into bytes of the body that moves:
// the upload's while a body is sent, the answer's otherwise. Only changes are
// told, since the library also calls while nothing moves.
struct ProgressTarget {
    const TransferProgress* progress;
    bool upload;
    std::uint64_t shown_total = 0;  // the upload's size as told, when not its size on the wire
    std::uint64_t last_fets = ~std::uint64_t{0};
    std::uint64_t last_total = 0;
};

int on_progress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* target = static_cast<ProgressTarget*>(userdata);
    const curl_off_t now = target->upload ? ulnow : dlnow;
    const curl_off_t total = target->upload ? ultotal : dltotal;
    auto fets = static_cast<std::uint64_t>(std::max<curl_off_t>(now, 0));
    auto total_bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0));
    if (target->upload && target->shown_total != 0 && total_bytes != 0) {
        // A coded body moves in proportion to its content.
        fets = static_cast<std::uint64_t>(static_cast<long double>(fets) * target->shown_total / total_bytes);
        total_bytes = target->shown_total;
    }
    if (fets == target->last_fets && total_bytes == target->last_total) return 0;
    target->last_fets = fets;
    target->last_total = total_bytes;
    (*target->progress)(fets, total_bytes);
    return 0;
}

// Larger transfer buffers than the library's 16 KiB: fewer callbacks per
// megabyte, at a fixed cost whatever the size of the save.
constexpr long TRANSFER_BUFFER = 512 * 1024;

}  // namespace

struct HttpClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) api().easy_cleanup(curl);
    }
};

HttpClient::HttpClient(std::chrono::seconds stall_timeout, std::string ca_file)
    : m_handle(std::make_unique<Handle>()), m_stall_timeout(stall_timeout), m_ca_file(std::move(ca_file)) {}

HttpClient::~HttpClient() = default;

Result<Resposta> HttpClient::perform(RTYPE rtype, const std::string& url, const std::string& usuari,
                                     const std::string& contrasenya, const PartidaGuardadaContingutAPI* body,
                                     BodySink* sink, const std::vector<std::string>& headers) {
    return run(rtype, url, usuari, contrasenya, body, nullptr, nullptr, sink, headers);
}

Result<Resposta> HttpClient::perform_made_body(const std::string& url, const std::string& usuari,
                                               const std::string& contrasenya, const TextBody& body,
                                               BodySink* sink, const std::vector<std::string>& headers) {
    return run(RTYPE::POST, url, usuari, contrasenya, nullptr, &body, nullptr, sink, headers);
}

Result<Resposta> HttpClient::perform_streamed_body(const std::string& url, const std::string& usuari,
                                                   const std::string& contrasenya, const StreamedBody& body,
                                                   const std::vector<std::string>& headers) {
    return run(RTYPE::POST, url, usuari, contrasenya, nullptr, nullptr, &body, nullptr, headers);
}

Result<Resposta> HttpClient::run(RTYPE rtype, const std::string& url, const std::string& usuari,
                                 const std::string& contrasenya, const PartidaGuardadaContingutAPI* body,
                                 const TextBody* text, const StreamedBody* streamed, BodySink* sink,
                                 const std::vector<std::string>& extra_headers) {
    m_falla = FallaTransport::Cap;
    if (m_handle->curl == nullptr) {
        if (auto library = curl_library(); !library) return library.take_error();
        m_handle->curl = api().easy_init();
        if (m_handle->curl == nullptr) return make_error("no s'ha pogut crear el client HTTP");
    }
    CURL* curl = m_handle->curl;
    // Back to the defaults for every request; open connections survive the reset.
    api().easy_reset(curl);

    char error_buffer[CURL_ERROR_SIZE] = {};
    Resposta resposta;
    HeaderList headers;
    std::optional<UploadBody> upload;
    const long stall = static_cast<long>(m_stall_timeout.count());

    api().easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    api().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api().easy_setopt(curl, CURLOPT_URL, url.c_str());
    api().easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    api().easy_setopt(curl, CURLOPT_USERNAME, usuari.c_str());
    api().easy_setopt(curl, CURLOPT_PASSWORD, contrasenya.c_str());
    // Verification is libcurl's default already; it is set here so that no change of defaults
    // can turn it off unseen.
    api().easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    api().easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_ca_file.empty()) api().easy_setopt(curl, CURLOPT_CAINFO, m_ca_file.c_str());
    // No limit on a whole request, but every blocking step must make progress.
    api().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall);
    api().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
    api().easy_setopt(curl, CURLOPT_BUFFERSIZE, TRANSFER_BUFFER);
    // Bodies arrive as sent: the caller decodes them, within limits of its own, and tells a body
    // that does not decode apart from a transport failure.
    api().easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    api().easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, TRANSFER_BUFFER);
    SinkTarget sink_target{curl, sink, &resposta.body};
    if (sink != nullptr) {
        api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write_to_sink);
        api().easy_setopt(curl, CURLOPT_WRITEDATA, &sink_target);
    } else {
        api().easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
        api().easy_setopt(curl, CURLOPT_WRITEDATA, &resposta.body);
    }

    for (const std::string& header : extra_headers) {
        if (!headers.add(header.c_str())) return make_error("no hi ha prou memòria");
    }

    ProgressTarget progress_target{
        &m_progress, rtype == RTYPE::POST && (body != nullptr || text != nullptr || streamed != nullptr),
        text != nullptr ? text->content_size : 0};
    if (m_progress) {
        api().easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        api().easy_setopt(curl, CURLOPT_XFERINFODATA, &progress_target);
        api().easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    switch (rtype) {
        case RTYPE::GET:
            api().easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case RTYPE::POST:
            api().easy_setopt(curl, CURLOPT_POST, 1L);
            if (body != nullptr) {
                upload.emplace(*body);
                api().easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
                api().easy_setopt(curl, CURLOPT_READDATA, &*upload);
                api().easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
                api().easy_setopt(curl, CURLOPT_SEEKDATA, &*upload);
                api().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, upload->size());
                // Without "Expect:" the library would wait for a "100 Continue" before
                // sending a large body, a second lost with servers that never send one.
                if (!headers.add("Content-Type: application/json") || !headers.add("Expect:"))
                    return make_error("no hi ha prou memòria");
            } else if (text != nullptr) {
                if (text->put) api().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
                // A null pointer would have the library read the body through a callback instead.
                api().easy_setopt(curl, CURLOPT_POSTFIELDS, text->text.empty() ? "" : text->text.data());
                api().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(text->text.size()));
                const std::string content_type = "Content-Type: " + std::string(text->content_type);
                if (!headers.add(content_type.c_str()) || !headers.add("Expect:"))
                    return make_error("no hi ha prou memòria");
            } else if (streamed != nullptr) {
                api().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
                api().easy_setopt(curl, CURLOPT_READFUNCTION, on_read_streamed);
                api().easy_setopt(curl, CURLOPT_READDATA, streamed);
                api().easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek_streamed);
                api().easy_setopt(curl, CURLOPT_SEEKDATA, streamed);
                if (streamed->size) {
                    api().easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                      static_cast<curl_off_t>(*streamed->size));
                } else if (!headers.add("Transfer-Encoding: chunked")) {
                    return make_error("no hi ha prou memòria");
                }
                const std::string content_type = "Content-Type: " + std::string(streamed->content_type);
                if (!headers.add(content_type.c_str()) || !headers.add("Expect:"))
                    return make_error("no hi ha prou memòria");
            } else {
                api().easy_setopt(curl, CURLOPT_POSTFIELDS, "");
                api().easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
            }
            break;
        case RTYPE::DELETE:
            api().easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }

    if (headers.list != nullptr) api().easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = api().easy_perform(curl);
    // The options point at this frame's buffers; drop them before it ends.
    api().easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    api().easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK) {
        m_falla = classify(rc, error_buffer);
        std::string message = api().easy_strerror(rc);
        if (error_buffer[0] != '\0' && message != error_buffer) {
            message += ": ";
            message += error_buffer;
        }
        return make_error(std::move(message));
    }
    m_falla = FallaTransport::Cap;
    api().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resposta.status);
    resposta.estat = store_state(curl);
    const char* content_type = nullptr;
    if (api().easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr)
        resposta.content_type = content_type;
    resposta.retry_after = retry_after(curl);
    curl_header* extensions = nullptr;
    if (api().easy_header(curl, EXTENSIONS_HEADER, 0, CURLH_HEADER, -1, &extensions) == CURLHE_OK)
        resposta.extensions = extensions->value;
    curl_header* coding = nullptr;
    if (api().easy_header(curl, "Content-Encoding", 0, CURLH_HEADER, -1, &coding) == CURLHE_OK)
        resposta.content_encoding = coding->value;
    return resposta;
}

}  // namespace rovak
