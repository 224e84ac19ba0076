#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/contingut_kernels.h"
#include "protocol/json_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view json(reinterpret_cast<const char*>(data), size);
    // The scalar reader is the reference; every vector kernel must give its answer,
    // the same error included.
    rovak::codec::set_decode_kernel(rovak::codec::DecodeKernel::Scalar);
    auto partida = rovak::codec::decode_partida_contingut(json);
    for (auto kernel : {rovak::codec::DecodeKernel::Avx2, rovak::codec::DecodeKernel::Avx512}) {
        if (!rovak::codec::decode_kernel_supported(kernel)) continue;
        rovak::codec::set_decode_kernel(kernel);
        auto by_kernel = rovak::codec::decode_partida_contingut(json);
        FUZZ_CHECK(by_kernel.ok() == partida.ok());
        if (partida.ok())
            FUZZ_CHECK(*by_kernel == *partida);
        else
            FUZZ_CHECK(by_kernel.error().message == partida.error().message);
    }
    rovak::codec::set_decode_kernel(rovak::codec::best_decode_kernel());
    if (!partida.ok()) return 0;
    // Every byte of the array takes at least one character of the text.
    FUZZ_CHECK(partida->contingut.size() <= size);
    auto again = rovak::codec::decode_partida_contingut(
        rovak::codec::encode_partida_contingut(partida->nom, partida->contingut));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *partida);
    return 0;
}
