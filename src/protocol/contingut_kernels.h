#pragma once

#include <cstddef>
#include <cstdint>

namespace rovak::codec {

// The ways the byte-list decoder can read runs of compact elements ("97,98,99,").
// The vector kernels are picked at run time from what the processor offers; the
// plain one is always there and gives exactly the same answers.
enum class DecodeKernel { Scalar, Avx2, Avx512 };

bool decode_kernel_supported(DecodeKernel kernel);
// The fastest kernel this processor runs.
DecodeKernel best_decode_kernel();
// The kernel every decoder uses from now on. Tests and benchmarks switch it to
// compare kernels; an unsupported one falls back to the scalar kernel.
void set_decode_kernel(DecodeKernel kernel);
DecodeKernel decode_kernel();
const char* decode_kernel_name(DecodeKernel kernel);

// What a bulk run read: text bytes consumed and elements written.
struct BulkRun {
    std::size_t consumed = 0;
    std::size_t produced = 0;
};

// Reads whole elements, each one to three digits followed by ',', from `text`
// up to `end`, writing their values to `out`, and stops before anything it
// does not take as a plain, valid element (white space, ']', a bad number, a
// number cut by `end`), leaving that to the byte-by-byte reader, which reports
// errors. `text` must be the start of an element with its preceding byte not a
// digit, and the four bytes before `text` must be readable. `out` needs room for
// (end - text) / 2 + 64 values. With the scalar kernel it reads nothing.
BulkRun decode_elements(const unsigned char* text, const unsigned char* end, std::uint8_t* out);

}  // namespace rovak::codec
