/*
 * Compresses bodies into checksummed zstd frames, decompresses them under a size cap, and reads
 * zstd's name in HTTP coding headers. Whole-body compression passes a size floor, then samples for
 * larger bodies, then the full frame, and gives nothing when the gain is too small. The encoder
 * and decoder keep their zstd context between calls, so pieces must be fed in order. After the
 * last piece the decoder needs `finish`, since `feed` alone accepts a body that stops in
 * mid-frame. The decoder's first failure sticks and is returned by later calls.
 */
#include "protocol/zstd_codec.h"

#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace rovak::codec {

namespace {

// Below this a frame's own header and checksum eat most of what compression could win.
constexpr std::size_t MIN_COMPRESSIBLE = 128;
// Larger bodies are judged on samples first.
constexpr std::size_t SAMPLE_SIZE = 64 * 1024;
// Compared strictly: a body of exactly 128 KiB is compressed outright. Anything larger holds a
// whole sample around its middle.
constexpr std::size_t SAMPLED_ABOVE = 2 * SAMPLE_SIZE;
// Over 1 MiB the three 64 KiB samples cannot overlap.
constexpr std::size_t MANY_SAMPLES_ABOVE = std::size_t{1} << 20;

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

// One frame at ZSTD_LEVEL with a checksum of the content, so that a body damaged on the way
// is refused rather than stored or written as a save; nothing when compressing fails.
std::optional<std::string> compress_frame(ZSTD_CCtx* cctx, const void* data, std::size_t size) {
    std::string out;
    try {
        // ZSTD_compressBound is the worst case for `size` bytes, so the frame cannot run out of
        // room; the string is cut to the real length afterwards.
        out.resize(ZSTD_compressBound(size));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // ZSTD_compress2 starts a new frame on each call and keeps the context's parameters, which
    // lets one context serve the samples and then the whole body.
    const std::size_t written = ZSTD_compress2(cctx, out.data(), out.size(), data, size);
    if (ZSTD_isError(written)) return std::nullopt;
    out.resize(written);
    return out;
}

// Null when zstd cannot allocate a context; callers must check. The parameters set here hold for
// every frame the context makes.
CCtxPtr make_cctx() {
    CCtxPtr cctx(ZSTD_createCCtx());
    if (!cctx) return cctx;
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, ZSTD_LEVEL);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
    // Comes to 21, a window of at most 2 MiB, within the 8 MiB that ZstdDecoder accepts. Raising
    // it past ZSTD_WINDOW_LOG_MAX would make frames our own decoder refuses.
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, std::min(ZSTD_WINDOW_LOG_MAX, 21));
    return cctx;
}

// Worth sending compressed: at least a thirty-second smaller, so that data that barely
// shrinks is not decoded for nothing at the other end.
bool shrinks_enough(std::size_t compressed, std::size_t original) {
    // For 3200 bytes the limit is 3200 - 100 = 3100: 3099 passes, 3100 does not.
    return compressed < original - original / 32;
}

// Samples of a larger body: one from the middle, and from the start and the end too over
// 1 MiB. Data that does not shrink in them is taken not to shrink at all, so that already
// compressed saves cost a sample's compression rather than a whole one.
bool samples_shrink(ZSTD_CCtx* cctx, const std::uint8_t* data, std::size_t size) {
    // For a body of 200 KiB the middle sample starts at 100 - 32 = 68 KiB and ends at 132 KiB.
    std::vector<std::size_t> starts = {size / 2 - SAMPLE_SIZE / 2};
    if (size > MANY_SAMPLES_ABOVE) starts.insert(starts.end(), {std::size_t{0}, size - SAMPLE_SIZE});
    std::size_t sampled = 0;
    std::size_t compressed = 0;
    for (std::size_t start : starts) {
        std::optional<std::string> frame = compress_frame(cctx, data + start, SAMPLE_SIZE);
        if (!frame) return false;
        sampled += SAMPLE_SIZE;
        compressed += frame->size();
    }
    // The samples are judged on their total, so one that shrinks well can make up for another that
    // does not.
    return shrinks_enough(compressed, sampled);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes over 127 would be where char is signed.
std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

}  // namespace

std::optional<std::string> compress_if_smaller(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < MIN_COMPRESSIBLE) return std::nullopt;
    CCtxPtr cctx = make_cctx();
    if (!cctx) return std::nullopt;
    if (bytes.size() > SAMPLED_ABOVE && !samples_shrink(cctx.get(), bytes.data(), bytes.size()))
        return std::nullopt;
    std::optional<std::string> frame = compress_frame(cctx.get(), bytes.data(), bytes.size());
    // Good samples promise nothing about the rest, so the finished frame is measured again.
    if (!frame || !shrinks_enough(frame->size(), bytes.size())) return std::nullopt;
    return frame;
}

bool samples_shrink(std::uint64_t size,
                    const std::function<std::optional<std::string>(std::uint64_t offset)>& sample) {
    // Also keeps the offsets below from wrapping: `size - SAMPLE` is unsigned.
    if (size < 2 * SAMPLE) return false;
    CCtxPtr cctx = make_cctx();
    if (!cctx) return false;
    std::vector<std::uint64_t> starts = {size / 2 - SAMPLE / 2};
    if (size > MANY_SAMPLES_ABOVE) starts.insert(starts.end(), {std::uint64_t{0}, size - SAMPLE});
    std::size_t sampled = 0;
    std::size_t compressed = 0;
    for (std::uint64_t start : starts) {
        std::optional<std::string> bytes = sample(start);
        // A sample that cannot be read counts as not shrinking, so the answer is false rather than
        // an error.
        if (!bytes || bytes->empty()) return false;
        std::optional<std::string> frame = compress_frame(cctx.get(), bytes->data(), bytes->size());
        if (!frame) return false;
        // Adds the length really read, as a sample may be shorter than SAMPLE; assuming full
        // samples would overstate the gain.
        sampled += bytes->size();
        compressed += frame->size();
    }
    return shrinks_enough(compressed, sampled);
}

// What must outlive a single `feed`: the frame in progress inside `cctx`, and a reusable output
// buffer. `cctx` may be null, which `feed` reports.
struct ZstdEncoder::Context {
    CCtxPtr cctx = make_cctx();
    std::vector<char> out;
};

ZstdEncoder::ZstdEncoder() : m_context(std::make_unique<Context>()) {
    m_context->out.resize(ZSTD_CStreamOutSize());
}

ZstdEncoder::~ZstdEncoder() = default;

Result<void> ZstdEncoder::feed(std::string_view piece, bool last, std::string& out) {
    if (!m_context->cctx) return make_error("no s'ha pogut començar a comprimir amb zstd");
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    // With ZSTD_e_continue zstd may hold input back, so a piece can add nothing to `out`.
    // ZSTD_e_end flushes it and closes the frame, even when the last piece is empty.
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
        ZSTD_outBuffer buffer{m_context->out.data(), m_context->out.size(), 0};
        // The result counts bytes left to flush, and decides the end of the loop only with `last`;
        // otherwise the loop stops once the input is consumed.
        const std::size_t remaining = ZSTD_compressStream2(m_context->cctx.get(), &buffer, &in, mode);
        if (ZSTD_isError(remaining))
            return make_error(std::string("no s'ha pogut comprimir amb zstd: ") +
                              ZSTD_getErrorName(remaining));
        out.append(m_context->out.data(), buffer.pos);
        // Done with the piece once it is all taken in (and, at the end, the frame all written).
        if (last ? remaining == 0 : in.pos == in.size) return {};
    }
}

std::optional<std::string> compress_if_smaller(std::string_view text) {
    return compress_if_smaller(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

struct ZstdDecoder::Context {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<std::uint8_t> out;
    // ZSTD_freeDCtx accepts null, so a context that was never created needs no check.
    ~Context() { ZSTD_freeDCtx(dctx); }
};

// A constructor cannot return a Result: a failure here is recorded, and the first `feed` or
// `finish` returns it.
ZstdDecoder::ZstdDecoder(std::size_t max_size)
    : m_context(std::make_unique<Context>()), m_max_size(max_size) {
    if (m_context->dctx == nullptr) {
        (void)fail(Fallada::Malmesa, "no s'ha pogut preparar el descompressor zstd");
        return;
    }
    // A frame that declares a window over 8 MiB makes ZSTD_decompressStream fail instead of
    // allocating it.
    ZSTD_DCtx_setParameter(m_context->dctx, ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_MAX);
    try {
        m_context->out.resize(ZSTD_DStreamOutSize());
    } catch (const std::exception&) {
        (void)fail(Fallada::Malmesa, "no hi ha prou memòria per descomprimir");
    }
}

ZstdDecoder::~ZstdDecoder() = default;

// Only the first failure is recorded; a later one returns the first one's message, so the original
// cause is kept.
Result<void> ZstdDecoder::fail(Fallada fallada, std::string message) {
    if (m_fallada == Fallada::Cap) {
        m_fallada = fallada;
        m_error = std::move(message);
    }
    return make_error(m_error);
}

Result<void> ZstdDecoder::feed(std::string_view piece, const Taker& take) {
    if (m_fallada != Fallada::Cap) return make_error(m_error);
    // Returns before `m_any_input` is set, so a body made only of empty pieces still fails in
    // `finish`.
    if (piece.empty()) return {};
    m_any_input = true;
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    std::vector<std::uint8_t>& out_buffer = m_context->out;
    while (true) {
        ZSTD_outBuffer out{out_buffer.data(), out_buffer.size(), 0};
        const std::size_t read_before = in.pos;
        const std::size_t ret = ZSTD_decompressStream(m_context->dctx, &out, &in);
        if (ZSTD_isError(ret))
            return fail(Fallada::Malmesa,
                        std::string("el cos comprimit amb zstd no és vàlid: ") + ZSTD_getErrorName(ret));
        if (out.pos > 0) {
            // Subtracting avoids the overflow a sum could have, and cannot wrap because
            // `m_decompressed` never passes `m_max_size`. With a cap of 100 and 90 given out, 10
            // more bytes pass and 11 are refused before `take` sees them.
            if (out.pos > m_max_size - m_decompressed)
                return fail(Fallada::MassaGran,
                            "el cos descomprimit passa de " + std::to_string(m_max_size) + " bytes");
            m_decompressed += out.pos;
            if (!take(std::span<const std::uint8_t>(out_buffer.data(), out.pos)))
                return fail(Fallada::Malmesa, "el cos descomprimit no s'ha pogut desar");
        }
        // A call that moved nothing only hints at the next frame's header: no frame is open.
        if (in.pos > read_before || out.pos > 0) m_frame_open = ret != 0;
        // A full output buffer may leave more to flush from what was already read.
        if (in.pos == in.size && out.pos < out.size) break;
    }
    return {};
}

Result<void> ZstdDecoder::finish() {
    if (m_fallada != Fallada::Cap) return make_error(m_error);
    // `feed` cannot know that no more input is coming, so truncation shows only here.
    if (!m_any_input || m_frame_open)
        return fail(Fallada::Malmesa, "el cos comprimit amb zstd s'acaba abans del final de la trama");
    return {};
}

Result<std::string> decompress(std::string_view compressed, std::size_t max_size,
                               ZstdDecoder::Fallada* fallada) {
    ZstdDecoder decoder(max_size);
    std::string text;
    auto keep = [&text](std::span<const std::uint8_t> piece) {
        try {
            text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        } catch (const std::exception&) {
            // Running out of memory becomes a refused piece, which the decoder turns into a
            // Malmesa failure.
            return false;
        }
        return true;
    };
    Result<void> done = decoder.feed(compressed, keep);
    if (done.ok()) done = decoder.finish();
    // Written on success too, as Cap, and after `finish`, so that a truncated body is reported.
    if (fallada != nullptr) *fallada = decoder.fallada();
    if (!done.ok()) return done.take_error();
    return text;
}

bool is_zstd_coding(std::string_view header) {
    return lower_trimmed(header) == ZSTD_CODING;
}

bool is_identity_coding(std::string_view header) {
    const std::string coding = lower_trimmed(header);
    return coding.empty() || coding == "identity";
}

// Walks the comma-separated items, and the first one named zstd decides. In "gzip, ZSTD;q=0.5" the
// second item gives "zstd" and "q=0.5", which is accepted.
bool accepts_zstd(std::string_view header) {
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        const std::size_t semicolon = item.find(';');
        if (lower_trimmed(item.substr(0, semicolon)) == ZSTD_CODING) {
            if (semicolon == std::string_view::npos) return true;
            std::string params = lower_trimmed(item.substr(semicolon + 1));
            params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
            // "q=0", "q=0.0", "q=0.000": refused; any other weight accepts it.
            if (!params.starts_with("q=0")) return true;
            // Searching from index 2 skips "q=". "q=0.5" finds the 5 and accepts; "q=0.000" finds
            // only zeros and the dot, and refuses.
            return params.find_first_not_of("0.", 2) != std::string::npos;
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace rovak::codec
