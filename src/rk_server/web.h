#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rk_server/api.h"
#include "rk_server/auth.h"
#include "rk_server/store.h"

namespace rovak::server {

// What the web page needs to know of a request: knows nothing of HTTP transport, as Api.
struct PeticioWeb {
    std::string method;
    std::string target;
    std::string cookie;      // the Cookie header
    std::string origin;      // the Origin header, when the browser sent one
    std::string host;        // the Host header
    std::string fetch_site;  // the Sec-Fetch-Site header, when the browser sent one
    std::string address;     // the client's, for the login throttle
    std::string body;        // a form, application/x-www-form-urlencoded
};

// The fields of a form, decoded.
using CampsWeb = std::map<std::string, std::string, std::less<>>;

// The account owner's web page, at / and under /web/ beside the protocol's /api/v1: sign in
// with the account's name and password, see the games, their saves and the versions kept,
// download, upload, restore a version, delete a save, change the password. Every change goes
// through the store operations the protocol uses, each conditional on the save being as the
// page showed it, so that a machine syncing meanwhile loses nothing.
//
// Sessions live in the store, by a hash of their token: every server process on a shared store
// knows them, signing out ends one for good, a password change ends every other, and a copy of
// the database signs no one in. (A signed cookie would need no table but could not be taken
// back before it expires.) The CSRF token is derived from the session's token, so it is bound
// to the session and needs no storage.
class Web {
public:
    Web(Store& store, Authenticator& auth, std::chrono::seconds durada, bool tls);

    // Whether the request's target is the page's: "/", or anything under "/web/".
    static bool takes(std::string_view target);
    // The game that a request uploads a save to from the page (a multipart form), when it is one.
    static std::optional<std::string> upload_videojoc(std::string_view method, std::string_view target);

    // The largest form body that is read whole; an upload's file goes to the store as it arrives.
    static constexpr std::size_t MAX_FORMULARI = 64 * 1024;

    Resposta handle(const PeticioWeb& peticio);

    // For an upload, asked before its body is read: the session, or the refusal to send (its
    // body drained). Cross-site requests are refused here too.
    Result<SessioWeb> admet_pujada(const PeticioWeb& peticio, Resposta& refusal);
    // An upload's file, stored as the save `camps["nom"]` (or the file's own name) of `videojoc`,
    // once its form's CSRF token is checked. `camps["hash"]`: the save the page showed, which
    // the upload replaces; without it, only a new save is written.
    Resposta upload(const PeticioWeb& peticio, const SessioWeb& sessio, std::string_view videojoc,
                    const CampsWeb& camps, std::string_view nom_fitxer, ContingutEntrant& contingut,
                    std::string_view hash);
    Result<std::unique_ptr<ContingutEntrant>> begin_contingut() { return m_store.begin_contingut(); }
    std::size_t max_contingut_size() const { return m_store.max_contingut_size(); }

    // The refusal of an upload whose body was not a valid multipart form.
    static Resposta bad_form();

    // The CSRF token of a session's token: what every change's form carries.
    static std::string csrf_token(std::string_view token);
    // The name of the session's cookie.
    static constexpr std::string_view COOKIE = "rovak_sessio";

private:
    struct Sessio {
        SessioWeb compte;
        std::string token;
    };
    Result<std::optional<Sessio>> sessio(const PeticioWeb& peticio);
    Resposta sign_in(const PeticioWeb& peticio, const CampsWeb& camps);
    Resposta sign_out(const PeticioWeb& peticio, const Sessio& sessio);
    Resposta change_password(const PeticioWeb& peticio, const Sessio& sessio, const CampsWeb& camps);
    Resposta start_session(std::int64_t compte, std::string_view desti);
    std::string cookie(std::string_view token, std::int64_t max_age) const;

    Store& m_store;
    Authenticator& m_auth;
    std::chrono::seconds m_durada;
    bool m_tls;
};

// The page's embedded files (its layout, style sheet and script), by name; nothing for another.
std::optional<std::string_view> web_asset(std::string_view nom);

}  // namespace rovak::server
