#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "base/registre.h"
#include "base/result.h"
#include "protocol/records.h"
#include "rk_api/explicacio.h"
#include "videojoc/partides_guardades_api.h"

namespace rovak {

class BodySink;

// The kind of a request to the server.
enum class RTYPE { GET, POST, DELETE };

std::string_view to_string(RTYPE rtype);

// A server answer, whatever its status.
struct Resposta {
    long status = 0;
    std::string body;
    // The store's identity and revision headers, when the answer had both.
    std::optional<EstatServidor> estat;
    // The server's extensions header, empty without one.
    std::string extensions;
    std::string content_type;
    // The answer's Retry-After, when it gave one in seconds.
    std::optional<std::chrono::seconds> retry_after;
    // The body's coding as sent (Content-Encoding), empty for none.
    std::string content_encoding;
};

// The saved-games server over HTTP. One HTTP connection handle per object, so the
// requests of one synchronisation reuse one kept-alive connection.
class RkAPI : public PartidesGuardadesAPI {
public:
    std::string url;
    std::string usuari;
    std::string contrasenya;
    Registre registre;
    // The configuration file the URL and the login come from, named when a failure is explained;
    // empty when they come from elsewhere.
    std::string config_path;
    // Saves larger than this go up from their file as it is read, rather than read whole first:
    // the memory of a run stays within bounds whatever their size, while smaller ones keep the
    // quicker ways (a body made once, compressed whole, in batches).
    std::uint64_t mida_en_flux = std::uint64_t{32} << 20;
    // A server that speaks zstd is spoken to compressed, except at an address of this machine
    // (names_this_machine): over loopback compressing costs both ends time and saves none (a
    // fresh download of 1000 small saves took 333 ms compressed, 189 ms plain). True compresses
    // there too, as the tests of the compressed path need.
    bool zstd_en_local = false;

    // `stall_timeout`: how long any blocking step (connecting, sending, waiting for
    // or reading the answer) may go without progress before the request fails.
    // `ca_file`: certificate authorities to trust for HTTPS in place of the system's.
    // Certificates are always verified. A plain-HTTP URL to another machine gets a
    // warning through `registre.avis` before its first request, once per process:
    // the password would cross the network readable. An empty user name or password gets one
    // through `registre.avis` before the object's first request.
    //
    // A failure of a request, or an answer whose body is not what the protocol sends, comes back
    // with `Error::explicacio` saying what it means for this URL and what to check.
    RkAPI(std::string url, std::string usuari, std::string contrasenya,
          std::chrono::seconds stall_timeout = std::chrono::seconds(30), std::string ca_file = {});
    ~RkAPI() override;
    RkAPI(const RkAPI&) = delete;
    RkAPI& operator=(const RkAPI&) = delete;

    bool probar_connexio() override;
    bool accepta_subcarpetes() const override { return m_amb_subcarpetes; }
    Result<std::vector<std::string>> get_videojocs() override;
    Result<void> delete_videojoc(std::string id) override;
    Result<std::vector<PartidaGuardada>> get_partides_guardades(const Videojoc& videojoc) override;
    Result<UserOutcome> post_partida_guardada(const PartidaGuardada& partida,
                                              const Precondicio& esperat = {}) override;
    Result<Contingut> get_partida_guardada(const PartidaGuardada& partida) override;
    Result<std::string> get_partida_guardada_a(const PartidaGuardada& partida, int fd,
                                               const std::string& desti) override;
    Result<ContingutBaixat> get_partida_guardada_amb_hash(const PartidaGuardada& partida) override;
    Result<void> delete_partida_guardada(const PartidaGuardada& partida,
                                         const Precondicio& esperat = {}) override;
    std::vector<bool> post_partides_guardades(const std::string& videojoc,
                                              const std::vector<PujadaLot>& partides) override;
    std::vector<PartidaGuardadaContingutAPI> get_continguts(const std::string& videojoc,
                                                            const std::vector<std::string>& noms) override;
    std::optional<EstatServidor> estat_servidor() const override { return m_estat; }
    void set_transfer_progress(TransferProgress progress) override;
    Result<std::optional<std::vector<VersioAPI>>> get_versions(const std::string& videojoc) override;
    Result<std::optional<Contingut>> get_contingut_versio(const std::string& videojoc, const std::string& nom,
                                                          std::int64_t id) override;

    // The answer, or the HTTP client's description of the transport failure.
    Result<Resposta> make_request_inner(RTYPE rtype, const std::string& path,
                                        std::optional<PartidaGuardadaContingutAPI> body);
    // The same, with a transport failure worded for the user.
    Result<Resposta> make_request(RTYPE rtype, const std::string& path,
                                  std::optional<PartidaGuardadaContingutAPI> body);
    Result<std::string> _get_partida_guardada(const PartidaGuardada& partida) const;
    Result<PartidaGuardadaContingutAPI> _post_partida_guardada(const PartidaGuardada& partida) const;

private:
    // make_request_inner, with a body given by pointer and, with a `sink`, the
    // answer's body handed to it as it arrives.
    Result<Resposta> send(RTYPE rtype, const std::string& path, const PartidaGuardadaContingutAPI* body,
                          BodySink* sink, const Precondicio& esperat = {},
                          const std::vector<std::string>& headers = {});
    // A save's bytes alone, PUT to its content: nothing when the server does not speak that
    // (the caller then sends the JSON record).
    std::optional<Result<Resposta>> put_bytes(const PartidaGuardadaContingutAPI& partida,
                                              const PartidaGuardada& fitxer, const Precondicio& esperat);
    // A save over `mida_en_flux` PUT from its file as it is read: nothing when the server does
    // not take the bytes alone or the save is not that large (the caller then reads it whole).
    std::optional<Result<Resposta>> put_file(const PartidaGuardada& partida, const Precondicio& esperat);
    // A save's content as it arrives; hashed on the way with `hash`.
    // With an `fd`, an answer of the bytes alone goes to it (the file `desti`) instead, and the
    // content given back is empty.
    Result<Contingut> download(const PartidaGuardada& partida, BackgroundSha256* hash, int fd = -1,
                               const std::string* desti = nullptr);
    // A POST or PUT whose body is already made, through `dispatch` as `send` goes.
    Result<Resposta> send_text(std::string_view method, const std::string& path, std::string_view body,
                               std::string_view content_type, const std::vector<std::string>& headers = {});
    // A batch's request, with its body already made: the answer when the server took it;
    // nothing when it did not, or does not speak batches.
    std::optional<Resposta> send_lot(const std::string& path, std::string_view body,
                                     std::string_view content_type);
    // Every request goes out through here: its URL from `path`, the warning about an unencrypted
    // link and the "REQUEST" line, then `perform` with that URL; what the answer says of the
    // server (its store, the extensions it speaks) is remembered for the next requests. An
    // answer 429 with a Retry-After is waited out and the request sent again, up to a minute in
    // all; a longer wait is not made, and the 429 is the answer.
    Result<Resposta> dispatch(std::string_view method, const std::string& path,
                              const std::function<Result<Resposta>(const std::string& url)>& perform);
    // `headers` with Accept-Encoding: zstd added, once the server said it speaks zstd.
    std::vector<std::string> accepting_zstd(std::vector<std::string> headers) const;
    // `body` compressed, when the server takes compressed bodies and compressing shrinks it.
    std::optional<std::string> compressed_body(std::string_view body) const;
    // Says once per process, before a request, that the password is about to cross the network readable.
    void warn_if_unencrypted();
    // Notes the store's state an answer reported.
    void remember(const Resposta& resposta);
    // Where this object's requests go, as its explanations name it.
    DestiPeticio desti() const;
    // `error`, from a body that could not be used, with what the answer's status and body mean.
    Error explicat(Error error, const Resposta& resposta) const;

    std::optional<EstatServidor> m_estat;
    // What the server's last answer said it speaks beyond the protocol's own.
    bool m_amb_lots = false;
    bool m_amb_bytes = false;
    bool m_amb_subcarpetes = false;
    bool m_amb_zstd = false;
    // A route of them answered as unknown (a proxy in the way may not pass it on): not used again.
    bool m_lots_refusats = false;
    bool m_bytes_refusats = false;
    // A compressed body was refused (415): bodies go uncompressed from then on.
    bool m_zstd_refusat = false;
    // The notice of an empty user name or password was given.
    bool m_credencials_avisades = false;
    struct Client;
    std::unique_ptr<Client> m_client;
};

// `base` + "/api/v1" + each "/"-separated segment of `path` percent-encoded.
std::string request_url(std::string_view base, std::string_view path);

// True for a URL whose host is this machine (localhost, 127.0.0.0/8, ::1), whatever its scheme.
bool names_this_machine(std::string_view url);

// True for an http:// URL whose host is not this machine (localhost, 127.0.0.0/8, ::1).
bool is_plain_http_to_network(std::string_view url);

// "404 Not Found"; "<unknown status code>" stands for the phrase of a code without one.
std::string status_text(long status);

}  // namespace rovak
