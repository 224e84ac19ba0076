#include "protocol/contingut_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "protocol/contingut_kernels.h"

namespace rovak::codec {

namespace {

// Each byte value's text followed by ',', padded to 4 bytes so that the hot loop
// can always store a whole entry and then advance by the real length.
struct ByteTexts {
    alignas(64) char text[256][4];
    std::uint8_t len[256];
};

constexpr ByteTexts make_byte_texts() {
    ByteTexts t{};
    for (int b = 0; b < 256; ++b) {
        char digits[3] = {};
        int n = 0;
        if (b >= 100) digits[n++] = static_cast<char>('0' + b / 100);
        if (b >= 10) digits[n++] = static_cast<char>('0' + b / 10 % 10);
        digits[n++] = static_cast<char>('0' + b % 10);
        for (int i = 0; i < 4; ++i) t.text[b][i] = i < n ? digits[i] : (i == n ? ',' : ' ');
        t.len[b] = static_cast<std::uint8_t>(n + 1);
    }
    return t;
}

constexpr ByteTexts BYTE_TEXTS = make_byte_texts();

// Writes the entries of `bytes`, each with its trailing ',', at `out`; `out` must
// have 3 bytes of slack past the written text. Returns the end of the text.
char* write_entries(std::span<const std::uint8_t> bytes, char* out) {
    for (std::uint8_t b : bytes) {
        std::memcpy(out, BYTE_TEXTS.text[b], 4);
        out += BYTE_TEXTS.len[b];
    }
    return out;
}

inline bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_digit(unsigned char c) {
    return static_cast<unsigned>(c - '0') < 10;
}

// Below this many bytes of a piece the vector kernels are not worth starting.
constexpr std::size_t BULK_MIN = 128;
constexpr std::size_t BULK_SLICE = 64 * 1024;
// After the kernel stopped short, how far the byte-by-byte reader goes before it is tried again.
constexpr std::size_t BULK_RETRY = 256;

constexpr std::string_view NOT_A_BYTE = "s'esperava un enter entre 0 i 255";

}  // namespace

Error json_error(std::size_t offset, std::string_view what) {
    std::string message = "JSON no vàlid a la posició ";
    message += std::to_string(offset);
    message += ": ";
    message += what;
    return Error{std::move(message)};
}

std::size_t contingut_json_size(std::span<const std::uint8_t> contingut) {
    if (contingut.empty()) return 2;
    // '[' plus, per element, one digit, one more from 10 and one more from 100, and
    // the ',' after it (the last becomes ']'). Comparisons rather than a table
    // lookup, so the compiler can count many bytes per instruction: an upload's
    // length is known before its first byte is sent.
    std::size_t size = 1 + 2 * contingut.size();
    constexpr std::size_t BLOCK = 1 << 16;  // keeps the narrow per-block sums from overflowing
    for (std::size_t start = 0; start < contingut.size(); start += BLOCK) {
        const std::uint8_t* p = contingut.data() + start;
        const std::size_t n = std::min(BLOCK, contingut.size() - start);
        std::uint32_t extra = 0;
        for (std::size_t i = 0; i < n; ++i) extra += static_cast<std::uint32_t>(p[i] >= 10) + (p[i] >= 100);
        size += extra;
    }
    return size;
}

// --- ContingutEncoder -------------------------------------------------------

std::size_t ContingutEncoder::write(char* buffer, std::size_t capacity) {
    std::size_t written = 0;
    for (;;) {
        while (m_pending_pos < m_pending_len && written < capacity)
            buffer[written++] = m_pending[m_pending_pos++];
        if (m_pending_pos < m_pending_len || written == capacity) return written;
        m_pending_pos = m_pending_len = 0;

        switch (m_stage) {
            case Stage::Open:
                m_pending[m_pending_len++] = '[';
                m_stage = Stage::Body;
                if (m_bytes.empty()) {
                    m_pending[m_pending_len++] = ']';
                    m_stage = Stage::Done;
                }
                break;
            case Stage::Body: {
                // Every element but the last directly into the buffer while it has room for a
                // whole padded entry; the last one goes through `m_pending` with the ']'.
                const std::size_t last = m_bytes.size() - 1;
                if (m_next < last && capacity - written >= 4) {
                    std::size_t room = (capacity - written) / 4;  // padded entries that surely fit
                    std::size_t count = std::min(room, last - m_next);
                    char* end = write_entries(m_bytes.subspan(m_next, count), buffer + written);
                    written = static_cast<std::size_t>(end - buffer);
                    m_next += count;
                    continue;
                }
                std::uint8_t b = m_bytes[m_next];
                std::memcpy(m_pending, BYTE_TEXTS.text[b], 4);
                m_pending_len = BYTE_TEXTS.len[b];
                if (m_next == last) {
                    m_pending[m_pending_len - 1] = ']';
                    m_stage = Stage::Done;
                }
                ++m_next;
                break;
            }
            case Stage::Done:
                return written;
        }
    }
}

// --- ContingutDecoder -------------------------------------------------------

Error ContingutDecoder::fail(std::size_t at, std::string_view what) const {
    return json_error(at, what);
}

void ContingutDecoder::reserve_for(std::size_t text_size) {
    // Every element takes at least two bytes of text ("0,"), so this never
    // reserves more than the text can fill, plus the room the vector kernels
    // write past their last element.
    m_out.reserve(m_out.size() + text_size / 2 + 65);
}

Result<void> ContingutDecoder::finish() const {
    if (m_state == State::Done) return {};
    return json_error(m_offset, "final inesperat del text");
}

std::size_t ContingutDecoder::bulk(const unsigned char* p, std::size_t& i, std::size_t n) {
    // The output grows a slice at a time, so that no more of it is written than the
    // elements fill.
    while (n - i >= BULK_MIN) {
        const std::size_t slice = std::min(n - i, BULK_SLICE);
        const std::size_t before = m_out.size();
        m_out.resize(before + slice / 2 + 64);
        const BulkRun run = decode_elements(p + i, p + i + slice, m_out.data() + before);
        m_out.resize(before + run.produced);
        i += run.consumed;
        // Stopped by something other than the end of the slice: white space or an error.
        if (slice - run.consumed > 64) return i + BULK_RETRY;
    }
    return i;
}

Result<std::size_t> ContingutDecoder::feed(std::string_view chunk) {
    const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
    const std::size_t n = chunk.size();
    std::size_t i = 0;
    // Position in the whole message of p[k] is `base + k`.
    const std::size_t base = m_offset;
    auto done_at = [&](std::size_t k) {
        m_offset = base + k;
        return Result<std::size_t>(k);
    };

    // Where the vector kernel may next be tried; never with no kernel to run.
    std::size_t bulk_from = decode_kernel() == DecodeKernel::Scalar ? SIZE_MAX : 4;

    while (i < n) {
        const unsigned char c = p[i];
        switch (m_state) {
            case State::Open:
                if (is_ws(c)) {
                    ++i;
                    continue;
                }
                if (c != '[') return fail(base + i, "s'esperava '['");
                ++i;
                m_state = State::FirstValue;
                continue;

            case State::FirstValue:
            case State::Value:
                if (is_ws(c)) {
                    ++i;
                    continue;
                }
                if (c == ']' && m_state == State::FirstValue) {
                    m_state = State::Done;
                    return done_at(i + 1);
                }
                if (!is_digit(c)) return fail(base + i, NOT_A_BYTE);
                m_state = State::Value;
                // Compact text with room ahead: read whole numbers without going through
                // the state machine. Each turn reads one number and the byte after it.
                while (n - i >= 4) {
                    // A long run of compact elements goes to the vector kernel. It needs the
                    // four bytes before the element in this piece: the one just before is the
                    // '[', ',' or white space that led here, so no element reaches back into
                    // them. Where it stops short, the elements ahead are read here for a while.
                    if (i >= bulk_from && n - i >= BULK_MIN) {
                        bulk_from = bulk(p, i, n);
                        if (n - i < 4) break;
                    }
                    const unsigned char* q = p + i;
                    unsigned v = static_cast<unsigned>(q[0] - '0');
                    if (v > 9) break;  // not a number: the state machine reports it
                    std::size_t len = 1;
                    if (v != 0) {
                        unsigned d = static_cast<unsigned>(q[1] - '0');
                        if (d < 10) {
                            v = v * 10 + d;
                            ++len;
                            d = static_cast<unsigned>(q[2] - '0');
                            if (d < 10) {
                                v = v * 10 + d;
                                ++len;
                            }
                        }
                    }
                    const unsigned char after = q[len];
                    if (v > 255 || is_digit(after) || after == '.' || after == 'e' || after == 'E')
                        return fail(base + i, NOT_A_BYTE);
                    m_out.push_back(static_cast<std::uint8_t>(v));
                    i += len;
                    if (after == ',') {
                        ++i;
                        continue;
                    }
                    m_state = State::AfterValue;
                    break;
                }
                if (m_state == State::AfterValue || i >= n) continue;
                // Near the end of the chunk: start the number byte by byte.
                if (!is_digit(p[i])) {
                    if (is_ws(p[i])) continue;  // handled by the Value state on the next turn
                    return fail(base + i, NOT_A_BYTE);
                }
                m_number = static_cast<unsigned>(p[i] - '0');
                m_digits = 1;
                m_number_start = base + i;
                m_state = State::Number;
                ++i;
                continue;

            case State::Number:
                if (is_digit(c)) {
                    // A leading zero, or a fourth digit, can never make a byte value.
                    if (m_number == 0 || m_digits == 3) return fail(m_number_start, NOT_A_BYTE);
                    m_number = m_number * 10 + static_cast<unsigned>(c - '0');
                    ++m_digits;
                    if (m_number > 255) return fail(m_number_start, NOT_A_BYTE);
                    ++i;
                    continue;
                }
                if (c == '.' || c == 'e' || c == 'E') return fail(m_number_start, NOT_A_BYTE);
                m_out.push_back(static_cast<std::uint8_t>(m_number));
                m_state = State::AfterValue;
                continue;

            case State::AfterValue:
                if (is_ws(c)) {
                    ++i;
                    continue;
                }
                if (c == ',') {
                    m_state = State::Value;
                    ++i;
                    continue;
                }
                if (c == ']') {
                    m_state = State::Done;
                    return done_at(i + 1);
                }
                return fail(base + i, "s'esperava ',' o ']'");

            case State::Done:
                return done_at(i);
        }
    }
    return done_at(n);
}

}  // namespace rovak::codec
