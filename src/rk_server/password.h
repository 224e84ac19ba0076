#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rovak::server {

// Slow enough that a stolen database does not give its passwords away cheaply.
inline constexpr int default_pbkdf2_iterations = 600'000;

// A salted PBKDF2-HMAC-SHA256 derivation of a password, kept with its own iteration count so
// that the count can be raised later without breaking older accounts.
struct PasswordHash {
    std::vector<std::uint8_t> salt;
    int iteracions = 0;
    std::vector<std::uint8_t> hash;
};

// A fresh random 16-byte salt and the derivation of `contrasenya` with it.
Result<PasswordHash> hash_password(std::string_view contrasenya, int iteracions);

// Derives with the stored salt and count and compares in constant time.
bool verify_password(std::string_view contrasenya, const PasswordHash& stored);

// Constant-time equality; unequal lengths are simply unequal.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

using Sha256 = std::array<std::uint8_t, 32>;

// HMAC-SHA256 under `key`, for in-memory lookup keys that must not be plain password digests.
Sha256 hmac_sha256(std::span<const std::uint8_t> key, std::string_view data);

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

}  // namespace rovak::server
