#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/contingut_codec.h"
#include "protocol/contingut_kernels.h"

namespace {

// Feeds `text` in pieces of `piece` bytes; the bytes, or nothing on an error.
std::optional<rovak::Contingut> decode(std::string_view text, std::size_t piece, std::size_t& consumed) {
    rovak::codec::ContingutDecoder decoder;
    decoder.reserve_for(text.size());
    consumed = 0;
    while (consumed < text.size() && !decoder.done()) {
        const std::string_view chunk = text.substr(consumed, piece);
        auto used = decoder.feed(chunk);
        if (!used.ok()) return std::nullopt;
        FUZZ_CHECK(*used <= chunk.size());
        consumed += *used;
        // Only the end of the array stops it short of a piece.
        if (*used < chunk.size()) {
            FUZZ_CHECK(decoder.done());
            break;
        }
    }
    if (!decoder.finish().ok()) return std::nullopt;
    return decoder.take();
}

}  // namespace

// The first byte chooses the size of the pieces; however the text is cut, the
// decoder must give the same answer as when fed whole.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    // The scalar reader is the reference; every vector kernel must agree with it.
    rovak::codec::set_decode_kernel(rovak::codec::DecodeKernel::Scalar);
    std::size_t whole_used = 0, pieces_used = 0;
    auto whole = decode(text, text.size() + 1, whole_used);
    auto in_pieces = decode(text, piece, pieces_used);
    FUZZ_CHECK(whole.has_value() == in_pieces.has_value());
    for (auto kernel : {rovak::codec::DecodeKernel::Avx2, rovak::codec::DecodeKernel::Avx512}) {
        if (!rovak::codec::decode_kernel_supported(kernel)) continue;
        rovak::codec::set_decode_kernel(kernel);
        std::size_t kernel_used = 0;
        auto by_kernel = decode(text, text.size() + 1, kernel_used);
        FUZZ_CHECK(by_kernel == whole);
        FUZZ_CHECK(!whole || kernel_used == whole_used);
        by_kernel = decode(text, piece, kernel_used);
        FUZZ_CHECK(by_kernel == in_pieces);
    }
    rovak::codec::set_decode_kernel(rovak::codec::best_decode_kernel());
    if (!whole) return 0;
    FUZZ_CHECK(*whole == *in_pieces);
    FUZZ_CHECK(whole_used == pieces_used);
    FUZZ_CHECK(whole->size() <= text.size());

    std::string encoded(rovak::codec::contingut_json_size(*whole), '\0');
    rovak::codec::ContingutEncoder encoder(*whole);
    std::size_t written = 0;
    while (std::size_t n = encoder.write(encoded.data() + written,
                                         std::min<std::size_t>(piece, encoded.size() - written)))
        written += n;
    FUZZ_CHECK(written == encoded.size());
    std::size_t used = 0;
    auto again = decode(encoded, piece, used);
    FUZZ_CHECK(again && *again == *whole);
    return 0;
}
