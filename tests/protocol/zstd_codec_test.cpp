#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/zstd_codec.h"

namespace rovak::test {
namespace {

using Fallada = codec::ZstdDecoder::Fallada;

// Text-like save data: lines of records with repeats, as many games write.
std::string text_save(std::size_t size) {
    std::string out;
    for (int i = 0; out.size() < size; ++i)
        out += "[jugador]\nnivell=" + std::to_string(i % 97) + "\nor=" + std::to_string(i * 7919 % 100003) +
               "\ninventari=espasa,escut,poció\n";
    out.resize(size);
    return out;
}

std::string random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// What the decoder gives for `compressed` fed in pieces of `piece` bytes.
Result<std::string> decode_in_pieces(const std::string& compressed, std::size_t piece, std::size_t max_size,
                                     Fallada* fallada = nullptr) {
    codec::ZstdDecoder decoder(max_size);
    std::string out;
    auto keep = [&out](std::span<const std::uint8_t> bytes) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    };
    Result<void> done;
    for (std::size_t at = 0; at < compressed.size() && done.ok(); at += piece)
        done = decoder.feed(std::string_view(compressed).substr(at, piece), keep);
    if (done.ok()) done = decoder.finish();
    if (fallada != nullptr) *fallada = decoder.fallada();
    EXPECT_LE(decoder.decompressed(), max_size);
    if (!done.ok()) return done.take_error();
    return out;
}

// Compressible saves of every size class come back byte for byte, whichever way the
// compressed body is cut as it arrives; large ones are judged on samples first and still go.
TEST(ZstdCodec, CompressibleContentRoundTripsAtEverySplit) {
    for (std::size_t size : {std::size_t{200}, std::size_t{70'000}, std::size_t{3} << 20}) {
        const std::string save = text_save(size);
        std::optional<std::string> compressed = codec::compress_if_smaller(save);
        ASSERT_TRUE(compressed) << size;
        EXPECT_LT(compressed->size(), size > 1000 ? save.size() / 4 : save.size()) << size;
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, compressed->size()}) {
            if (piece == 1 && size > 100'000) continue;  // a byte at a time says nothing more on a big one
            Result<std::string> back = decode_in_pieces(*compressed, piece, save.size());
            ASSERT_TRUE(back.ok()) << size << " " << piece << ": " << back.error().message;
            EXPECT_EQ(*back, save) << size << " " << piece;
        }
        Result<std::string> whole = codec::decompress(*compressed, save.size());
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(*whole, save);
    }
}

// Content that compression does not shrink goes as it is: already compressed data, large
// (judged on samples) or small, and bodies too short to win anything.
TEST(ZstdCodec, ContentThatDoesNotShrinkIsLeftPlain) {
    EXPECT_FALSE(codec::compress_if_smaller(random_bytes(5 << 20)));
    EXPECT_FALSE(codec::compress_if_smaller(random_bytes(100'000)));
    EXPECT_FALSE(codec::compress_if_smaller(std::string(100, 'a')));
    EXPECT_FALSE(codec::compress_if_smaller(std::string()));
    // Mostly random with a compressible stretch too small to pay for itself.
    EXPECT_FALSE(codec::compress_if_smaller(random_bytes(200'000) + std::string(2'000, 'x')));
}

// Two frames one after the other are one body: a peer may flush its compressor mid-way.
TEST(ZstdCodec, ConcatenatedFramesDecodeAsOneBody) {
    const std::string a = text_save(5'000);
    const std::string b = text_save(9'000);
    const std::string both = *codec::compress_if_smaller(a) + *codec::compress_if_smaller(b);
    Result<std::string> back = decode_in_pieces(both, 13, a.size() + b.size());
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, a + b);
}

// A frame asking for a window larger than decoders keep, made as another encoder could make it.
std::string frame_with_large_window() {
    const std::string big = text_save(12 << 20);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 24);
    std::string out(ZSTD_compressBound(big.size()), '\0');
    const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), big.data(), big.size());
    ZSTD_freeCCtx(cctx);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// What is not a whole, sound zstd body is refused with a reason, and never half given as if
// it were the save.
TEST(ZstdCodec, CorruptBodiesAreRefused) {
    const std::string save = text_save(50'000);
    const std::string good = *codec::compress_if_smaller(save);
    std::string flipped = good;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
    std::string bad_checksum = good;
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
    const std::string large_window = frame_with_large_window();
    ASSERT_FALSE(large_window.empty());
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"not zstd at all", "{\"nom\":\"a.sav\",\"contingut\":[1,2,3]}"},
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 10)},
        {"only the frame's header", good.substr(0, 6)},
        {"a byte changed inside", flipped},
        {"checksum wrong", bad_checksum},
        {"whole frame then garbage", good + "garbage!"},
        {"window past the limit", large_window},
    };
    for (const auto& c : cases) {
        Fallada fallada = Fallada::Cap;
        Result<std::string> back = decode_in_pieces(c.body, 1000, 64 << 20, &fallada);
        EXPECT_FALSE(back.ok()) << c.what;
        EXPECT_EQ(fallada, Fallada::Malmesa) << c.what;
        if (!back.ok()) {
            EXPECT_FALSE(back.error().message.empty()) << c.what;
        }
    }
}

// A tiny body that would decompress to far more than allowed is stopped at the cap, whether
// the excess comes in one piece or after many small ones.
TEST(ZstdCodec, DecompressionPastTheCapIsRefusedAsTooLarge) {
    const std::string zeros(64 << 20, '\0');
    const std::string bomb = *codec::compress_if_smaller(zeros);
    ASSERT_LT(bomb.size(), 64u << 10);
    for (std::size_t cap : {std::size_t{0}, std::size_t{1} << 20, zeros.size() - 1}) {
        Fallada fallada = Fallada::Cap;
        Result<std::string> back = decode_in_pieces(bomb, 512, cap, &fallada);
        EXPECT_FALSE(back.ok()) << cap;
        EXPECT_EQ(fallada, Fallada::MassaGran) << cap;
    }
    Result<std::string> exact = codec::decompress(bomb, zeros.size());
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), zeros.size());
}

TEST(ZstdCodec, CodingHeaders) {
    EXPECT_TRUE(codec::is_zstd_coding("zstd"));
    EXPECT_TRUE(codec::is_zstd_coding(" ZSTD "));
    EXPECT_FALSE(codec::is_zstd_coding("gzip"));
    EXPECT_FALSE(codec::is_zstd_coding("zstd, gzip"));
    EXPECT_TRUE(codec::is_identity_coding(""));
    EXPECT_TRUE(codec::is_identity_coding("identity"));
    EXPECT_FALSE(codec::is_identity_coding("zstd"));
    EXPECT_TRUE(codec::accepts_zstd("zstd"));
    EXPECT_TRUE(codec::accepts_zstd("gzip, zstd;q=0.5"));
    EXPECT_FALSE(codec::accepts_zstd("zstd;q=0"));
    EXPECT_FALSE(codec::accepts_zstd("zstd; q=0.000"));
    EXPECT_FALSE(codec::accepts_zstd("gzip, br"));
    EXPECT_FALSE(codec::accepts_zstd(""));
}

}  // namespace
}  // namespace rovak::test
