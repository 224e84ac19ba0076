#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view json(reinterpret_cast<const char*>(data), size);
    auto partida = rovak::codec::decode_partida_contingut(json);
    if (!partida.ok()) return 0;
    // Every byte of the array takes at least one character of the text.
    FUZZ_CHECK(partida->contingut.size() <= size);
    auto again = rovak::codec::decode_partida_contingut(
        rovak::codec::encode_partida_contingut(partida->nom, partida->contingut));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *partida);
    return 0;
}
