/*
 * Computes SHA-256 through OpenSSL's EVP calls: over bytes in memory, over a file read in chunks,
 * or on a worker thread fed in blocks. Failures come out as an empty string instead of a digest.
 * In the background case the caller fills a block without locking, queues it once full, and gets
 * emptied blocks back through a second list, both lists under one mutex. Finishing joins the
 * worker first and then hashes the partly filled block on the caller's thread, so the digest is
 * used by one thread at a time and in the order of the input.
 */
#include "base/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/crypto.h>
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
        // The high half goes first, so the byte 0x3f becomes "3f" and 0x0a keeps its leading zero.
        hex.push_back(DIGITS[digest[i] >> 4]);
        hex.push_back(DIGITS[digest[i] & 0x0f]);
    }
    return hex;
}

DigestContext start_digest() {
    DigestContext ctx(EVP_MD_CTX_new());
    // A context that cannot be initialised is dropped, so callers test one null pointer for both
    // kinds of failure.
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

std::string finish_digest(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) return {};
    return to_hex(digest.data(), length);
}

// A digest fed in pieces; a failure of the library sticks, and the hex is then empty.
struct Sha256Stream {
    DigestContext ctx = start_digest();
    // Reads `ctx`, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    bool failed = !ctx;

    void update(std::span<const std::uint8_t> data) {
        if (failed || data.empty()) return;
        failed = EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1;
    }
    std::string hex() { return failed ? std::string() : finish_digest(ctx.get()); }
};

}  // namespace

void keep_crypto_state_until_exit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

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
            // A signal only interrupts the read, so it is tried again. Any other error gives up,
            // since a digest of the part read so far would look like that of a whole file.
            if (errno == EINTR) continue;
            return {};
        }
        // A read may return less than a full chunk; only the `n` bytes it filled are hashed.
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) return {};
    }
    return finish_digest(ctx.get());
}

struct BackgroundSha256::State {
    static constexpr std::size_t BLOCK = std::size_t{1} << 20;
    // Bounds the queue to 4 MiB, besides the block being filled and the one being hashed.
    static constexpr std::size_t MAX_WAITING = 4;

    Sha256Stream hash;
    std::vector<std::uint8_t> block;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::uint8_t>> waiting;
    // Blocks already hashed, handed back to be filled again. A new block each time would be
    // fresh memory to fault in page by page, which costs more than the hash itself where large
    // allocations are mapped on their own (as the server has them).
    std::vector<std::vector<std::uint8_t>> spare;
    bool finished = false;
    std::thread thread;
    bool inline_only = false;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // Being finished wakes the thread but does not end it: it returns only once the queue
            // is empty, so blocks queued before stop() are still hashed.
            changed.wait(lock, [&] { return finished || !waiting.empty(); });
            if (waiting.empty()) return;
            std::vector<std::uint8_t> next = std::move(waiting.front());
            waiting.pop_front();
            // Taking a block makes room, which a caller held in hand_over() may be waiting for.
            changed.notify_all();
            // Hashing runs unlocked so that the caller can queue more blocks meanwhile.
            lock.unlock();
            hash.update(next);
            // Clearing keeps the capacity, which is what makes the block worth handing back.
            next.clear();
            lock.lock();
            spare.push_back(std::move(next));
        }
    }

    void hand_over() {
        if (inline_only) {
            hash.update(block);
            block.clear();
            return;
        }
        // The thread starts with the first full block, so short inputs never pay for one.
        if (!thread.joinable()) {
            try {
                thread = std::thread([this] { run(); });
            } catch (const std::system_error&) {
                inline_only = true;
                // With `inline_only` now set, this call takes the branch at the top and goes no
                // deeper.
                hand_over();
                return;
            }
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting.size() < MAX_WAITING; });
        waiting.push_back(std::move(block));
        // A moved-from vector has no guaranteed contents, and update() relies on the block being
        // empty here.
        block = {};
        if (!spare.empty()) {
            block = std::move(spare.back());
            spare.pop_back();
        }
        changed.notify_all();
    }

    void stop() {
        // Makes a second call harmless, as when the destructor runs after hex().
        if (!thread.joinable()) return;
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, so that the worker cannot test its condition, miss the change
            // and then sleep through the notification.
            finished = true;
        }
        changed.notify_all();
        thread.join();
    }
};

BackgroundSha256::BackgroundSha256() : m(std::make_unique<State>()) {}

BackgroundSha256::~BackgroundSha256() {
    // Destroying a std::thread that is still joinable would terminate the program.
    m->stop();
}

void BackgroundSha256::update(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        if (m->block.empty()) m->block.reserve(State::BLOCK);
        // With 1,000,000 bytes in the block and 100,000 arriving, 48,576 complete it and are
        // handed over; the other 51,424 start the next block.
        const std::size_t n = std::min(data.size(), State::BLOCK - m->block.size());
        m->block.insert(m->block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        if (m->block.size() == State::BLOCK) m->hand_over();
    }
}

std::string BackgroundSha256::hex() {
    // The join must come first: until then the worker may be using the digest, and the remaining
    // bytes belong after every queued block.
    m->stop();
    m->hash.update(m->block);
    m->block.clear();
    return m->hash.hex();
}

}  // namespace rovak
