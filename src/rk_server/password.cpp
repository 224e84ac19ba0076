/*
 * Derives and checks password hashes with OpenSSL's PBKDF2 over SHA-256, and offers the random
 * bytes, comparison and HMAC that go with them. hash_password draws a new salt and keeps it with
 * the iteration count beside the hash; verify_password repeats the derivation from those stored
 * values, so hashes made with different counts can live side by side.
 */
#include "rk_server/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace rovak::server {
namespace {

constexpr std::size_t salt_bytes = 16;
constexpr std::size_t derived_bytes = 32;

bool derive(std::string_view contrasenya, std::span<const std::uint8_t> salt, int iteracions,
            std::vector<std::uint8_t>& out) {
    if (iteracions < 1) return false;
    // Sized first, because the call below takes the length to derive from out.size().
    out.assign(derived_bytes, 0);
    return PKCS5_PBKDF2_HMAC(contrasenya.data(), static_cast<int>(contrasenya.size()), salt.data(),
                             static_cast<int>(salt.size()), iteracions, EVP_sha256(),
                             static_cast<int>(out.size()), out.data()) == 1;
}

}  // namespace

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return make_error("No s'han pogut obtenir bytes aleatoris del sistema.");
    return out;
}

Result<PasswordHash> hash_password(std::string_view contrasenya, int iteracions) {
    if (iteracions < 1) return make_error("El nombre d'iteracions ha de ser positiu.");
    RK_TRY_ASSIGN(auto salt, random_bytes(salt_bytes));
    PasswordHash out{std::move(salt), iteracions, {}};
    // The salt was moved into out above, so it must be read from there.
    if (!derive(contrasenya, out.salt, iteracions, out.hash))
        return make_error("No s'ha pogut derivar la contrasenya.");
    return out;
}

bool verify_password(std::string_view contrasenya, const PasswordHash& stored) {
    std::vector<std::uint8_t> derived;
    if (!derive(contrasenya, stored.salt, stored.iteracions, derived)) return false;
    // derived is always 32 bytes, so a stored hash of another length never matches.
    return same_bytes(derived, stored.hash);
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    // Takes the same time wherever the first difference lies, so timing does not tell how many
    // leading bytes were right.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256 hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
    Sha256 out{};
    unsigned int length = static_cast<unsigned int>(out.size());
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
    return out;
}

}  // namespace rovak::server
