#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/lot_codec.h"
#include "protocol/zstd_codec.h"

// The server reads a batch of uploads line by line: a line that reads comes back the same
// after writing it again, and no input crashes the reader or the other readers of batches.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const auto& linia : rovak::codec::decode_lot(body)) {
        if (!linia.ok()) continue;
        std::string again;
        rovak::codec::encode_linia_lot(linia->condicio, linia->hash, linia->partida.nom,
                                       linia->partida.contingut, again);
        auto reread = rovak::codec::decode_lot(again);
        FUZZ_CHECK(reread.size() == 1 && reread[0].ok());
        FUZZ_CHECK(reread[0]->condicio == linia->condicio && reread[0]->hash == linia->hash);
        FUZZ_CHECK(reread[0]->partida == linia->partida);
    }
    (void)rovak::codec::decode_continguts(body);
    (void)rovak::codec::decode_noms(body);
    (void)rovak::codec::decode_resultats_lot(body);

    // A batch may arrive compressed: the decompressor gives the same bytes whole or in two
    // pieces, or fails the same way, never passes its cap, and what it gives reads as a batch.
    constexpr std::size_t cap = std::size_t{1} << 20;
    auto whole = rovak::codec::decompress(body, cap);
    rovak::codec::ZstdDecoder split(cap);
    std::string pieces;
    auto keep = [&pieces](std::span<const std::uint8_t> piece) {
        pieces.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    auto fed = split.feed(body.substr(0, size / 2), keep);
    if (fed.ok()) fed = split.feed(body.substr(size / 2), keep);
    if (fed.ok()) fed = split.finish();
    FUZZ_CHECK(fed.ok() == whole.ok());
    FUZZ_CHECK(pieces.size() <= cap);
    if (whole.ok()) {
        FUZZ_CHECK(*whole == pieces);
        (void)rovak::codec::decode_lot(*whole);
    }
    return 0;
}
