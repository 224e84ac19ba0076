/*
 * Feeds raw bytes to `decode_partides` as text; refused input ends the run, and an accepted value
 * must decode to an equal one after being encoded.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view json(reinterpret_cast<const char*>(data), size);
    auto partides = rovak::codec::decode_partides(json);
    if (!partides.ok()) return 0;
    auto again = rovak::codec::decode_partides(rovak::codec::encode_partides(*partides));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *partides);
    return 0;
}
