#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rovak {

// Why a request never got an answer, as far as it matters to whoever has to fix it.
enum class FallaTransport {
    // No transport failure (or one the program has no advice for).
    Cap,
    // Nothing accepts connections at that address and port, or the machine cannot be reached.
    Refusada,
    // The host name of the URL does not resolve.
    NomDesconegut,
    // Connecting or an answer took longer than the time allowed.
    TempsEsgotat,
    // The server's certificate is not made out for the host name of the URL.
    CertificatNom,
    // The server's certificate is signed by no authority the client trusts.
    CertificatAutoritat,
    // The file of trusted authorities (ca_file) cannot be read.
    FitxerAutoritat,
    // Any other failure of the encrypted connection.
    Tls,
    // The connection closed or broke before a whole answer.
    Tallada,
};

// Where the failing request was meant to go: the server URL as configured (without
// credentials in it) and the configuration file it comes from (empty when none).
struct DestiPeticio {
    std::string url;
    std::string config_path;
};

// What an answer whose body the client could not use means, with what to check next: a 401
// names the login and the configuration file, a 404 or a body that is not the protocol's says
// that no Rovak server answers at the URL (naming a trailing "/" or "/api/v1" as the likely
// mistake), a server error says the server is unavailable with its status line. An HTML body
// is never quoted. `content_type` and `body` may be empty (a body handed to a sink).
std::string explicar_resposta(const DestiPeticio& desti, long status, std::string_view content_type,
                              std::string_view body);

// Whether an answer is a web page (by its type, or a body that starts with a tag): such a body
// is never quoted to the user.
bool es_html(std::string_view content_type, std::string_view body);

// What a transport failure means for that URL and what to check; empty for FallaTransport::Cap.
std::string explicar_falla(const DestiPeticio& desti, FallaTransport falla);

// The notice given before the first request when the configured user name or password is
// empty: every request will be refused. Nothing when both are set.
std::optional<std::string> avis_credencials_buides(const DestiPeticio& desti, std::string_view usuari,
                                                   std::string_view contrasenya);

}  // namespace rovak
