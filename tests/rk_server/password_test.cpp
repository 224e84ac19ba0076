#include <gtest/gtest.h>

#include "base/hash.h"
#include "rk_server/auth.h"
#include "rk_server/password.h"

namespace rovak::server {
namespace {

TEST(Password, VerifiesOnlyTheRightPasswordAndSaltsEveryHash) {
    auto first = hash_password("secret", 1000);
    auto second = hash_password("secret", 1000);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->salt.size(), 16u);
    EXPECT_EQ(first->iteracions, 1000);
    EXPECT_NE(first->salt, second->salt);
    EXPECT_NE(first->hash, second->hash);
    EXPECT_TRUE(verify_password("secret", *first));
    EXPECT_TRUE(verify_password("secret", *second));
    for (std::string_view wrong : {"Secret", "secret ", "", "secre"})
        EXPECT_FALSE(verify_password(wrong, *first));

    // The stored count is part of the hash: another count derives something else.
    PasswordHash other_count = *first;
    other_count.iteracions = 1001;
    EXPECT_FALSE(verify_password("secret", other_count));
    PasswordHash damaged = *first;
    damaged.iteracions = 0;
    EXPECT_FALSE(verify_password("secret", damaged));
    EXPECT_FALSE(hash_password("secret", 0).ok());
}

TEST(Password, KnownDigests) {
    // RFC 7914 section 11 gives this PBKDF2-HMAC-SHA256 vector.
    std::string salt = "salt";
    PasswordHash vector{std::vector<std::uint8_t>(salt.begin(), salt.end()), 1, {}};
    const std::uint8_t expected[] = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                                     0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                                     0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
    vector.hash.assign(std::begin(expected), std::end(expected));
    EXPECT_TRUE(verify_password("passwd", vector));
    std::string abc = "abc";
    EXPECT_EQ(sha256_hex(std::vector<std::uint8_t>(abc.begin(), abc.end())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BasicAuthorization, ParsesStrictBase64Credentials) {
    auto parsed = parse_basic_authorization("Basic am9ja2VyOnNlOmNyZXQ=");  // "jocker:se:cret"
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->usuari, "jocker");
    EXPECT_EQ(parsed->contrasenya, "se:cret");
    auto empty_password = parse_basic_authorization("BASIC  dTo= ");  // "u:"
    ASSERT_TRUE(empty_password);
    EXPECT_EQ(empty_password->usuari, "u");
    EXPECT_EQ(empty_password->contrasenya, "");

    for (std::string_view bad :
         {"", "Basic", "Basic ", "Bearer dTpw", "Basic dTpw=", "Basic dTp", "Basic d=pw",
          "Basic ====", "Basic dXNlcg==" /* "user", no colon */, "Basic dTp*"})
        EXPECT_FALSE(parse_basic_authorization(bad)) << bad;
}

}  // namespace
}  // namespace rovak::server
