/*
 * Signs one account in and then out by passing hand-built requests to Web::handle, and checks the
 * Set-Cookie header of both replies. One store and one authenticator serve both rounds of the
 * loop, while each round builds its own Web with or without TLS. The sign-out request is the
 * sign-in request with some fields overwritten, and its cookie and form token both come from the
 * first reply, so the sign-in has to succeed first.
 */
#include <gtest/gtest.h>

#include <string>

#include "rk_server/auth.h"
#include "rk_server/store.h"
#include "rk_server/web.h"
#include "support/temp_dir.h"

namespace rovak::server {
namespace {

// Returns the first header whose name matches exactly, case included.
std::string header(const Resposta& resposta, std::string_view name) {
    for (const auto& [key, value] : resposta.headers)
        if (key == name) return value;
    return "";
}

// The session cookie's attributes, served over HTTP and over HTTPS.
TEST(WebTest, TheSessionCookieIsHttpOnlyStrictExpiringAndSecureOverTls) {
    test::TempDir dir;
    auto store = Store::open((dir / "store.db").string());
    ASSERT_TRUE(store.ok()) << store.error().message;
    auto hash = hash_password("secret", 1);
    ASSERT_TRUE(hash.ok());
    ASSERT_TRUE((*store)->add_account("jugador", *hash).value());
    LoginThrottle::Policy throttle;
    throttle.first_delay = std::chrono::milliseconds(0);
    auto auth = Authenticator::create(**store, 1, throttle);
    ASSERT_TRUE(auth.ok());

    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
        Web web(**store, **auth, std::chrono::seconds(3600), tls);
        PeticioWeb peticio;
        peticio.method = "POST";
        peticio.target = "/web/entra";
        peticio.host = "rovak.example";
        peticio.origin = tls ? "https://rovak.example" : "http://rovak.example";
        peticio.address = "10.0.0.1";
        peticio.body = "nom=jugador&contrasenya=secret";
        Resposta signed_in = web.handle(peticio);
        ASSERT_EQ(signed_in.status, 303) << signed_in.body;
        const std::string cookie = header(signed_in, "Set-Cookie");
        EXPECT_TRUE(cookie.starts_with("rovak_sessio=")) << cookie;
        for (const char* attribute : {"; Path=/", "; Max-Age=3600", "; HttpOnly", "; SameSite=Strict"})
            EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie << " lacks " << attribute;
        // Comparing with tls checks both directions: Secure must be present over HTTPS and absent
        // over HTTP.
        EXPECT_EQ(cookie.find("; Secure") != std::string::npos, tls) << cookie;

        // "rovak_sessio=" is 13 characters long, so the token is the 64 characters after it.
        const std::string token = cookie.substr(13, 64);
        peticio.target = "/web/surt";
        // An unrelated cookie goes first, so the session has to be found by name and not by
        // position.
        peticio.cookie = "altra=1; rovak_sessio=" + token;
        peticio.body = "csrf=" + Web::csrf_token(token);
        Resposta signed_out = web.handle(peticio);
        EXPECT_EQ(signed_out.status, 303);
        const std::string cleared = header(signed_out, "Set-Cookie");
        EXPECT_NE(cleared.find("rovak_sessio=;"), std::string::npos) << cleared;
        EXPECT_NE(cleared.find("; Max-Age=0"), std::string::npos) << cleared;
        EXPECT_EQ(cleared.find("; Secure") != std::string::npos, tls) << cleared;
    }
}

}  // namespace
}  // namespace rovak::server
