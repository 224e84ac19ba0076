#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/lot_codec.h"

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
    return 0;
}
