#include "base/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "base/fd_guard.h"

namespace rovak {
namespace {

constexpr size_t CHUNK_SIZE = 1024 * 1024;

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

std::string to_hex(const unsigned char* digest, unsigned int length) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(DIGITS[digest[i] >> 4]);
        hex.push_back(DIGITS[digest[i] & 0x0f]);
    }
    return hex;
}

DigestContext start_digest() {
    DigestContext ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

std::string finish_digest(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) return {};
    return to_hex(digest.data(), length);
}

}  // namespace

std::string sha256_hex(std::string_view data) {
    DigestContext ctx = start_digest();
    if (!ctx || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) return {};
    return finish_digest(ctx.get());
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    return sha256_hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::string sha256_hex_of_file(const std::string& path) {
    FdGuard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.get() < 0) return {};
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    DigestContext ctx = start_digest();
    if (!ctx) return {};
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
    for (;;) {
        ssize_t n = ::read(file.get(), buffer.get(), CHUNK_SIZE);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) return {};
    }
    return finish_digest(ctx.get());
}

}  // namespace rovak
