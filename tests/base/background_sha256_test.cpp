#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/hash.h"

namespace rovak {
namespace {

std::vector<std::uint8_t> patterned(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 2463534242u;
    for (auto& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

// The background hash must equal the one-shot hash however the bytes are cut: within one
// block, across block edges, and over many more blocks than may wait at once, so that the
// blocks handed back for reuse are filled again.
TEST(BackgroundSha256, EqualsOneShotHashForEveryPieceSize) {
    const std::vector<std::uint8_t> bytes = patterned((std::size_t{13} << 20) + 12345);
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{65537},
                              (std::size_t{1} << 20) - 1, std::size_t{3} << 20}) {
        // A single byte at a time is slow: a few MiB of it are enough to cross blocks.
        const std::size_t size = piece == 1 ? (std::size_t{3} << 20) + 7 : bytes.size();
        const std::span<const std::uint8_t> all(bytes.data(), size);
        BackgroundSha256 hash;
        for (std::size_t at = 0; at < size; at += piece)
            hash.update(all.subspan(at, std::min(piece, size - at)));
        EXPECT_EQ(hash.hex(), sha256_hex(all)) << "pieces of " << piece;
    }
}

TEST(BackgroundSha256, NothingGivenIsTheHashOfNothing) {
    BackgroundSha256 hash;
    EXPECT_EQ(hash.hex(), sha256_hex(std::string_view()));
}

}  // namespace
}  // namespace rovak
