#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rovak::codec {

// Bodies compressed with zstd, where both ends speak it: saves are often text or structured
// records full of repeats, and the link between a player's machines and the server is
// usually far slower than the compression.
//
// The content coding's name, as Content-Encoding and Accept-Encoding carry it.
inline constexpr std::string_view ZSTD_CODING = "zstd";

// The fastest level: on saves it shrinks within a few hundredths of what level 3 does (text
// and structured records: 4.83 x against 4.88 x) at less of the processor, which a server
// answering many players and a client on a busy machine both spend.
inline constexpr int ZSTD_LEVEL = 1;

// The largest window a frame may ask its decoder to keep: 8 MiB, so that a decoder's memory
// stays small whatever the frame says. The compression levels used here stay below it.
inline constexpr int ZSTD_WINDOW_LOG_MAX = 23;

// `bytes` as one zstd frame at ZSTD_LEVEL, when that is smaller than them by a margin worth
// the decoding; nothing when it is not (or when compressing fails: the bytes then go as they
// are). A body over 128 KiB is judged first on samples of 64 KiB, so that data that does not
// shrink (already compressed, encrypted) costs little time before it goes as it is.
std::optional<std::string> compress_if_smaller(std::span<const std::uint8_t> bytes);
std::optional<std::string> compress_if_smaller(std::string_view text);

// Whether samples of a body too large to hold, each read by `sample` (SAMPLE bytes from an
// offset; fewer only at its end), shrink enough to be worth sending compressed: judged as
// `compress_if_smaller` judges its samples.
inline constexpr std::size_t SAMPLE = 64 * 1024;
bool samples_shrink(std::uint64_t size,
                    const std::function<std::optional<std::string>(std::uint64_t offset)>& sample);

// Compresses a body piece by piece as it is sent, into one frame at ZSTD_LEVEL with a checksum:
// memory stays a window and a buffer, whatever the body's size.
class ZstdEncoder {
public:
    ZstdEncoder();
    ~ZstdEncoder();
    ZstdEncoder(const ZstdEncoder&) = delete;
    ZstdEncoder& operator=(const ZstdEncoder&) = delete;

    // Appends to `out` what compressing `piece` gives; with `last`, the frame's end as well.
    Result<void> feed(std::string_view piece, bool last, std::string& out);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// Decompresses a zstd body as it arrives, with a hard cap on what it gives out: a small body
// that would decompress to more than `max_size` bytes is refused as soon as it passes it,
// without the rest ever being made. Memory stays a window and a buffer, whatever the input.
class ZstdDecoder {
public:
    enum class Fallada { Cap, Malmesa, MassaGran };

    // Takes each piece of decompressed bytes in order; false stops the decoding (the
    // taker keeps its reason).
    using Taker = std::function<bool(std::span<const std::uint8_t>)>;

    explicit ZstdDecoder(std::size_t max_size);
    ~ZstdDecoder();
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    // Decompresses `piece`, handing what it gives to `take`. Fails (and repeats the failure on
    // every later call) when the input is not zstd, asks for more than ZSTD_WINDOW_LOG_MAX,
    // would decompress past `max_size`, or `take` refused a piece.
    Result<void> feed(std::string_view piece, const Taker& take);
    // Succeeds when the input so far ended exactly at the end of a frame; a body cut short
    // fails here.
    Result<void> finish();

    // Why the decoding failed; Cap while it has not.
    Fallada fallada() const { return m_fallada; }
    std::size_t decompressed() const { return m_decompressed; }

private:
    Result<void> fail(Fallada fallada, std::string message);

    struct Context;
    std::unique_ptr<Context> m_context;
    std::size_t m_max_size;
    std::size_t m_decompressed = 0;
    bool m_frame_open = false;
    bool m_any_input = false;
    Fallada m_fallada = Fallada::Cap;
    std::string m_error;
};

// A whole zstd body decompressed at once, within `max_size`; fails as ZstdDecoder does.
// `fallada`, when given, says why it failed.
Result<std::string> decompress(std::string_view compressed, std::size_t max_size,
                               ZstdDecoder::Fallada* fallada = nullptr);

// True when a Content-Encoding header value names zstd alone; false for an absent or empty
// one. Codings the server and client do not speak are told apart by `is_identity_coding`.
bool is_zstd_coding(std::string_view header);
// True for an absent, empty or "identity" Content-Encoding: the body is as it stands.
bool is_identity_coding(std::string_view header);
// True when an Accept-Encoding header value accepts zstd (named with no q=0).
bool accepts_zstd(std::string_view header);

}  // namespace rovak::codec
