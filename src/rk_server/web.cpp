/*
 * Serves a browser's view of an account's saves: signs in, lists games, saves and kept versions,
 * and uploads, downloads, deletes and restores them. handle takes a request from path to answer:
 * cross-site check, session lookup, sign-in or home page, CSRF check, then the account's own
 * pages. An upload takes another road: upload_videojoc recognises it, admet_pujada admits it on
 * its headers, and upload checks the form and writes. Pages are built as Html, filled into the
 * layout and given their headers by secure. Changes to a save carry the hash that the page showed,
 * so that a stale page overwrites nothing.
 */
#include "rk_server/web.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <span>
#include <vector>

#include "base/hash.h"
#include "protocol/percent_encoding.h"
#include "rk_server/contingut_answer.h"
#include "rk_server/names.h"
#include "rk_server/password.h"

namespace rovak::server {
namespace {

constexpr const char* html_type = "text/html; charset=utf-8";

// Text from anywhere: a name, a number, a message. Written into a page escaped, always.
struct Text {
    // Borrowed, not copied: the characters must outlive the write. A temporary such as
    // Text{game_path(videojoc)} is fine inside one << expression, since it lives to the end of
    // that statement, but a Text kept for later would dangle.
    std::string_view text;
};

// A page's markup, made so that only string literals go in as markup: anything else must be
// a Text, which is escaped, so that no name can become markup however it is written.
class Html {
public:
    // N counts the literal's closing zero, so N - 1 characters go in: "</p>" has N = 5 and adds 4.
    // A std::string or a const char* matches no overload here and does not compile until it is
    // wrapped in Text.
    template <std::size_t N>
    Html& operator<<(const char (&literal)[N]) {
        m_out.append(literal, N - 1);
        return *this;
    }
    // Both kinds of quote are escaped along with the markup characters, so the same overload
    // serves for element text and for attribute values: a"b becomes a&quot;b and cannot close the
    // attribute it stands in. The ampersand is escaped too, so a name that reads "&lt;" is shown
    // as those four characters.
    Html& operator<<(Text text) {
        for (char c : text.text) {
            switch (c) {
                case '&':
                    m_out += "&amp;";
                    break;
                case '<':
                    m_out += "&lt;";
                    break;
                case '>':
                    m_out += "&gt;";
                    break;
                case '"':
                    m_out += "&quot;";
                    break;
                case '\'':
                    m_out += "&#39;";
                    break;
                default:
                    m_out += c;
            }
        }
        return *this;
    }
    // Appended as it is: the other Html was escaped while it was built, and a second pass would
    // show its tags as text.
    Html& operator<<(const Html& other) {
        m_out += other.m_out;
        return *this;
    }
    const std::string& str() const { return m_out; }

private:
    std::string m_out;
};

// The embedded layout with `{{titol}}`, `{{sessio}}` and `{{cos}}` filled in, in one pass over
// the layout alone, so that a name holding "{{cos}}" stays text. Every value is Html already:
// nothing is escaped twice nor left unescaped.
std::string layout(const Html& titol, const Html& sessio, const Html& cos) {
    // Without the embedded layout the page is its bare body, still readable and usable.
    const std::string_view plantilla = web_asset("pagina.html").value_or("{{cos}}");
    const std::pair<std::string_view, const Html*> camps[] = {
        {"{{titol}}", &titol}, {"{{sessio}}", &sessio}, {"{{cos}}", &cos}};
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t next = plantilla.find("{{", at);
        // On the last round next is npos, and npos - at is far longer than what is left; substr
        // cuts it to the rest of the layout, which is copied before the loop ends.
        out.append(plantilla.substr(at, next - at));
        if (next == std::string_view::npos) break;
        at = next + 2;
        // The braces are written first and taken back if a known field follows, so an unknown
        // "{{x}}" comes out unchanged. In "<h1>{{titol}}</h1>" next is 4: out grows to "<h1>{{",
        // shrinks back to 4 characters, takes the title, and at moves to 4 + 9 = 13, just past the
        // closing braces.
        out += "{{";
        for (const auto& [clau, valor] : camps) {
            if (plantilla.substr(next).starts_with(clau)) {
                out.resize(out.size() - 2);
                out += valor->str();
                at = next + clau.size();
                break;
            }
        }
    }
    return out;
}

// The headers every answer of the page carries: no script or style but the page's own files,
// nothing from elsewhere (it works on a LAN without the Internet), never inside a frame, no
// address sent to another site (within this one the browser still names the page's origin on
// a form, which the cross-site check reads), and nothing of an account's kept by a cache.
void secure(Resposta& resposta) {
    resposta.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                  "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    // Holds the browser to the declared content type, so that a download of arbitrary bytes is not
    // guessed to be a page or a script.
    resposta.headers.emplace_back("X-Content-Type-Options", "nosniff");
    resposta.headers.emplace_back("X-Frame-Options", "DENY");
    resposta.headers.emplace_back("Referrer-Policy", "same-origin");
    resposta.headers.emplace_back("Cache-Control", "no-store");
}

// The HTML answers are all made here, which is what gives them the layout and the headers of
// secure. A Resposta built by hand, as for a download or a redirect, has to call secure itself.
Resposta page(int status, const Html& titol, const Html& sessio, const Html& cos) {
    Resposta out;
    out.status = status;
    out.content_type = html_type;
    out.body = layout(titol, sessio, cos);
    secure(out);
    return out;
}

Resposta redirect(std::string location) {
    Resposta out;
    // 303 makes the browser fetch the new address with GET, even after a POST, so reloading the
    // page that follows a change does not send the change again.
    out.status = 303;
    out.content_type = "text/plain; charset=utf-8";
    out.headers.emplace_back("Location", std::move(location));
    secure(out);
    return out;
}

// "error" alone selects the alert; whatever else is passed as classe gives the quieter status
// notice. The text is escaped here, so callers pass it plain.
Html avis(std::string_view classe, std::string_view text) {
    Html out;
    if (classe == "error")
        out << "<p class=\"avis error\" role=\"alert\">";
    else
        out << "<p class=\"avis fet\" role=\"status\">";
    out << Text{text} << "</p>";
    return out;
}

// An error's page: what happened and what to do next, with a way back.
Resposta error_page(int status, std::string_view missatge, std::string_view tornar = "/web/",
                    const Html& sessio = {}) {
    Html cos;
    cos << avis("error", missatge) << "<p><a class=\"boto\" href=\"" << Text{tornar} << "\">Torna</a></p>";
    Html titol;
    titol << "No s'ha pogut fer";
    return page(status, titol, sessio, cos);
}

// application/x-www-form-urlencoded: "+" is a space; a field that does not decode is dropped.
CampsWeb parse_form(std::string_view body) {
    CampsWeb out;
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        // Takes the pair off together with its "&"; with no "&" left, everything goes and the loop
        // ends. The views already taken stay valid, because only the window over the body moves.
        body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
        auto eq = pair.find('=');
        std::string clau(pair.substr(0, eq));
        std::string valor(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        // Done before the percent-decoding, so that an encoded plus survives: "a+b%2Bc" becomes "a
        // b%2Bc" and then "a b+c". The other way round, the real plus would turn into a space as
        // well.
        std::replace(clau.begin(), clau.end(), '+', ' ');
        std::replace(valor.begin(), valor.end(), '+', ' ');
        auto k = percent_decode(clau);
        auto v = percent_decode(valor);
        if (k && v) out.emplace(std::move(*k), std::move(*v));
    }
    return out;
}

// A missing field and an empty one give the same empty string. Callers rely on it: an upload form
// without a hash field is handled just like one whose hash is empty.
std::string camp(const CampsWeb& camps, std::string_view nom) {
    auto it = camps.find(nom);
    return it == camps.end() ? std::string() : it->second;
}

// Reads the query with the same rules as a form body: in "/web/?fet=pujada" the "?" is at 5, and
// "fet=pujada" is parsed. No query, or no such name in it, gives an empty string.
std::string query_value(std::string_view target, std::string_view nom) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    return camp(parse_form(target.substr(q + 1)), nom);
}

// A POST that a browser says came from another site, or whose Origin is not this server's:
// refused whatever else it carries. A browser's Sec-Fetch-Site is its own word on it; without
// one, the Origin is compared with the Host.
bool cross_site(const PeticioWeb& peticio) {
    // "none" is a request that the user started directly, with no site behind it. "same-site" is
    // refused along with "cross-site": another host of the same domain is not this page.
    if (!peticio.fetch_site.empty())
        return peticio.fetch_site != "same-origin" && peticio.fetch_site != "none";
    // With neither header there is nothing to judge by, and the request goes on. Changes made
    // within a session still have to bring its CSRF token.
    if (peticio.origin.empty()) return false;
    auto scheme = peticio.origin.find("://");
    if (scheme == std::string::npos) return true;  // "null", from a sandboxed or local page
    return std::string_view(peticio.origin).substr(scheme + 3) != peticio.host;
}

// Two lowercase digits a byte, high half first: 0xAF gives "af". Web::sessio accepts just this
// alphabet, and 64 characters of it for a 32-byte token, so a change here would turn away the
// sessions already issued.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Wall-clock seconds since the epoch. start_session works out a session's expiry with it and
// sessio passes it to the lookup, so both are on the same clock.
std::int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Walks the "name=value" parts of the Cookie header and returns the first value under this page's
// cookie name, or an empty string. Asking for "=" right after the name keeps a longer name with
// the same beginning from matching, and the size test comes first so that the index is in range.
std::string token_cookie(std::string_view header) {
    while (!header.empty()) {
        auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        header.remove_prefix(semi == std::string_view::npos ? header.size() : semi + 1);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.starts_with(Web::COOKIE) && part.size() > Web::COOKIE.size() &&
            part[Web::COOKIE.size()] == '=')
            return std::string(part.substr(Web::COOKIE.size() + 1));
    }
    return {};
}

std::string mida_text(std::int64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " B";
    const char* units[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    // Starts below the table because the first division makes the value kB. Sizes under 1000 have
    // already returned, so the loop runs at least once and the index ends between 0 and 3. 1234567
    // is divided twice, to 1.234567 with unit 1, and shows as "1,2 MB"; past TB the number simply
    // grows.
    int unit = -1;
    while (value >= 1000 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    std::string out = text;
    std::replace(out.begin(), out.end(), '.', ',');
    return out;
}

std::string data_text(std::int64_t seconds) {
    // Zero or less stands for a time that is not known, and is said so rather than shown as a date
    // in 1970 or before.
    if (seconds <= 0) return "data desconeguda";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    // The reentrant form fills the caller's own struct, so two threads building pages do not share
    // one result. tm_year counts from 1900 and tm_mon from 0, hence the sums below.
    gmtime_r(&t, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min);
    return text;
}

// The game's name goes in percent-encoded, to be one segment of the path; handle gets the name
// back from decode_segments. Links, form actions and redirects are built on this, so they change
// together.
std::string game_path(std::string_view videojoc) {
    return "/web/videojocs/" + codec::percent_encode(videojoc);
}

std::string partida_path(std::string_view videojoc, std::string_view nom) {
    return game_path(videojoc) + "/partides/" + codec::percent_encode(nom);
}

// A file name for Content-Disposition: the plain form for older browsers, with anything but
// printable ASCII (and quotes) as "_", and the exact one in UTF-8 beside it.
std::string attachment(std::string_view nom) {
    std::string plain;
    for (char c : nom) {
        // Through unsigned char, because where char is signed a byte of 0x80 or more is negative
        // and would fall in the wrong range. Each byte of a UTF-8 letter becomes its own "_": à
        // gives two. Line breaks are replaced as well, so a name cannot end the header early, and
        // a backslash would otherwise escape the character after it.
        const auto u = static_cast<unsigned char>(c);
        plain += (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') ? '_' : c;
    }
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + codec::percent_encode(nom);
}

constexpr std::string_view CANVIADA =
    "La partida ha canviat al servidor des que vau obrir aquesta pàgina (potser s'hi ha sincronitzat una "
    "màquina), i no s'hi ha canviat res. Torneu a la pàgina del joc per veure-la com és ara, i torneu-ho a "
    "provar si encara cal.";
// Answers a refused upload that carried no hash, where the name was expected to be free. A refused
// upload that did carry one gets CANVIADA, since there the save was expected and turned out
// different.
constexpr std::string_view JA_EXISTEIX =
    "Ja hi ha una partida amb aquest nom en aquest joc, i no s'ha canviat. Per substituir-la, feu servir "
    "«Substitueix» a la partida; si no, trieu un altre nom.";
constexpr std::string_view FORA_DE_LA_PAGINA =
    "El servidor no ha acceptat aquesta petició perquè no venia d'aquesta pàgina. Torneu a la pàgina i "
    "feu-ho des d'allà.";
constexpr std::string_view SESSIO_ACABADA =
    "La sessió s'ha acabat. Torneu a entrar amb el nom i la contrasenya del compte.";
constexpr std::string_view NOM_NO_VALID =
    "El nom de la partida no és vàlid: no pot ser buit, ni «.» o «..», ni dur «/». Trieu-ne un altre.";
// What the user reads on an internal failure. Where the cause is kept, it goes in the answer's
// detail field and not into the page.
constexpr std::string_view ERROR_INTERN =
    "Error intern del servidor: no s'ha canviat res. Torneu-ho a provar d'aquí a una estona.";

// The word comes from the address, which anybody can write, so it just picks one of these fixed
// texts and is never shown itself. An unknown or missing word gives an empty view, which callers
// take as no notice at all.
std::string_view fet_text(std::string_view fet) {
    if (fet == "pujada")
        return "S'ha desat la partida. Les màquines la baixaran a la propera sincronització.";
    if (fet == "restaurada")
        return "S'ha restaurat la versió: ara és la partida actual, i la que hi havia s'ha desat com a "
               "versió. "
               "Les màquines la baixaran a la propera sincronització.";
    if (fet == "esborrada") return "S'ha esborrat la partida; se'n conserva el contingut com a versió.";
    if (fet == "contrasenya")
        return "S'ha canviat la contrasenya, i les altres sessions d'aquesta pàgina s'han tancat. Doneu la "
               "contrasenya nova a les màquines que se sincronitzen amb aquest compte.";
    if (fet == "sortit") return "Heu sortit. Per tornar-hi, entreu amb el nom i la contrasenya del compte.";
    return {};
}

// The name given is put back in the field after a failed attempt; the password is not. There is no
// CSRF field, because the token derives from a session and there is none yet.
Html sign_in_form(std::string_view nom) {
    Html out;
    out << "<form class=\"camps\" method=\"post\" action=\"/web/entra\">"
        << "<label for=\"nom\">Nom del compte</label>"
        << "<input type=\"text\" id=\"nom\" name=\"nom\" autocomplete=\"username\" autocapitalize=\"none\" "
           "required value=\""
        << Text{nom} << "\">"
        << "<label for=\"contrasenya\">Contrasenya</label>"
        << "<input type=\"password\" id=\"contrasenya\" name=\"contrasenya\" "
           "autocomplete=\"current-password\" "
           "required>"
        << "<p><button type=\"submit\">Entra</button></p></form>";
    return out;
}

Html titol_text(std::string_view text) {
    Html out;
    out << Text{text};
    return out;
}

// A hidden field that carries the session's CSRF token.
Html csrf_field(std::string_view csrf) {
    Html out;
    out << "<input type=\"hidden\" name=\"csrf\" value=\"" << Text{csrf} << "\">";
    return out;
}

}  // namespace

Web::Web(Store& store, Authenticator& auth, std::chrono::seconds durada, bool tls)
    : m_store(store), m_auth(auth), m_durada(durada), m_tls(tls) {}

// The query is cut off first, and "/web/" is matched with its slash, so "/website" is left to
// others. handle depends on this test: it skips the five characters of "/web/" without looking at
// them again.
bool Web::takes(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    return path == "/" || path == "/web" || path.starts_with("/web/");
}

// Tells, from the method and address alone, whether a request is a file upload, and for which
// game: POST "/web/videojocs/Joc/puja" leaves "videojocs/Joc/puja", three segments, and gives
// "Joc". Nothing comes back for another address, an undecodable one or a name that is not valid.
std::optional<std::string> Web::upload_videojoc(std::string_view method, std::string_view target) {
    if (method != "POST") return std::nullopt;
    const std::string_view path = target.substr(0, target.find('?'));
    if (!path.starts_with("/web/")) return std::nullopt;
    auto s = decode_segments(path.substr(5));
    if (!s || s->size() != 3 || (*s)[0] != "videojocs" || (*s)[2] != "puja" || !is_valid_nom((*s)[1]))
        return std::nullopt;
    return (*s)[1];
}

// Derived from the session's token, so there is nothing more to store and each sign-in gets a new
// one. A page can carry it in its forms without giving away the token itself, which stays in the
// cookie.
std::string Web::csrf_token(std::string_view token) {
    const Sha256 mac = hmac_sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()), "rovak-web-csrf");
    return hex(mac);
}

// HttpOnly keeps the token from scripts, and SameSite=Strict keeps the browser from sending it
// with requests that start on another site. A max_age of 0 makes the browser drop the cookie,
// which is how sign_out uses it.
std::string Web::cookie(std::string_view token, std::int64_t max_age) const {
    std::string out = std::string(COOKIE) + "=" + std::string(token) +
                      "; Path=/; Max-Age=" + std::to_string(max_age) + "; HttpOnly; SameSite=Strict";
    // Set just when serving over TLS: a browser does not send a Secure cookie back over plain
    // HTTP, so without TLS nobody would stay signed in.
    if (m_tls) out += "; Secure";
    return out;
}

// Has three outcomes that callers must tell apart: an error when the lookup failed, an empty
// optional when there is no live session, and a session otherwise. A missing cookie gives an empty
// token, which fails the length test below and so counts as no session.
Result<std::optional<Web::Sessio>> Web::sessio(const PeticioWeb& peticio) {
    std::string token = token_cookie(peticio.cookie);
    // Only tokens this server could have made are looked up.
    if (token.size() != 64 || !std::all_of(token.begin(), token.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        }))
        return std::optional<Sessio>();
    // The store is asked for the token's SHA-256, the same form in which start_session added it,
    // so the store is never handed a value that would work as a cookie.
    RK_TRY_ASSIGN(auto found, m_store.find_sessio(sha256_hex(token), now_s()));
    if (!found) return std::optional<Sessio>();
    // The token is kept beside the account because the CSRF token is computed from it, and
    // sign_out needs it to find the session to delete.
    return std::optional<Sessio>(Sessio{std::move(*found), std::move(token)});
}

Resposta Web::start_session(std::int64_t compte, std::string_view desti) {
    auto bytes = random_bytes(32);
    if (!bytes) return error_page(500, ERROR_INTERN);
    const std::string token = hex(*bytes);
    const std::int64_t ara = now_s();
    // The session is stored before the cookie is handed out, so a browser never holds a token from
    // a failed write. Expiry and cookie age come from the same duration: with 3600 s and ara =
    // 1000, the session ends at 4600 and Max-Age is 3600.
    auto added = m_store.add_sessio(sha256_hex(token), compte, ara + m_durada.count(), ara);
    if (!added) {
        Resposta out = error_page(500, ERROR_INTERN);
        out.detail = added.error().message;
        return out;
    }
    Resposta out = redirect(std::string(desti));
    out.headers.emplace_back("Set-Cookie", cookie(token, m_durada.count()));
    return out;
}

Resposta Web::sign_in(const PeticioWeb& peticio, const CampsWeb& camps) {
    const std::string nom = camp(camps, "nom");
    Resposta out;
    out.usuari = nom;
    auto verdict = m_auth.check(Credencials{nom, camp(camps, "contrasenya")}, peticio.address);
    // No verdict means that the check itself could not be made. That is a 500 and not a wrong
    // password, which comes back as a verdict without an account.
    if (!verdict) {
        out = error_page(500, ERROR_INTERN);
        out.detail = verdict.error().message;
        return out;
    }
    if (verdict->compte) {
        out = start_session(verdict->compte->id, "/web/");
        out.usuari = nom;
        return out;
    }
    Html cos;
    int status = 401;
    // A positive wait means the attempt was throttled. It is rounded up to whole seconds, as
    // Retry-After takes them: 1.2 s becomes 2, so a client that obeys does not come back too
    // early.
    if (verdict->retry_after.count() > 0) {
        // The same answer, and the same wait, as the protocol gives a client.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(verdict->retry_after).count();
        status = 429;
        out.headers.emplace_back("Retry-After", std::to_string(seconds));
        out.budget_spent = verdict->budget_spent;
        cos << avis("error", (verdict->budget_spent
                                  ? "El servidor està comprovant altres inicis de sessió: torneu-ho a provar "
                                    "d'aquí a "
                                  : "Massa intents d'inici de sessió fallits: torneu-ho a provar d'aquí a ") +
                                 std::to_string(seconds) + " s.");
    } else {
        // The same for a name that does not exist and a wrong password.
        cos << avis("error", "El nom o la contrasenya no són correctes. Comproveu-los i torneu-ho a provar.");
    }
    cos << sign_in_form(nom);
    // page starts a new Resposta, so what was gathered in out has to be carried over by hand: the
    // Retry-After header, the user and the budget flag. Another field set on out above would be
    // lost unless it is copied here too.
    Resposta shown = page(status, titol_text("Entra al compte"), {}, cos);
    for (auto& header : out.headers) shown.headers.push_back(std::move(header));
    shown.usuari = nom;
    shown.budget_spent = out.budget_spent;
    return shown;
}

Resposta Web::sign_out(const PeticioWeb&, const Sessio& sessio) {
    // The session goes from the store first, and the cookie is cleared after that. If the deletion
    // fails, the browser keeps its cookie, and the user can try to sign out again.
    auto deleted = m_store.delete_sessio(sha256_hex(sessio.token));
    if (!deleted) {
        Resposta out = error_page(500, ERROR_INTERN);
        out.detail = deleted.error().message;
        return out;
    }
    Resposta out = redirect("/web/?fet=sortit");
    out.headers.emplace_back("Set-Cookie", cookie("", 0));
    return out;
}

Resposta Web::change_password(const PeticioWeb& peticio, const Sessio& sessio, const CampsWeb& camps) {
    const std::string nova = camp(camps, "nova");
    // Failures lead back to the form and not to the start page, and name the account in the
    // answer.
    auto fail = [&](int status, std::string_view text) {
        Resposta out = error_page(status, text, "/web/contrasenya");
        out.usuari = sessio.compte.nom;
        return out;
    };
    // The two checks of the new password come before the current one is verified, so a typing slip
    // does not cost an attempt in the throttle.
    if (nova.empty()) return fail(400, "La contrasenya nova no pot ser buida. Escriviu-ne una.");
    if (nova != camp(camps, "repeteix"))
        return fail(400, "Les dues contrasenyes noves no coincideixen. Torneu-les a escriure.");
    // The current password again, through the same throttle as any sign-in: a session left
    // open is not enough to take the account over.
    auto verdict = m_auth.check(Credencials{sessio.compte.nom, camp(camps, "actual")}, peticio.address);
    if (!verdict) return fail(500, ERROR_INTERN);
    if (verdict->retry_after.count() > 0) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(verdict->retry_after).count();
        Resposta out = fail(
            429, "Massa intents fallits: torneu-ho a provar d'aquí a " + std::to_string(seconds) + " s.");
        out.headers.emplace_back("Retry-After", std::to_string(seconds));
        return out;
    }
    // The password is checked by name but changed by id, so both must point to the same account as
    // the session.
    if (!verdict->compte || verdict->compte->id != sessio.compte.compte)
        return fail(401, "La contrasenya actual no és correcta. Torneu-la a escriure.");
    auto account = m_store.find_account(sessio.compte.nom);
    if (!account || !*account) return fail(500, ERROR_INTERN);
    // Hashed with the iteration count that the authenticator uses, so that the stored hashes keep
    // one cost.
    auto hash = hash_password(nova, m_auth.iteracions());
    if (!hash) return fail(500, ERROR_INTERN);
    // The hash just read goes along as the one expected to be there. If another change gets in
    // between, the update reports false, nothing is replaced, and the user gets a 409 instead of
    // undoing that change unseen.
    auto replaced = m_store.update_password(sessio.compte.compte, (*account)->password.hash, *hash);
    if (!replaced) return fail(500, ERROR_INTERN);
    if (!*replaced) return fail(409, "La contrasenya ha canviat mentrestant. Torneu-ho a provar.");
    // Every session of the account ends, this one included; this browser gets a new one.
    if (auto ended = m_store.delete_sessions(sessio.compte.compte); !ended) return fail(500, ERROR_INTERN);
    // Has to come after the deletion of the account's sessions, or the new one would be deleted
    // with them and the user sent out.
    Resposta out = start_session(sessio.compte.compte, "/web/?fet=contrasenya");
    out.usuari = sessio.compte.nom;
    return out;
}

Resposta Web::bad_form() {
    return error_page(400, "El formulari no ha arribat sencer. Torneu-ho a provar des de la pàgina.");
}

// Decides on the headers alone, before the body is read, so an unwelcome upload can be turned away
// without taking its file. The CSRF token travels inside the form, so it is left for upload to
// check. Whenever an error is returned, refusal holds the answer to send.
Result<SessioWeb> Web::admet_pujada(const PeticioWeb& peticio, Resposta& refusal) {
    if (cross_site(peticio)) {
        refusal = error_page(403, FORA_DE_LA_PAGINA);
        return make_error("cross-site");
    }
    auto found = sessio(peticio);
    if (!found) {
        refusal = error_page(500, ERROR_INTERN);
        refusal.detail = found.error().message;
        return make_error(found.error().message);
    }
    if (!*found) {
        refusal = error_page(403, SESSIO_ACABADA);
        return make_error("no session");
    }
    return (*found)->compte;
}

// Expects a request that admet_pujada let through, with the account it gave, and the content
// already received and hashed. The checks run from who is asking, to the name, to the size, and
// the store is written last, so a refusal leaves the saves as they were.
Resposta Web::upload(const PeticioWeb& peticio, const SessioWeb& sessio, std::string_view videojoc,
                     const CampsWeb& camps, std::string_view nom_fitxer, ContingutEntrant& contingut,
                     std::string_view hash) {
    const std::string tornar = game_path(videojoc);
    auto fail = [&](int status, std::string_view text) {
        Resposta out = error_page(status, text, tornar);
        out.usuari = sessio.nom;
        return out;
    };
    // The token is checked against the session the cookie names now: the body came after it.
    auto found = this->sessio(peticio);
    // The session may have ended while the file was coming in, or the cookie may now name another
    // account's; either way the upload stops here.
    if (!found || !*found || (*found)->compte.compte != sessio.compte) return fail(403, SESSIO_ACABADA);
    const std::string esperat = csrf_token((*found)->token);
    const std::string rebut = camp(camps, "csrf");
    // A missing field arrives as an empty string, which cannot equal the 64 digits expected, so it
    // needs no test of its own.
    if (!same_bytes(std::span(reinterpret_cast<const std::uint8_t*>(esperat.data()), esperat.size()),
                    std::span(reinterpret_cast<const std::uint8_t*>(rebut.data()), rebut.size())))
        return fail(403, FORA_DE_LA_PAGINA);
    std::string nom = camp(camps, "nom");
    // The name field wins over the file's own name, which is used when the field is blank. Both
    // come from the browser, so the check of validity comes after the choice.
    if (nom.empty()) nom = std::string(nom_fitxer);
    if (!is_valid_nom(nom)) return fail(400, NOM_NO_VALID);
    const std::size_t max = m_store.max_contingut_size();
    if (contingut.size() > max)
        return fail(
            413, "La partida és massa gran: el servidor en desa fins a " + std::to_string(max) + " bytes.");
    // Replaces only the save the page showed; without one, writes only a new save.
    Condicions condicions;
    const std::string actual = camp(camps, "hash");
    // Works like HTTP's preconditions. An empty hash means the name must be free, as with
    // "If-None-Match: *"; a hash means the save must still have exactly that content, as with
    // If-Match.
    if (actual.empty())
        condicions.si_no_coincideix = Condicions::Etiquetes{true, {}};
    else
        condicions.si_coincideix = Condicions::Etiquetes{false, {actual}};
    auto written = m_store.put_partida(sessio.compte, videojoc, nom, contingut, hash, condicions);
    if (!written) {
        Resposta out = fail(500, ERROR_INTERN);
        out.detail = written.error().message;
        return out;
    }
    // The same refusal has two meanings, told apart by the hash sent: without one the name was
    // taken, with one the save had changed.
    if (*written == Escriptura::Refusada) return fail(412, actual.empty() ? JA_EXISTEIX : CANVIADA);
    if (*written == Escriptura::SenseEspai)
        return fail(507, "L'espai del compte al servidor és ple: la partida no hi cap.");
    Resposta out = redirect(tornar + "?fet=pujada");
    out.usuari = sessio.nom;
    return out;
}

// The order of the branches matters: those above the session check answer anybody, and those below
// may use the session, its account and its CSRF token. Each branch returns, so a new page must be
// placed on the right side of that line.
Resposta Web::handle(const PeticioWeb& peticio) {
    const std::string_view target = peticio.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = peticio.method == "GET" || peticio.method == "HEAD";
    const bool post = peticio.method == "POST";
    if (path == "/" || path == "/web") {
        if (!get) {
            Resposta out = error_page(405, "Aquesta adreça només es pot obrir.");
            out.allow = "GET, HEAD";
            return out;
        }
        // Leads to the form with the slash, the one address of the start page.
        return redirect("/web/");
    }
    // Skips "/web/". takes lets in no other address but the two answered above, so the path has at
    // least five characters; on a shorter one substr would throw.
    const std::string_view rest = path.substr(5);
    // The page's own files, the same for everyone.
    if (rest == "estil.css" || rest == "app.js") {
        if (!get) {
            Resposta out = error_page(405, "Aquesta adreça només es pot obrir.");
            out.allow = "GET, HEAD";
            return out;
        }
        Resposta out;
        out.body = std::string(web_asset(rest).value_or(""));
        out.content_type = rest == "app.js" ? "text/javascript; charset=utf-8" : "text/css; charset=utf-8";
        secure(out);
        return out;
    }
    auto segments = decode_segments(rest);
    if (!segments) return error_page(400, "L'adreça no és vàlida. Torneu a l'inici.");
    const std::vector<std::string>& s = *segments;
    // Stands before the sign-in as well, which has no CSRF token to rely on: another site must not
    // be able to sign the browser in to an account of its choosing.
    if (post && cross_site(peticio)) return error_page(403, FORA_DE_LA_PAGINA);

    auto found = sessio(peticio);
    if (!found) {
        Resposta out = error_page(500, ERROR_INTERN);
        out.detail = found.error().message;
        return out;
    }
    const CampsWeb camps = post ? parse_form(peticio.body) : CampsWeb{};

    // Handled whether or not there is a session, so signing in again simply starts a new one.
    // Opening this address without a form leads to the start page.
    if (s.size() == 1 && s[0] == "entra") {
        if (!post) return redirect("/web/");
        return sign_in(peticio, camps);
    }
    if (s.size() == 1 && s[0].empty() && !*found) {
        if (!get) {
            Resposta out = error_page(405, "Aquesta adreça només es pot obrir.");
            out.allow = "GET, HEAD";
            return out;
        }
        Html cos;
        // This is where "/web/?fet=sortit" lands after signing out, so the notice must be shown
        // without a session.
        if (auto fet = fet_text(query_value(target, "fet")); !fet.empty()) cos << avis("fet", fet);
        cos << "<p>Entreu amb el nom i la contrasenya del compte, els mateixos que fan servir les màquines "
               "per sincronitzar-se.</p>"
            << sign_in_form("");
        return page(200, titol_text("Entra al compte"), {}, cos);
    }
    if (!*found) {
        // Nothing of an account without its session: a page goes to the sign-in, a change is refused.
        if (get) return redirect("/web/");
        return error_page(403, SESSIO_ACABADA);
    }
    // Refers into found, which must stay alive and unchanged to the end of the function.
    const Sessio& sessio = **found;
    const std::string csrf = csrf_token(sessio.token);
    // The one check that covers the session's changes in this function: signing out, the password,
    // deleting and restoring all lie below it. A new POST action placed above would go without it.
    if (post) {
        const std::string rebut = camp(camps, "csrf");
        if (!same_bytes(std::span(reinterpret_cast<const std::uint8_t*>(csrf.data()), csrf.size()),
                        std::span(reinterpret_cast<const std::uint8_t*>(rebut.data()), rebut.size()))) {
            Resposta out = error_page(403, FORA_DE_LA_PAGINA);
            out.usuari = sessio.compte.nom;
            return out;
        }
    } else if (!get) {
        Resposta out = error_page(405, "Mètode no permès.");
        out.allow = "GET, HEAD, POST";
        return out;
    }
    const std::int64_t compte = sessio.compte.compte;
    // The bar with the account's name and the sign-out form, made once and handed to the pages
    // below. Signing out is a POST with the CSRF token, so that a mere link cannot do it.
    Html capcalera;
    capcalera << "<div class=\"sessio\"><span>" << Text{sessio.compte.nom}
              << "</span><a href=\"/web/contrasenya\">Contrasenya</a>"
              << "<form method=\"post\" action=\"/web/surt\">" << csrf_field(csrf)
              << "<button class=\"secundari\" type=\"submit\">Surt</button></form></div>";
    auto with_user = [&](Resposta out) {
        out.usuari = sessio.compte.nom;
        return out;
    };
    // Splits a failure in two: the page gets the general text, while the cause goes in detail
    // beside the user's name.
    auto internal = [&](const Error& error) {
        Resposta out = error_page(500, ERROR_INTERN, "/web/", capcalera);
        out.detail = error.message;
        return with_user(std::move(out));
    };
    Html avis_fet;
    if (auto fet = fet_text(query_value(target, "fet")); !fet.empty()) avis_fet << avis("fet", fet);

    if (s.size() == 1 && s[0].empty()) {
        if (!get) return with_user(error_page(405, "Aquesta adreça només es pot obrir."));
        auto videojocs = m_store.list_videojocs(compte);
        if (!videojocs) return internal(videojocs.error());
        Html cos;
        cos << avis_fet;
        if (videojocs->empty()) {
            cos << "<p class=\"buit\">Aquest compte encara no té cap joc al servidor. Sincronitzeu una "
                   "màquina "
                   "amb el compte, i els seus jocs apareixeran aquí.</p>";
        } else {
            cos << "<ul class=\"llista jocs\">";
            for (const std::string& videojoc : *videojocs) {
                // One lookup for each game, just to count its saves. A failure in any of them
                // gives up the whole page rather than show a wrong count.
                auto partides = m_store.list_partides(compte, videojoc);
                if (!partides) return internal(partides.error());
                cos << "<li class=\"targeta joc\"><h2><a href=\"" << Text{game_path(videojoc)} << "\">"
                    << Text{videojoc} << "</a></h2><p class=\"detall\">"
                    << Text{partides->size() == 1 ? std::string("1 partida")
                                                  : std::to_string(partides->size()) + " partides"}
                    << "</p></li>";
            }
            cos << "</ul>";
        }
        return with_user(page(200, titol_text("Jocs"), capcalera, cos));
    }

    if (s.size() == 1 && s[0] == "surt") {
        if (!post) return redirect("/web/");
        return with_user(sign_out(peticio, sessio));
    }

    if (s.size() == 1 && s[0] == "contrasenya") {
        if (post) return change_password(peticio, sessio, camps);
        Html cos;
        cos << "<form class=\"camps\" method=\"post\" action=\"/web/contrasenya\">" << csrf_field(csrf)
            << "<label for=\"actual\">Contrasenya actual</label>"
            << "<input type=\"password\" id=\"actual\" name=\"actual\" autocomplete=\"current-password\" "
               "required>"
            << "<label for=\"nova\">Contrasenya nova</label>"
            << "<input type=\"password\" id=\"nova\" name=\"nova\" autocomplete=\"new-password\" required>"
            << "<label for=\"repeteix\">Repetiu la contrasenya nova</label>"
            << "<input type=\"password\" id=\"repeteix\" name=\"repeteix\" autocomplete=\"new-password\" "
               "required>"
            << "<p><button type=\"submit\">Canvia la contrasenya</button> <a href=\"/web/\">Cancel·la</a></p>"
            << "</form><p class=\"detall\">Després, doneu la contrasenya nova a les màquines que se "
               "sincronitzen "
               "amb aquest compte.</p>";
        return with_user(page(200, titol_text("Canvia la contrasenya"), capcalera, cos));
    }

    // Past this point s[1] exists. The name it holds is still whatever the address said, so it is
    // checked before the store is asked.
    if (s.size() < 2 || s[0] != "videojocs")
        return with_user(
            error_page(404, "Aquesta pàgina no existeix. Torneu a l'inici.", "/web/", capcalera));
    const std::string& videojoc = s[1];
    if (!is_valid_nom(videojoc))
        return with_user(error_page(404, "Aquest joc no existeix. Torneu a l'inici.", "/web/", capcalera));
    const std::string tornar = game_path(videojoc);
    auto fail = [&](int status, std::string_view text) {
        return with_user(error_page(status, text, tornar, capcalera));
    };

    if (s.size() == 2) {
        if (!get) return fail(405, "Mètode no permès.");
        auto partides = m_store.list_partides_detall(compte, videojoc);
        if (!partides) return internal(partides.error());
        auto versions = m_store.list_versions(compte, videojoc);
        if (!versions) return internal(versions.error());
        // A save deleted with versions kept is shown too, so that one can be brought back.
        std::vector<std::string> noms;
        for (const PartidaDetall& p : *partides) noms.push_back(p.nom);
        for (const VersioAPI& v : *versions) noms.push_back(v.nom);
        // Sorted because unique drops only neighbours that are equal. Saves b, a and versions of
        // a, c, a give a, a, a, b, c and then a, b, c: one card for each name, however many
        // versions it has.
        std::sort(noms.begin(), noms.end());
        noms.erase(std::unique(noms.begin(), noms.end()), noms.end());
        // An account's unknown game and one with nothing left look the same from here, and get the
        // same answer.
        if (noms.empty()) return fail(404, "Aquest joc no existeix o ja no té partides. Torneu a l'inici.");
        Html cos;
        cos << "<p><a href=\"/web/\">← Tots els jocs</a></p>" << avis_fet << "<ul class=\"llista partides\">";
        for (const std::string& nom : noms) {
            auto actual = std::find_if(partides->begin(), partides->end(),
                                       [&](const PartidaDetall& p) { return p.nom == nom; });
            const bool existeix = actual != partides->end();
            // Empty for a deleted save, and that travels in the restore form: it then asks that
            // the name still be free, so a save that a machine has uploaded meanwhile is not
            // overwritten.
            const std::string hash = existeix ? actual->hash : std::string();
            const std::string base = partida_path(videojoc, nom);
            cos << "<li class=\"targeta partida\"><h3>" << Text{nom} << "</h3>";
            if (existeix) {
                cos << "<p class=\"detall\">" << Text{mida_text(actual->mida)} << " · canviada el "
                    << Text{data_text(actual->canviat)} << " · <code title=\"" << Text{hash} << "\">"
                    << Text{hash.substr(0, 12)}
                    << "</code></p><div class=\"accions\"><a class=\"boto\" href=\""
                    << Text{base + "/contingut"} << "\">Baixa</a>"
                    << "<form method=\"post\" action=\"" << Text{base + "/esborra"} << "\" data-confirma=\""
                    << Text{"Voleu esborrar «" + nom + "»? Se'n conservarà el contingut com a versió."}
                    << "\">" << csrf_field(csrf) << "<input type=\"hidden\" name=\"hash\" value=\""
                    << Text{hash} << "\">"
                    << "<button class=\"perill\" type=\"submit\">Esborra</button></form></div>"
                    << "<details><summary>Substitueix</summary>"
                    << "<form class=\"camps\" method=\"post\" enctype=\"multipart/form-data\" action=\""
                    << Text{tornar + "/puja"} << "\">" << csrf_field(csrf)
                    << "<input type=\"hidden\" name=\"hash\" value=\"" << Text{hash} << "\">"
                    << "<input type=\"hidden\" name=\"nom\" value=\"" << Text{nom} << "\">"
                    << "<label>Fitxer que la substitueix<input type=\"file\" name=\"fitxer\" "
                       "required></label>"
                    << "<p><button type=\"submit\">Puja</button></p></form></details>";
            } else {
                cos << "<p class=\"detall\">Esborrada: en queden les versions.</p>";
            }
            // Pointers into the list of versions, which is not changed while they are in use. The
            // versions keep the order in which the store listed them.
            std::vector<const VersioAPI*> seves;
            for (const VersioAPI& v : *versions)
                if (v.nom == nom) seves.push_back(&v);
            if (!seves.empty()) {
                cos << "<details class=\"historial\"><summary>Versions ("
                    << Text{std::to_string(seves.size())} << ")</summary><ul class=\"versions\">";
                for (const VersioAPI* v : seves) {
                    const std::string id = std::to_string(v->id);
                    // The restore form sends two things: the id of the version wanted, and the
                    // hash of the current save, not of the version. The second is what lets the
                    // store notice that the save has changed since this page was made.
                    cos << "<li class=\"versio\"><p class=\"detall\">" << Text{data_text(v->creat)} << " · "
                        << Text{mida_text(static_cast<std::int64_t>(v->mida))} << " · <code title=\""
                        << Text{v->hash} << "\">" << Text{v->hash.substr(0, 12)}
                        << "</code></p><div class=\"accions\"><a class=\"boto secundari\" href=\""
                        << Text{base + "/versions/" + id + "/contingut"} << "\">Baixa</a>"
                        << "<form method=\"post\" action=\"" << Text{base + "/restaura"} << "\" data-confirma=\""
                        << Text{"Voleu fer d'aquesta versió la partida actual? La que hi ha ara es desarà com a "
                                "versió."}
                        << "\">" << csrf_field(csrf) << "<input type=\"hidden\" name=\"versio\" value=\""
                        << Text{id} << "\"><input type=\"hidden\" name=\"hash\" value=\"" << Text{hash} << "\">"
                        << "<button type=\"submit\">Restaura</button></form></div></li>";
                }
                cos << "</ul></details>";
            }
            cos << "</li>";
        }
        // This form has no hash field, on purpose: upload then writes only under a free name.
        // Replacing a save is done from its own card, which does send the hash.
        cos << "</ul><h2>Puja una partida nova</h2>"
            << "<form class=\"camps\" method=\"post\" enctype=\"multipart/form-data\" action=\""
            << Text{tornar + "/puja"} << "\">" << csrf_field(csrf)
            << "<label for=\"nom-nou\">Nom de la partida (si el deixeu buit, el del fitxer)</label>"
            << "<input type=\"text\" id=\"nom-nou\" name=\"nom\">"
            << "<label for=\"fitxer-nou\">Fitxer</label>"
            << "<input type=\"file\" id=\"fitxer-nou\" name=\"fitxer\" required>"
            << "<p><button type=\"submit\">Puja</button></p></form>";
        return with_user(page(200, titol_text(videojoc), capcalera, cos));
    }

    // Uploads are picked out by upload_videojoc and answered by upload. One that ends up here has
    // no file to store, so it is answered as a form that came incomplete.
    if (s.size() == 3 && s[2] == "puja")
        return fail(400, "El formulari no ha arribat sencer. Torneu-ho a provar des de la pàgina.");
    // Guarantees that s[3] and s[4] exist for the branches below.
    if (s.size() < 5 || s[2] != "partides") return fail(404, "Aquesta pàgina no existeix. Torneu a l'inici.");
    const std::string& nom = s[3];
    // A save in a subfolder is named by its path, in one segment: a store that keeps none (a server
    // started with --no-subfolders) simply does not have it.
    if (!is_valid_nom_partida(nom, true))
        return fail(404, "La partida no existeix. Torneu a la pàgina del joc.");
    const std::string_view absent =
        "La partida no existeix (potser s'ha esborrat des d'una màquina). Torneu a la pàgina del joc.";

    // Shared by the current save and its versions, which differ just in how the reader is opened.
    // An error is a 500, a null reader means there is no such content, and otherwise the reader
    // moves into the answer, so the content need not be loaded into the body.
    auto download = [&](Result<std::unique_ptr<LectorContingut>> lector) {
        if (!lector) return internal(lector.error());
        if (!*lector) return fail(404, absent);
        auto answer = ContingutAnswer::make(nom, std::move(*lector), true);
        if (!answer) return internal(answer.error());
        Resposta out;
        out.content_type = "application/octet-stream";
        out.contingut = std::move(*answer);
        // Together with the neutral content type, this makes the browser save the file under its
        // name instead of trying to show it.
        out.headers.emplace_back("Content-Disposition", attachment(nom));
        secure(out);
        return with_user(std::move(out));
    };
    if (s.size() == 5 && s[4] == "contingut") {
        if (!get) return fail(405, "Mètode no permès.");
        return download(m_store.open_partida(compte, videojoc, nom));
    }
    if (s.size() == 7 && s[4] == "versions" && s[6] == "contingut") {
        if (!get) return fail(405, "Mètode no permès.");
        std::int64_t id = 0;
        auto [end, ec] = std::from_chars(s[5].data(), s[5].data() + s[5].size(), id);
        // The whole segment must be a number that fits: "12x" stops at the x, short of the end,
        // and a number too large sets ec. Both are answered as content that does not exist.
        if (s[5].empty() || ec != std::errc() || end != s[5].data() + s[5].size()) return fail(404, absent);
        // The id does not stand alone: the account, taken from the session, and the game and name
        // go with it to the store.
        return download(m_store.open_versio(compte, videojoc, nom, id));
    }
    if (s.size() != 5 || (s[4] != "restaura" && s[4] != "esborra"))
        return fail(404, "Aquesta pàgina no existeix. Torneu a l'inici.");
    // An action's address opened as a page, from the history for instance, changes nothing and
    // leads to the game.
    if (!post) return redirect(tornar);

    // The save as the page showed it: a change to it meanwhile, by a machine syncing, wins, and
    // this change is refused whole.
    const std::string actual = camp(camps, "hash");
    Condicions condicions;
    if (actual.empty())
        condicions.si_no_coincideix = Condicions::Etiquetes{true, {}};
    else
        condicions.si_coincideix = Condicions::Etiquetes{false, {actual}};

    if (s[4] == "esborra") {
        // Without a hash the condition would ask that the save not exist, which makes no sense for
        // deleting one.
        if (actual.empty()) return fail(400, absent);
        auto deleted = m_store.delete_partida(compte, videojoc, nom, condicions);
        if (!deleted) return internal(deleted.error());
        if (*deleted == Escriptura::Refusada) return fail(412, CANVIADA);
        // Different from a refusal: here the save is already gone, and there is no newer content
        // to go and look at.
        if (*deleted == Escriptura::NoExisteix) return fail(404, absent);
        return with_user(redirect(tornar + "?fet=esborrada"));
    }

    // Restoring writes the version's content as the save, as an upload would, a piece at a time.
    std::int64_t id = 0;
    const std::string versio = camp(camps, "versio");
    auto [end, ec] = std::from_chars(versio.data(), versio.data() + versio.size(), id);
    // The same strict reading as for a download: empty, trailing characters or overflow count as
    // no such version.
    if (versio.empty() || ec != std::errc() || end != versio.data() + versio.size())
        return fail(404, "La versió no existeix. Torneu a la pàgina del joc.");
    auto lector = m_store.open_versio(compte, videojoc, nom, id);
    if (!lector) return internal(lector.error());
    if (!*lector)
        return fail(404, "La versió no existeix (potser ja no es conserva). Torneu a la pàgina del joc.");
    auto entrant = m_store.begin_contingut();
    if (!entrant) return internal(entrant.error());
    BackgroundSha256 hash;
    // A buffer of 1 MiB, used again for each piece, so the memory needed does not grow with the
    // size of the save.
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    // Advances by what was really read, which may be less than the buffer. A version of 2.5 MiB
    // read in full pieces goes at 0, 1048576 and 2097152, the last giving 524288 bytes. An empty
    // version skips the loop, and an empty save is written.
    for (std::uint64_t at = 0; at < (*lector)->size();) {
        auto n = (*lector)->read(at, piece);
        if (!n) return internal(n.error());
        // A read of nothing before the end would leave at where it is and the loop would never
        // finish.
        if (*n == 0) return internal(make_error("la versió s'ha acabat abans d'hora"));
        // Cut to the bytes just read: after a short read, the rest of the buffer still holds the
        // piece before. The hash and the new content take the same span, so they describe the same
        // bytes.
        const std::span<const std::uint8_t> bytes(piece.data(), *n);
        hash.update(bytes);
        if (auto kept = (*entrant)->append(bytes); !kept) return internal(kept.error());
        at += *n;
    }
    const std::string hash_hex = hash.hex();
    // An empty result is how a failed hash shows itself. It must stop here, before content is
    // stored under a hash that is not its own.
    if (hash_hex.empty()) return internal(make_error("no s'ha pogut calcular el hash del contingut"));
    // The first step that touches the save: whatever failed above left it as it was. The condition
    // is judged now, after the copying, so a change made by a machine during the copy is noticed
    // too.
    auto written = m_store.put_partida(compte, videojoc, nom, **entrant, hash_hex, condicions);
    if (!written) return internal(written.error());
    if (*written == Escriptura::Refusada) return fail(412, CANVIADA);
    if (*written == Escriptura::SenseEspai)
        return fail(507, "L'espai del compte al servidor és ple: la partida no hi cap.");
    return with_user(redirect(tornar + "?fet=restaurada"));
}

}  // namespace rovak::server
