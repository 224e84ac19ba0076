/*
 * Gives the input bytes to `decode_videojocs` and stops if they are refused; otherwise encoding
 * the value and decoding that text must yield an equal value.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view json(reinterpret_cast<const char*>(data), size);
    auto videojocs = rovak::codec::decode_videojocs(json);
    if (!videojocs.ok()) return 0;
    auto again = rovak::codec::decode_videojocs(rovak::codec::encode_videojocs(*videojocs));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *videojocs);
    return 0;
}
