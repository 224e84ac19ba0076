/*
 * Drives the server's web pages over HTTP as a browser would and checks the results through the
 * protocol's own client. Browser keeps one session cookie and scrapes CSRF tokens and save hashes
 * out of the HTML, while ApiClient signs with a name and password, so the two look at the same
 * stored saves by separate paths. Most tests upload saves through the protocol, sign a Browser in,
 * then post forms, since tokens and hashes can be read from the pages only once a session exists.
 * The remaining tests start their own servers with special options, or two processes over shared
 * data, to check throttling, session lifetime and running without the page.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_client.h"

namespace rovak::test {
namespace {

// A browser's side of the web page, as far as the server can tell: a cookie, forms, headers.
class Browser {
public:
    explicit Browser(const ServerProcess& server) : m_client("127.0.0.1", server.port()) {
        // Paths come already percent-encoded from game() and partida(), so the client must send
        // them as they are.
        m_client.set_url_encode(false);
    }

    // Sends neither a cookie nor a CSRF token. A refusal that sets no cookie leaves `token` as it
    // was, which lets tests read an empty `token` as "never signed in".
    httplib::Result sign_in(const std::string& nom, const std::string& contrasenya) {
        auto res = m_client.Post("/web/entra", httplib::Headers{},
                                 httplib::Params{{"nom", nom}, {"contrasenya", contrasenya}});
        take_cookie(res);
        return res;
    }

    // Unlike post(), this ignores any Set-Cookie in the answer, so reading a page never changes
    // the session held.
    httplib::Result get(const std::string& path, httplib::Headers extra = {}) {
        return m_client.Get(path, with_cookie(std::move(extra)));
    }

    // A form posted with the session's CSRF token unless `fields` gives one already.
    httplib::Result post(const std::string& path, httplib::Params fields, httplib::Headers extra = {}) {
        // A "csrf" field that is present but blank counts as given, which is how a test posts
        // without a valid token. Otherwise csrf() fetches "/web/" first, so one post can mean two
        // requests.
        if (!fields.count("csrf")) fields.emplace("csrf", csrf());
        auto res = m_client.Post(path, with_cookie(std::move(extra)), fields);
        // A password change hands out a new session in its answer. Without this step the next
        // request would still carry the ended one.
        take_cookie(res);
        return res;
    }

    // Posts a save as a multipart form, `file` being the file name and `contingut` its bytes. A
    // "hash" field names the content being replaced; without one the upload asks for a new save.
    // The answer's cookie is not taken.
    httplib::Result upload(const std::string& videojoc, httplib::MultipartFormDataItems fields,
                           const std::string& file, const std::string& contingut,
                           httplib::Headers extra = {}) {
        bool has_csrf = false;
        // The same rule as in post(): the field's presence decides, not its value, so a blank
        // token is sent blank.
        for (const auto& item : fields) has_csrf = has_csrf || item.name == "csrf";
        if (!has_csrf) fields.push_back({"csrf", csrf(), "", ""});
        fields.push_back({"fitxer", contingut, file, "application/octet-stream"});
        return m_client.Post(game(videojoc) + "/puja", with_cookie(std::move(extra)), fields);
    }

    // The CSRF token the signed-in page carries in its forms.
    std::string csrf() {
        // The page is fetched anew on each call, so the token belongs to the session held now.
        // With no answer or no such field the result is an empty string, and post() then sends a
        // blank token.
        auto page = get("/web/");
        std::smatch found;
        if (!page || !std::regex_search(page->body, found, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")))
            return "";
        return found[1];
    }

    // Encoding the name keeps quotes, braces and angle brackets from breaking the path. The result
    // has to match the page's own form actions character for character, because shown_hash()
    // searches for it.
    static std::string game(const std::string& videojoc) {
        return "/web/videojocs/" + codec::percent_encode(videojoc);
    }
    static std::string partida(const std::string& videojoc, const std::string& nom) {
        return game(videojoc) + "/partides/" + codec::percent_encode(nom);
    }

    // Public so that tests can clear it, put it back or copy it to a Browser on another process.
    // Empty means that no cookie is sent.
    std::string token;

private:
    httplib::Headers with_cookie(httplib::Headers extra) {
        if (!token.empty()) extra.emplace("Cookie", "rovak_sessio=" + token);
        return extra;
    }
    void take_cookie(const httplib::Result& res) {
        if (!res || !res->has_header("Set-Cookie")) return;
        std::smatch found;
        // Held in a named string because the match keeps iterators into it. The `*` in the pattern
        // also accepts an empty value, so a header that blanks the cookie empties `token`.
        const std::string cookie = res->get_header_value("Set-Cookie");
        if (std::regex_search(cookie, found, std::regex("rovak_sessio=([0-9a-f]*)"))) token = found[1];
    }

    httplib::Client m_client;
};

std::string api_read(ApiClient& api, const std::string& videojoc, const std::string& nom) {
    auto res = api.get(contingut_path(videojoc, nom));
    if (!res || res->status != 200) return "<none>";
    auto decoded = codec::decode_partida_contingut(res->body);
    return decoded ? std::string(decoded->contingut.begin(), decoded->contingut.end()) : "<bad>";
}

// The hash of the save `nom` as the game's page shows it in its forms.
std::string shown_hash(Browser& browser, const std::string& videojoc, const std::string& nom) {
    auto page = browser.get(Browser::game(videojoc));
    if (!page) return "";
    const std::string action = "action=\"" + Browser::partida(videojoc, nom) + "/esborra\"";
    // The delete form's action names the save, so it marks the right place on a page that may list
    // several.
    auto at = page->body.find(action);
    if (at == std::string::npos) return "";
    std::smatch found;
    const std::string rest = page->body.substr(at);
    // A SHA-256 is 32 bytes, hence 64 hex digits. The first match after the action is taken, so
    // this relies on the form's hash field coming after its action.
    if (!std::regex_search(rest, found, std::regex("name=\"hash\" value=\"([0-9a-f]{64})\""))) return "";
    return found[1];
}

// GoogleTest builds a new fixture for each test, so each starts with its own server. `server` must
// be declared before `api`, which is built from it and destroyed before it.
class ServerWeb : public ::testing::Test {
protected:
    ServerProcess server = ServerProcess::start({{"jugador", "secret"}, {"altre", "una altra"}});
    ApiClient api{server, "jugador", "secret"};
};

TEST_F(ServerWeb, EveryAnswerCarriesTheSecurityHeadersAndTheSessionTokenIsStoredOnlyHashed) {
    Browser browser(server);
    // Differs from the real password in the case of one letter, so the comparison has to be exact.
    auto refused = browser.sign_in("jugador", "Secret");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_FALSE(refused->has_header("Set-Cookie"));
    auto signed_in = browser.sign_in("jugador", "secret");
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 303);
    EXPECT_EQ(signed_in->get_header_value("Location"), "/web/");
    ASSERT_EQ(browser.token.size(), 64u);

    ASSERT_EQ(api.upload("Joc", "a.sav", "abc")->status, 201);
    // A mix of pages, a download, the stylesheet and an unknown path. Some redirect or are not
    // found, so the loop asks just for a status below 500 and looks at the headers.
    for (const std::string path :
         {"/", "/web/", "/web/videojocs/Joc", "/web/contrasenya",
          "/web/videojocs/Joc/partides/a.sav/contingut", "/web/estil.css", "/web/no-existeix"}) {
        SCOPED_TRACE(path);
        auto res = browser.get(path);
        ASSERT_TRUE(res);
        EXPECT_LT(res->status, 500);
        const std::string csp = res->get_header_value("Content-Security-Policy");
        for (const char* directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                                      "frame-ancestors 'none'", "form-action 'self'"})
            EXPECT_NE(csp.find(directive), std::string::npos) << csp;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
        EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
        // No inline script anywhere: the policy would block it, and the page must not need it.
        EXPECT_EQ(res->body.find("<script>"), std::string::npos);
    }

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(server.db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT hash FROM sessions", -1, &stmt, nullptr), SQLITE_OK);
    std::vector<std::string> stored;
    // The column's text is valid only until the next step, so each hash is copied into the vector
    // at once.
    while (sqlite3_step(stmt) == SQLITE_ROW)
        stored.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    // The statement goes first: sqlite3_close refuses to close a connection that still has one
    // open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Exactly one row is expected: the refused sign-in and the protocol's upload must have made no
    // session, and the row must be the hash of the cookie's value, not the value itself.
    EXPECT_EQ(stored, std::vector<std::string>{sha256_hex(browser.token)});
}

TEST_F(ServerWeb, ChangesWithoutTheSessionsTokenOrFromAnotherSiteAreRefusedAndChangeNothing) {
    ASSERT_EQ(api.upload("Joc", "a.sav", "u")->status, 201);
    // Replacing "u" keeps it as version 1, which gives the restore below something real to ask
    // for.
    ASSERT_EQ(api.upload("Joc", "a.sav", "dos")->status, 200);
    Browser browser(server);
    ASSERT_EQ(browser.sign_in("jugador", "secret")->status, 303);
    Browser other(server);
    ASSERT_EQ(other.sign_in("altre", "una altra")->status, 303);
    // The hash is current, so a refusal below can come from the defect alone and not from a stale
    // page.
    const std::string hash = shown_hash(browser, "Joc", "a.sav");
    ASSERT_FALSE(hash.empty());
    const std::string own = browser.csrf();
    const std::string versio = "1";

    // One way in which a request differs from a good one. `cookie` false drops the session, `csrf`
    // is sent exactly as given, and `headers` are added to each request.
    struct Defect {
        const char* what;
        bool cookie;
        std::string csrf;
        httplib::Headers headers;
    };
    const std::vector<Defect> defects = {
        {"no session", false, own, {}},
        {"no token", true, "", {}},
        {"another session's token", true, other.csrf(), {}},
        {"a token of the wrong shape", true, own.substr(1), {}},
        {"from another site", true, own, {{"Origin", "http://elsewhere.example"}}},
        {"from a sandboxed page", true, own, {{"Origin", "null"}}},
        {"from another site, though the Origin is this one's",
         true,
         own,
         {{"Origin", "http://127.0.0.1:" + std::to_string(server.port())}, {"Sec-Fetch-Site", "same-site"}}},
        {"cross-site by the browser's word", true, own, {{"Sec-Fetch-Site", "cross-site"}}},
    };
    const std::string base = Browser::partida("Joc", "a.sav");
    for (const Defect& defect : defects) {
        SCOPED_TRACE(defect.what);
        // Kept because the defect may clear the token and post() may take a new one; it is put
        // back after each round so that the next defect starts signed in.
        const std::string saved = browser.token;
        if (!defect.cookie) browser.token.clear();
        const httplib::Params token = {{"csrf", defect.csrf}};
        // Adds the defect's token even when it is empty. Left out, post() would fill in the valid
        // one and the "no token" case would test nothing.
        auto with = [&](httplib::Params fields) {
            fields.insert(token.begin(), token.end());
            return fields;
        };
        // All six requests go out before any is judged, so the eight defects make 48 attempts in
        // all.
        std::vector<std::pair<std::string, httplib::Result>> answers;
        answers.emplace_back("delete",
                             browser.post(base + "/esborra", with({{"hash", hash}}), defect.headers));
        answers.emplace_back(
            "restore",
            browser.post(base + "/restaura", with({{"hash", hash}, {"versio", versio}}), defect.headers));
        answers.emplace_back(
            "password",
            browser.post("/web/contrasenya", with({{"actual", "secret"}, {"nova", "x"}, {"repeteix", "x"}}),
                         defect.headers));
        answers.emplace_back("sign out", browser.post("/web/surt", with({}), defect.headers));
        answers.emplace_back(
            "upload", browser.upload("Joc", {{"csrf", defect.csrf, "", ""}, {"hash", hash, "", ""}}, "a.sav",
                                     "tres", defect.headers));
        answers.emplace_back("new upload", browser.upload("Joc", {{"csrf", defect.csrf, "", ""}}, "nova.sav",
                                                          "tres", defect.headers));
        for (auto& [route, res] : answers) {
            ASSERT_TRUE(res) << route;
            EXPECT_EQ(res->status, 403) << route << ": " << res->body;
            EXPECT_NE(res->body.find("Torneu"), std::string::npos) << route;
        }
        browser.token = saved;
    }
    EXPECT_EQ(api_read(api, "Joc", "a.sav"), "dos");
    EXPECT_EQ(api_read(api, "Joc", "nova.sav"), "<none>");
    // Version 1 is the replaced "u". A second id would show that one of the refused changes had
    // gone through far enough to keep another version.
    EXPECT_EQ(api.get(api_path({"videojocs", "Joc", "versions"}))->body.find("\"id\":2"), std::string::npos);
    EXPECT_EQ(api.get(api_path({"videojocs"}))->status, 200) << "the password is unchanged";
    // The body is checked rather than the status, since "/web/" answers 200 without a session too.
    auto still = browser.get("/web/");
    ASSERT_TRUE(still);
    EXPECT_NE(still->body.find("Surt"), std::string::npos) << "the session is still open";
}

TEST_F(ServerWeb, NamesAreEscapedWhereverThePageShowsThem) {
    // Names cannot hold "/": no closing tags, which the page must not need to be broken anyway.
    // The layout's own placeholders in a name stay text too.
    const std::string videojoc = "<b>joc\"{{cos}}";
    const std::string nom = "<script>alert(\"x\")'.sav";
    ASSERT_EQ(api.upload(videojoc, nom, "abc")->status, 201);
    // The second upload leaves an older version behind, so the game's page has that to show under
    // the hostile name as well.
    ASSERT_EQ(api.upload(videojoc, nom, "abcd")->status, 200);
    Browser browser(server);
    ASSERT_EQ(browser.sign_in("jugador", "secret")->status, 303);
    for (const std::string& path : {std::string("/web/"), Browser::game(videojoc)}) {
        SCOPED_TRACE(path);
        auto page = browser.get(path);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->status, 200);
        EXPECT_EQ(page->body.find("<b>joc"), std::string::npos);
        EXPECT_EQ(page->body.find("<script>"), std::string::npos);
        EXPECT_NE(page->body.find("&lt;b&gt;joc&quot;"), std::string::npos);
    }
    auto game = browser.get(Browser::game(videojoc));
    EXPECT_NE(game->body.find("<h1>&lt;b&gt;joc&quot;{{cos}}</h1>"), std::string::npos) << game->body;
    EXPECT_NE(game->body.find("&lt;script&gt;alert(&quot;x&quot;)&#39;.sav"), std::string::npos);
    auto download = browser.get(Browser::partida(videojoc, nom) + "/contingut");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->body, "abcd");
    // The plain file name cannot end the header's quoted text early. (The client library decodes
    // %XX in header values, so the exact UTF-8 name after it is not compared here.)
    EXPECT_TRUE(download->get_header_value("Content-Disposition")
                    .starts_with("attachment; filename=\"<script>alert(_x_)'.sav\"; filename*=UTF-8''"))
        << download->get_header_value("Content-Disposition");
}

// Each form carries the hash of the content it was drawn from, and the server refuses with 412
// once the save no longer has that hash. Here the page shows "dos" while the save has moved on to
// "tres".
TEST_F(ServerWeb, AChangeMadeOnWhatThePageShowedLosesToASyncInBetween) {
    ASSERT_EQ(api.upload("Joc", "a.sav", "u")->status, 201);
    ASSERT_EQ(api.upload("Joc", "a.sav", "dos")->status, 200);
    Browser browser(server);
    ASSERT_EQ(browser.sign_in("jugador", "secret")->status, 303);
    const std::string shown = shown_hash(browser, "Joc", "a.sav");
    ASSERT_EQ(shown, sha256_hex("dos"));
    // A machine syncs while the page is open.
    ASSERT_EQ(api.upload("Joc", "a.sav", "tres")->status, 200);

    const std::string base = Browser::partida("Joc", "a.sav");
    // The request is wrapped in a function so that it is made inside the loop, after the previous
    // one has been checked.
    struct Change {
        const char* what;
        std::function<httplib::Result()> make;
    };
    // None of these gives a CSRF token, so post() and upload() fetch a valid one. That reloads the
    // page but leaves `shown` at the old hash, and the hash is then the sole reason to refuse.
    const std::vector<Change> changes = {
        {"restore",
         [&] {
             return browser.post(base + "/restaura", {{"hash", shown}, {"versio", "1"}});
         }},
        {"delete",
         [&] {
             return browser.post(base + "/esborra", {{"hash", shown}});
         }},
        {"replace",
         [&] {
             return browser.upload("Joc", {{"hash", shown, "", ""}}, "a.sav", "quatre");
         }},
        {"new save of a name taken meanwhile", [&] { return browser.upload("Joc", {}, "a.sav", "quatre"); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        auto res = change.make();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 412);
        // Read after each attempt, so a change that was made despite its 412 is pinned to the
        // right case.
        EXPECT_EQ(api_read(api, "Joc", "a.sav"), "tres");
    }

    // Made on what the page shows now, the restore goes through, and what it replaced is kept.
    auto restored =
        browser.post(base + "/restaura", {{"hash", shown_hash(browser, "Joc", "a.sav")}, {"versio", "1"}});
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->status, 303);
    EXPECT_EQ(api_read(api, "Joc", "a.sav"), "u");
    auto versions = api.get(api_path({"videojocs", "Joc", "partides", "a.sav", "versions"}));
    EXPECT_NE(versions->body.find(sha256_hex("tres")), std::string::npos);
}

TEST_F(ServerWeb, ASignInTellsNoNamesApart) {
    Browser browser(server);
    auto wrong = browser.sign_in("jugador", "no");
    auto unknown = browser.sign_in("ningu", "no");
    ASSERT_TRUE(wrong && unknown);
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(unknown->status, 401);
    // The form keeps the name typed; nothing else differs.
    std::string shown = unknown->body;
    // The text replaced is 13 characters long: six for value=, two quotes and the five of the
    // name. After the swap the two bodies must be equal byte for byte.
    shown.replace(shown.find("value=\"ningu\""), 13, "value=\"jugador\"");
    EXPECT_EQ(shown, wrong->body);
    EXPECT_TRUE(browser.token.empty());
}

TEST(ServerWebThrottle, SignInFailuresShareTheProtocolsThrottleAndLog) {
    // A delay of 60000 ms is a minute, far longer than the test needs, so the second sign-in
    // surely falls inside it.
    ServerProcess server =
        ServerProcess::start({{"jugador", "secret"}}, {"--failed-login-delay-ms", "60000"});
    Browser browser(server);
    auto wrong = browser.sign_in("jugador", "no");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    // Now shut out, the right password is not even checked, on the page and by the protocol.
    auto right = browser.sign_in("jugador", "secret");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 429);
    // A missing or non-numeric header turns into 0 here, so this checks its presence as well as
    // its value.
    EXPECT_GE(std::atoi(right->get_header_value("Retry-After").c_str()), 1);
    EXPECT_NE(right->body.find("torneu-ho a provar d&#39;aquí a"), std::string::npos);
    EXPECT_TRUE(browser.token.empty());
    ApiClient api(server, "jugador", "secret");
    EXPECT_EQ(api.get(api_path({"videojocs"}))->status, 429);

    // A request's line is written once its answer has gone.
    std::string text;
    // Waits at most 500 times 10 ms, about five seconds, and stops as soon as the line appears.
    // The log is reopened and read whole on each round.
    for (int i = 0; i < 500 && text.find("POST /web/entra 401") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream log(server.log_path());
        text.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(text.find("POST /web/entra 401"), std::string::npos) << text;
    EXPECT_NE(text.find("usuari=jugador"), std::string::npos) << text;
}

TEST(ServerWebSessions, SessionsAreSharedBetweenProcessesAndEndOnSignOutAndPasswordChange) {
    ServerProcess first = ServerProcess::start({{"jugador", "secret"}});
    ServerProcess second = ServerProcess::start_sharing(first);
    Browser here(first);
    ASSERT_EQ(here.sign_in("jugador", "secret")->status, 303);
    Browser there(second);
    // Copies the cookie instead of signing in, so the second process can know the session only
    // from what the two share.
    there.token = here.token;
    // This page serves as the test for a live session: it answers 200 with one and redirects with
    // 303 without, whereas "/web/" gives 200 either way.
    auto shared = there.get("/web/contrasenya");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->status, 200) << "a session made by one process is known to the other";
    Browser elsewhere(second);
    ASSERT_EQ(elsewhere.sign_in("jugador", "secret")->status, 303);

    auto wrong = here.post("/web/contrasenya", {{"actual", "no"}, {"nova", "nou"}, {"repeteix", "nou"}});
    EXPECT_EQ(wrong->status, 401);
    auto mismatch =
        here.post("/web/contrasenya", {{"actual", "secret"}, {"nova", "nou"}, {"repeteix", "nu"}});
    EXPECT_EQ(mismatch->status, 400);
    // Neither the wrong current password nor the mismatched repeat may have changed anything, so
    // the old password must still work.
    EXPECT_EQ(ApiClient(first, "jugador", "secret").get(api_path({"videojocs"}))->status, 200);

    const std::string before = here.token;
    auto changed =
        here.post("/web/contrasenya", {{"actual", "secret"}, {"nova", "nou"}, {"repeteix", "nou"}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 303);
    EXPECT_NE(here.token, before) << "this browser gets a new session";
    // Asked of the process that did not make the change, so it must notice the new password
    // without a restart.
    EXPECT_EQ(ApiClient(second, "jugador", "secret").get(api_path({"videojocs"}))->status, 401);
    EXPECT_EQ(ApiClient(second, "jugador", "nou").get(api_path({"videojocs"}))->status, 200);
    EXPECT_EQ(elsewhere.get("/web/contrasenya")->status, 303) << "every other session ended";
    EXPECT_EQ(here.get("/web/contrasenya")->status, 200);

    // Saved before signing out, because post() takes the answer's cookie and may blank the token.
    const std::string last = here.token;
    auto out = here.post("/web/surt", {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    EXPECT_NE(out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
    // Max-Age=0 merely asks the browser to drop its cookie. Sending the old value again shows that
    // the session itself has ended on the server side.
    there.token = last;
    EXPECT_EQ(there.get("/web/contrasenya")->status, 303) << "signed out for good, on every process";
}

TEST(ServerWebOff, WithoutThePageEveryPathAnswersAsTheProtocolsUnknownRoutes) {
    ServerProcess off = ServerProcess::start({{"jugador", "secret"}}, {"--no-web"});
    ServerProcess on = ServerProcess::start({{"jugador", "secret"}});
    for (const std::string path : {"/", "/web/", "/web/estil.css"}) {
        SCOPED_TRACE(path);
        // A bare client sends no credentials, so it must meet the protocol's 401 before it can
        // learn whether the path exists.
        httplib::Client anonymous("127.0.0.1", off.port());
        auto refused = anonymous.Get(path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(refused->body, "Credencials no vàlides.");
        EXPECT_TRUE(refused->has_header("WWW-Authenticate"));
        ApiClient api(off, "jugador", "secret");
        auto unknown = api.get(path);
        EXPECT_EQ(unknown->status, 404);
        EXPECT_EQ(unknown->body, "Ruta desconeguda.");
        // The same paths with the page on, as a contrast: "/" redirects and the other two are
        // served, so the 404 above comes from the option and not from a mistyped path.
        EXPECT_EQ(ApiClient(on, "jugador", "secret").get(path)->status, path == "/" ? 303 : 200);
    }
    // With the page on, the protocol's routes are the protocol's: a session is no credential there.
    Browser browser(on);
    ASSERT_EQ(browser.sign_in("jugador", "secret")->status, 303);
    // Browser sends its session cookie but no name and password, which the protocol's route must
    // treat as no credentials at all.
    auto api_route = browser.get(api_path({"videojocs"}));
    EXPECT_EQ(api_route->status, 401);
    EXPECT_EQ(api_route->body, "Credencials no vàlides.");
}

}  // namespace
}  // namespace rovak::test
