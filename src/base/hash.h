#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace rovak {

// For a process that may still have threads inside the crypto library when it exits (the
// window leaves its requests to the server running as it closes): the library's state is left
// for the system to reclaim, rather than freed at exit under those threads, which could free
// a thread's state twice. Call before anything else uses the library.
void keep_crypto_state_until_exit();

// Lower-case hex SHA-256 of `data`, the form in which every hash is compared.
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);

// Lower-case hex SHA-256 of the file at `path`, read in fixed-size chunks so
// that memory use does not grow with the file; empty when it cannot be read.
std::string sha256_hex_of_file(const std::string& path);

// SHA-256 on a thread of its own, fed copies of the bytes as they come, so that the caller
// goes on receiving and decoding while the hash runs on another core. Bytes are handed over
// in blocks of a MiB, with at most a few blocks waiting (the caller waits when it runs that
// far ahead). Under a block in all, or without a thread to be had, it hashes in place.
class BackgroundSha256 {
public:
    BackgroundSha256();
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    void update(std::span<const std::uint8_t> data);
    // Lower-case hex of everything given, once the thread has hashed it; empty when the library
    // failed. Ends the hash.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> m;
};

}  // namespace rovak
