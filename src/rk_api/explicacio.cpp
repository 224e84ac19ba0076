/*
 * Turns a failed request into a Catalan sentence that tells the user what happened and what to
 * correct. The functions at the end pick the case, from an HTTP status and body, a transport
 * failure or empty credentials, and the `text` functions word it. The wording depends on whether
 * `config_path` is set, since only then is there a file to point to. Nothing is kept between
 * calls.
 */
#include "rk_api/explicacio.h"

#include <cctype>

#include "rk_api/rk_api.h"

namespace rovak {

namespace {

// Every sentence this file gives the user is built here, so that a translation finds them together.
namespace text {

// Where to correct a setting: the configuration file's server section, or, for settings that
// come from elsewhere (a setup command's arguments), simply those.
std::string on_corregir(const DestiPeticio& desti) {
    // Both results finish the caller's sentence, so the text before them must have no full stop or
    // trailing space: "Reviseu la url" becomes "Reviseu la url." or "Reviseu la url a la secció
    // [server] de ...".
    if (desti.config_path.empty()) return ".";
    return " a la secció [server] de " + desti.config_path + ".";
}

// The setup command is suggested only when there is a configuration file; without one the user is
// just asked to check the two values.
std::string credencials(const DestiPeticio& desti) {
    if (desti.config_path.empty())
        return "El servidor " + desti.url + " no accepta aquest usuari i contrasenya (401). Reviseu-los.";
    return "El servidor " + desti.url +
           " no accepta aquest usuari i contrasenya (401). Reviseu usuari i contrasenya a la secció "
           "[server] de " +
           desti.config_path + ", o torneu-los a donar amb: rovak --setup " + desti.url + " <usuari>";
}

std::string sense_servidor(const DestiPeticio& desti, const std::string& estat) {
    return "A " + desti.url + " no hi respon cap servidor de Rovak (" + estat + "). Reviseu la url" +
           on_corregir(desti);
}

// Starts with a space because it is appended to the finished sentence of `sense_servidor`. `final`
// is the ending found in the URL and `sense` the URL without it.
std::string acaba_en(std::string_view final, std::string_view sense) {
    return " L'adreça acaba en \"" + std::string(final) +
           "\", que el programa ja hi afegeix: probablement ha de ser " + std::string(sense) + ".";
}

std::string no_disponible(const DestiPeticio& desti, const std::string& estat) {
    return "El servidor " + desti.url + " no està disponible ara (" + estat +
           "). Torneu-ho a provar d'aquí a una estona; si continua, aviseu qui l'administra.";
}

std::string massa_intents(const DestiPeticio& desti) {
    return "El servidor " + desti.url +
           " refusa de moment les peticions d'aquest usuari per massa intents (429). Torneu-ho a "
           "provar d'aquí a uns minuts.";
}

// Ends on the url because `on_corregir` then says where that setting is; the same holds for
// `sense_servidor`.
std::string refusada(const DestiPeticio& desti, const std::string& estat) {
    return "El servidor " + desti.url + " ha refusat la petició (" + estat +
           "). Comproveu que el vostre usuari hi tingui accés i que la url sigui la del servidor de Rovak" +
           on_corregir(desti);
}

std::string connexio_refusada(const DestiPeticio& desti) {
    return "No s'ha pogut connectar amb " + desti.url +
           ". Comproveu que rovak-server s'estigui executant en aquella màquina i port, que la màquina "
           "sigui accessible des d'aquí i que el tallafoc deixi passar el port.";
}

std::string nom_desconegut(const DestiPeticio& desti) {
    return "No es troba la màquina de " + desti.url +
           ". Comproveu el nom de la url i la connexió a la xarxa.";
}

std::string temps_esgotat(const DestiPeticio& desti) {
    return "El servidor " + desti.url +
           " no ha respost a temps. Comproveu que la màquina estigui encesa i accessible, que el tallafoc "
           "no descarti les connexions al port i que la xarxa funcioni.";
}

std::string certificat_nom(const DestiPeticio& desti) {
    return "El certificat del servidor " + desti.url +
           " no és per al nom d'aquesta url. Feu servir a la url el nom (o l'adreça) per al qual es va fer "
           "el certificat, o feu-ne un que porti aquest nom.";
}

// The text has to end in the setting's name, ca_file, for the place added by `on_corregir` to read
// correctly.
std::string certificat_autoritat(const DestiPeticio& desti) {
    return "El certificat del servidor " + desti.url +
           " no el signa cap autoritat de confiança d'aquesta màquina. Si el vau fer amb una autoritat "
           "pròpia, doneu el fitxer del certificat d'aquesta autoritat com a ca_file" +
           on_corregir(desti);
}

std::string fitxer_autoritat(const DestiPeticio& desti) {
    return "No s'ha pogut llegir el fitxer d'autoritats (ca_file) per connectar amb " + desti.url +
           ". Comproveu que el camí sigui correcte i que el fitxer sigui un certificat en format PEM" +
           on_corregir(desti);
}

// Covers both a port that does not speak HTTPS and a wrong ca_file, as this case does not tell
// them apart.
std::string tls(const DestiPeticio& desti) {
    return "No s'ha pogut establir la connexió xifrada amb " + desti.url +
           ". Comproveu que el servidor escolti amb HTTPS en aquell port (o feu servir http:// si no) i "
           "que ca_file sigui el certificat de la seva autoritat" +
           on_corregir(desti);
}

std::string tallada(const DestiPeticio& desti) {
    return "La connexió amb " + desti.url +
           " s'ha tallat abans de la resposta. Si el servidor fa servir HTTPS, la url ha de començar per "
           "https://; si no, comproveu que res entremig (un proxy, el tallafoc) talli la connexió.";
}

// `usuari_buit` chooses the noun and its adjective together, because they agree in gender:
// "L'usuari ... és buit", "La contrasenya ... és buida".
std::string credencials_buides(const DestiPeticio& desti, bool usuari_buit) {
    const std::string que = usuari_buit ? "L'usuari" : "La contrasenya";
    const std::string buit = usuari_buit ? "és buit" : "és buida";
    const std::string on = desti.config_path.empty() ? "" : " de la secció [server] de " + desti.config_path;
    return que + on + " " + buit + ": el servidor " + desti.url +
           " refusarà les peticions. Doneu-los amb: rovak --setup " + desti.url + " <usuari>";
}

}  // namespace text

// The URL without the suffix a user may have copied from a request's address.
std::optional<std::pair<std::string_view, std::string>> sufix_sobrant(std::string_view url) {
    // Longest first: "host/api/v1/" also ends in "/", and trying that first would remove only the
    // slash. The size check keeps a URL that is nothing but the suffix from becoming empty here.
    for (std::string_view sufix : {"/api/v1/", "/api/v1", "/"}) {
        if (url.size() > sufix.size() && url.ends_with(sufix)) {
            // Slashes left before the suffix go too: "host//api/v1" gives "host/" and then "host".
            std::string sense(url.substr(0, url.size() - sufix.size()));
            while (sense.ends_with('/')) sense.pop_back();
            // `sufix` views a string literal, so it stays valid after the return; the shortened
            // URL is an owned copy.
            return std::pair{sufix, std::move(sense)};
        }
    }
    return std::nullopt;
}

}  // namespace

// Either sign is enough: the declared type, or a body whose first character after white space is
// '<', which catches pages sent with another type or none.
bool es_html(std::string_view content_type, std::string_view body) {
    // A prefix test, so that "text/html; charset=utf-8" matches as well.
    if (content_type.starts_with("text/html")) return true;
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front()))) body.remove_prefix(1);
    return body.starts_with('<');
}

// The order of the tests matters. 401, 429 and 500 upwards are explained by status alone, so a 502
// with an HTML page is still a server that is unavailable, not a wrong address. Of the other
// errors, a 403 with an HTML page is taken for some other web server, while a 403 with a JSON body
// reaches `refusada`.
std::string explicar_resposta(const DestiPeticio& desti, long status, std::string_view content_type,
                              std::string_view body) {
    const std::string estat = status_text(status);
    if (status == 401) return text::credencials(desti);
    if (status == 429) return text::massa_intents(desti);
    if (status >= 500) return text::no_disponible(desti, estat);
    // A page of a web server, a 404 or an answer of the wrong shape: whatever answers is not a
    // Rovak server at that address.
    if (status == 404 || status < 400 || es_html(content_type, body)) {
        std::string out = text::sense_servidor(desti, estat);
        // The hint is added only when the URL ends in something to remove: "host/api/v1" adds that
        // it should probably be "host".
        if (auto sufix = sufix_sobrant(desti.url)) out += text::acaba_en(sufix->first, sufix->second);
        return out;
    }
    return text::refusada(desti, estat);
}

// Gives an empty string for Cap, when there is no failure to explain, so a caller can append or
// test the result without a special case.
std::string explicar_falla(const DestiPeticio& desti, FallaTransport falla) {
    switch (falla) {
        case FallaTransport::Cap:
            return {};
        case FallaTransport::Refusada:
            return text::connexio_refusada(desti);
        case FallaTransport::NomDesconegut:
            return text::nom_desconegut(desti);
        case FallaTransport::TempsEsgotat:
            return text::temps_esgotat(desti);
        case FallaTransport::CertificatNom:
            return text::certificat_nom(desti);
        case FallaTransport::CertificatAutoritat:
            return text::certificat_autoritat(desti);
        case FallaTransport::FitxerAutoritat:
            return text::fitxer_autoritat(desti);
        case FallaTransport::Tls:
            return text::tls(desti);
        case FallaTransport::Tallada:
            return text::tallada(desti);
    }
    // Reached only by a value outside the cases above. With no `default`, compilers that check
    // switches over enums can point out a new enumerator that has no sentence.
    return {};
}

// Gives a warning before the server has refused anything, or nothing when both values are filled
// in. Only emptiness is tested: a value of spaces passes.
std::optional<std::string> avis_credencials_buides(const DestiPeticio& desti, std::string_view usuari,
                                                   std::string_view contrasenya) {
    // The user name goes first, so when both are empty the warning names only it; the sentence
    // asks for both anyway.
    if (usuari.empty()) return text::credencials_buides(desti, true);
    if (contrasenya.empty()) return text::credencials_buides(desti, false);
    return std::nullopt;
}

}  // namespace rovak
