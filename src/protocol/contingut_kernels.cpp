#include "protocol/contingut_kernels.h"

#include <immintrin.h>

#include <atomic>

namespace rovak::codec {

namespace {

// For every 8-bit mask, the positions of its set bits in order: a byte shuffle
// with these indices packs the selected bytes of an 8-byte group together. The
// second table is the same for the upper 8 bytes of a 16-byte register.
struct CompressTable {
    alignas(64) std::uint8_t index[256][8];
};

constexpr CompressTable make_compress_table(std::uint8_t base) {
    CompressTable table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned k = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if ((mask >> bit & 1u) != 0) table.index[mask][k++] = static_cast<std::uint8_t>(base + bit);
        for (; k < 8; ++k) table.index[mask][k] = 0x80;  // a set high bit makes the shuffle write zero
    }
    return table;
}

// Ten times and a hundred times each digit, once per 16-byte lane, for byte shuffles.
struct LaneTables {
    alignas(64) std::uint8_t tens[64];
    alignas(64) std::uint8_t hundreds[64];
};

constexpr LaneTables make_lane_tables() {
    LaneTables tables{};
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned digit = i % 16;
        tables.tens[i] = static_cast<std::uint8_t>(digit < 10 ? digit * 10 : 0);
        tables.hundreds[i] = static_cast<std::uint8_t>(digit < 3 ? digit * 100 : 0);
    }
    return tables;
}

constexpr LaneTables LANE_TABLES = make_lane_tables();

constexpr CompressTable COMPRESS_LOW = make_compress_table(0);
constexpr CompressTable COMPRESS_HIGH = make_compress_table(8);

// How the kernels read a block: every comma ends an element whose digits are
// the bytes just before it, found by reading the same block shifted back by one
// to four bytes. An element is plain and valid when it has one to three digits,
// no leading zero and a value up to 255; everything from the first element that
// is not, or from the first byte that is neither digit nor comma, is left to the
// byte-by-byte reader, which then reports the exact error.

#define ROVAK_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt")))
#define ROVAK_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt,lzcnt")))

// The bytes at `at` less '0', and which of them were digits.
ROVAK_AVX2 inline __m256i digits_at(const unsigned char* at, __m256i& value) {
    value = _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), _mm256_set1_epi8('0'));
    return _mm256_cmpeq_epi8(_mm256_min_epu8(value, _mm256_set1_epi8(9)), value);
}

// Packs the bytes of `half` selected by the 8-bit `mask` to `out`; the number written.
ROVAK_AVX2 inline unsigned put_selected(__m128i half, unsigned mask, const CompressTable& table,
                                        std::uint8_t* out) {
    const __m128i index = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table.index[mask]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(half, index));
    return static_cast<unsigned>(_mm_popcnt_u32(mask));
}

ROVAK_AVX512 inline __mmask64 digits_at(const unsigned char* at, __m512i& value) {
    value = _mm512_sub_epi8(_mm512_loadu_si512(at), _mm512_set1_epi8('0'));
    return _mm512_cmple_epu8_mask(value, _mm512_set1_epi8(9));
}

ROVAK_AVX2 BulkRun run_avx2(const unsigned char* text, const unsigned char* end, std::uint8_t* out) {
    const __m256i comma = _mm256_set1_epi8(',');
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i two = _mm256_set1_epi8(2);
    const __m256i three = _mm256_set1_epi8(3);
    const __m256i fifty_six = _mm256_set1_epi8(56);
    const __m256i tens = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(LANE_TABLES.tens));
    const __m256i hundreds = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(LANE_TABLES.hundreds));

    const unsigned char* b = text;
    std::uint8_t* o = out;
    while (end - b >= 32) {
        __m256i d0;
        const __m256i is0 = digits_at(b, d0);
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        const __m256i isc = _mm256_cmpeq_epi8(x, comma);
        const auto good = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(is0, isc)));
        auto commas = static_cast<std::uint32_t>(_mm256_movemask_epi8(isc));
        bool stop = false;
        if (good != 0xFFFFFFFFu) {
            commas = _bzhi_u32(commas, _tzcnt_u32(~good));
            stop = true;
        }
        if (commas == 0) break;

        __m256i d1, d2, d3, d4;
        const __m256i is1 = digits_at(b - 1, d1);
        const __m256i is2 = digits_at(b - 2, d2);
        const __m256i is3 = digits_at(b - 3, d3);
        const __m256i is4 = digits_at(b - 4, d4);
        const __m256i len2 = _mm256_and_si256(is1, is2);
        const __m256i len3 = _mm256_and_si256(len2, is3);
        const __m256i len4 = _mm256_and_si256(len3, is4);
        const __m256i tens_digit = _mm256_and_si256(d2, len2);
        const __m256i hundreds_digit = _mm256_and_si256(d3, len3);

        const __m256i below_hundred = _mm256_add_epi8(d1, _mm256_shuffle_epi8(tens, tens_digit));
        const __m256i value = _mm256_add_epi8(below_hundred, _mm256_shuffle_epi8(hundreds, hundreds_digit));

        __m256i bad = _mm256_xor_si256(is1, ones);  // a comma with no digit before it
        bad = _mm256_or_si256(bad, len4);           // four digits or more
        bad = _mm256_or_si256(bad,
                              _mm256_andnot_si256(len3, _mm256_and_si256(len2, _mm256_cmpeq_epi8(d2, zero))));
        bad = _mm256_or_si256(bad, _mm256_and_si256(len3, _mm256_cmpeq_epi8(d3, zero)));
        bad = _mm256_or_si256(bad, _mm256_and_si256(len3, _mm256_cmpeq_epi8(_mm256_max_epu8(d3, three), d3)));
        const __m256i over_255 =
            _mm256_and_si256(_mm256_cmpeq_epi8(hundreds_digit, two),
                             _mm256_cmpeq_epi8(_mm256_max_epu8(below_hundred, fifty_six), below_hundred));
        bad = _mm256_or_si256(bad, _mm256_and_si256(len3, over_255));
        const std::uint32_t bad_commas = static_cast<std::uint32_t>(_mm256_movemask_epi8(bad)) & commas;
        if (bad_commas != 0) {
            commas = _bzhi_u32(commas, _tzcnt_u32(bad_commas));
            stop = true;
            if (commas == 0) break;
        }

        const __m128i low = _mm256_castsi256_si128(value);
        const __m128i high = _mm256_extracti128_si256(value, 1);
        o += put_selected(low, commas & 0xFFu, COMPRESS_LOW, o);
        o += put_selected(low, commas >> 8 & 0xFFu, COMPRESS_HIGH, o);
        o += put_selected(high, commas >> 16 & 0xFFu, COMPRESS_LOW, o);
        o += put_selected(high, commas >> 24, COMPRESS_HIGH, o);
        b += 32 - _lzcnt_u32(commas);  // just past the last comma taken
        if (stop) break;
    }
    return {static_cast<std::size_t>(b - text), static_cast<std::size_t>(o - out)};
}

ROVAK_AVX512 BulkRun run_avx512(const unsigned char* text, const unsigned char* end, std::uint8_t* out) {
    const __m512i comma = _mm512_set1_epi8(',');
    const __m512i zero = _mm512_setzero_si512();
    const __m512i two = _mm512_set1_epi8(2);
    const __m512i fifty_five = _mm512_set1_epi8(55);
    const __m512i tens = _mm512_loadu_si512(LANE_TABLES.tens);
    const __m512i hundreds = _mm512_loadu_si512(LANE_TABLES.hundreds);

    const unsigned char* b = text;
    std::uint8_t* o = out;
    while (end - b >= 64) {
        __m512i d0;
        const __mmask64 is0 = digits_at(b, d0);
        const __mmask64 isc = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(b), comma);
        const __mmask64 good = is0 | isc;
        __mmask64 commas = isc;
        bool stop = false;
        if (good != ~__mmask64{0}) {
            commas = _bzhi_u64(commas, _tzcnt_u64(~good));
            stop = true;
        }
        if (commas == 0) break;

        __m512i d1, d2, d3, d4;
        const __mmask64 is1 = digits_at(b - 1, d1);
        const __mmask64 is2 = digits_at(b - 2, d2);
        const __mmask64 is3 = digits_at(b - 3, d3);
        const __mmask64 is4 = digits_at(b - 4, d4);
        const __mmask64 len2 = is1 & is2;
        const __mmask64 len3 = len2 & is3;
        const __mmask64 len4 = len3 & is4;
        const __m512i tens_digit = _mm512_maskz_mov_epi8(len2, d2);
        const __m512i hundreds_digit = _mm512_maskz_mov_epi8(len3, d3);
        const __m512i below_hundred = _mm512_add_epi8(d1, _mm512_shuffle_epi8(tens, tens_digit));
        const __m512i value = _mm512_add_epi8(below_hundred, _mm512_shuffle_epi8(hundreds, hundreds_digit));

        __mmask64 bad = ~is1 | len4;
        bad |= len2 & ~len3 & _mm512_cmpeq_epi8_mask(d2, zero);
        bad |= len3 & _mm512_cmpeq_epi8_mask(d3, zero);
        bad |= len3 & _mm512_cmpgt_epu8_mask(d3, two);
        bad |= len3 & _mm512_cmpeq_epi8_mask(d3, two) & _mm512_cmpgt_epu8_mask(below_hundred, fifty_five);
        const __mmask64 bad_commas = bad & commas;
        if (bad_commas != 0) {
            commas = _bzhi_u64(commas, _tzcnt_u64(bad_commas));
            stop = true;
            if (commas == 0) break;
        }

        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(commas, value));
        o += _mm_popcnt_u64(commas);
        b += 64 - _lzcnt_u64(commas);  // just past the last comma taken
        if (stop) break;
    }
    return {static_cast<std::size_t>(b - text), static_cast<std::size_t>(o - out)};
}

bool processor_has(DecodeKernel kernel) {
    switch (kernel) {
        case DecodeKernel::Scalar:
            return true;
        case DecodeKernel::Avx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                   __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
        case DecodeKernel::Avx512:
            return processor_has(DecodeKernel::Avx2) && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
    }
    return false;
}

std::atomic<DecodeKernel>& current_kernel() {
    static std::atomic<DecodeKernel> kernel{best_decode_kernel()};
    return kernel;
}

}  // namespace

bool decode_kernel_supported(DecodeKernel kernel) {
    return processor_has(kernel);
}

DecodeKernel best_decode_kernel() {
    if (processor_has(DecodeKernel::Avx512)) return DecodeKernel::Avx512;
    if (processor_has(DecodeKernel::Avx2)) return DecodeKernel::Avx2;
    return DecodeKernel::Scalar;
}

void set_decode_kernel(DecodeKernel kernel) {
    current_kernel().store(processor_has(kernel) ? kernel : DecodeKernel::Scalar, std::memory_order_relaxed);
}

DecodeKernel decode_kernel() {
    return current_kernel().load(std::memory_order_relaxed);
}

const char* decode_kernel_name(DecodeKernel kernel) {
    switch (kernel) {
        case DecodeKernel::Scalar:
            return "scalar";
        case DecodeKernel::Avx2:
            return "avx2";
        case DecodeKernel::Avx512:
            return "avx512";
    }
    return "?";
}

BulkRun decode_elements(const unsigned char* text, const unsigned char* end, std::uint8_t* out) {
    switch (decode_kernel()) {
        case DecodeKernel::Avx512:
            return run_avx512(text, end, out);
        case DecodeKernel::Avx2:
            return run_avx2(text, end, out);
        case DecodeKernel::Scalar:
            break;
    }
    return {};
}

#undef ROVAK_AVX2
#undef ROVAK_AVX512

}  // namespace rovak::codec
