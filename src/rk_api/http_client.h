#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/records.h"
#include "rk_api/explicacio.h"
#include "rk_api/rk_api.h"

namespace rovak {

// Takes an answer's body piece by piece as it arrives, in place of having it
// collected into `Resposta::body`.
class BodySink {
public:
    virtual ~BodySink() = default;
    // The answer's content type, told before the first piece.
    virtual void content_type(std::string_view type) { (void)type; }
    // The answer's Content-Encoding, told before the first piece when it has one. The pieces
    // are the body as sent: decoding it is the sink's.
    virtual void content_encoding(std::string_view coding) { (void)coding; }
    // The body's announced length, told before the first piece when the answer gives one.
    virtual void expect_size(std::size_t size) = 0;
    // False stops the transfer; the sink keeps its own reason.
    virtual bool accept(std::string_view piece) = 0;
};

// One reusable HTTP connection handle: connections stay open between requests
// for reuse. The HTTP library stays behind this class; its headers never reach
// the rest of the program.
class HttpClient {
public:
    // `ca_file`: certificate authorities to trust in place of the system's; empty for the
    // system's. Peers and host names are verified either way.
    explicit HttpClient(std::chrono::seconds stall_timeout, std::string ca_file = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request with Basic authentication and waits for the whole answer.
    // `body`, sent only with POST, goes out as compact JSON encoded while it is sent.
    // Fails with the library's description of a transport failure. With a `sink`
    // the answer's body goes to it and `Resposta::body` stays empty. `headers` are
    // extra request header lines ("Name: value").
    Result<Resposta> perform(RTYPE rtype, const std::string& url, const std::string& usuari,
                             const std::string& contrasenya, const PartidaGuardadaContingutAPI* body,
                             BodySink* sink = nullptr, const std::vector<std::string>& headers = {});

    // A request whose body is already made, sent as it stands with its content type: a POST,
    // or with `put` a PUT. Otherwise as `perform`.
    struct TextBody {
        std::string_view text;
        std::string_view content_type;
        bool put = false;
        // What the progress tells as this body's size: the content's own when `text` is that
        // content coded (compressed), so that a player sees the save's bytes move. 0: the
        // body's size.
        std::uint64_t content_size = 0;
    };
    Result<Resposta> perform_made_body(const std::string& url, const std::string& usuari,
                                       const std::string& contrasenya, const TextBody& body,
                                       BodySink* sink = nullptr,
                                       const std::vector<std::string>& headers = {});

    // A body read while it is sent, a piece at a time, and never held whole: a PUT of `size`
    // bytes, or in chunks. `read` fills the buffer and says how many bytes it put there; nothing stops the
    // request before the body is complete, so the server never takes it as whole (it then
    // fails with the library's description). `rewind` starts the body again, for a request
    // the library must send anew on a fresh connection; false when that cannot be done.
    struct StreamedBody {
        std::function<std::optional<std::size_t>(char* buffer, std::size_t capacity)> read;
        std::function<bool()> rewind;
        // Nothing for a body whose length is not known before it is all sent: it goes in chunks.
        std::optional<std::uint64_t> size;
        std::string_view content_type;
    };
    Result<Resposta> perform_streamed_body(const std::string& url, const std::string& usuari,
                                           const std::string& contrasenya, const StreamedBody& body,
                                           const std::vector<std::string>& headers = {});

    // Told the bytes moved while a request sends or receives its body; an
    // empty function turns it off.
    void set_progress(TransferProgress progress) { m_progress = std::move(progress); }

    // What kind of transport failure the last request that failed had: FallaTransport::Cap after
    // a request that got an answer, or one that failed before reaching the network.
    FallaTransport ultima_falla() const { return m_falla; }

private:
    Result<Resposta> run(RTYPE rtype, const std::string& url, const std::string& usuari,
                         const std::string& contrasenya, const PartidaGuardadaContingutAPI* body,
                         const TextBody* text, const StreamedBody* streamed, BodySink* sink,
                         const std::vector<std::string>& headers);

    struct Handle;
    std::unique_ptr<Handle> m_handle;
    std::chrono::seconds m_stall_timeout;
    std::string m_ca_file;
    TransferProgress m_progress;
    FallaTransport m_falla = FallaTransport::Cap;
};

}  // namespace rovak
