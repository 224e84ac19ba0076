#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/records.h"

namespace rovak::codec {

// A save's content travels as a JSON array of byte values, so it is by far the
// largest part of any message; these are its hand-written encoder and decoder.

// The exact length of the array text for `contingut`, "[]" included.
std::size_t contingut_json_size(std::span<const std::uint8_t> contingut);

// Produces the array text piece by piece, so an upload can be sent without
// holding its whole JSON text in memory. The bytes must outlive the encoder.
class ContingutEncoder {
public:
    explicit ContingutEncoder(std::span<const std::uint8_t> contingut) : m_bytes(contingut) {}

    // Writes up to `capacity` further bytes of the text; 0 once all of it is written.
    std::size_t write(char* buffer, std::size_t capacity);
    bool finished() const { return m_stage == Stage::Done && m_pending_len == m_pending_pos; }

private:
    enum class Stage { Open, Body, Done };
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_next = 0;
    Stage m_stage = Stage::Open;
    char m_pending[8] = {};
    std::size_t m_pending_len = 0;
    std::size_t m_pending_pos = 0;
};

// Strict incremental reader of the array text: feed it the text in pieces of
// any size. Every element must be a JSON integer from 0 to 255 written plainly
// (no sign, fraction, exponent or leading zero); white space between tokens is
// allowed. Reading stops right after the closing ']'.
class ContingutDecoder {
public:
    // `base_offset` is where the array text starts in the whole message, so that
    // error positions refer to the message.
    explicit ContingutDecoder(std::size_t base_offset = 0) : m_offset(base_offset) {}

    // Room for the elements that `text_size` further bytes of text can hold at most.
    void reserve_for(std::size_t text_size);

    // Consumes bytes of `chunk` up to the end of the array; the number consumed,
    // or the error. After an error the decoder must not be fed again.
    Result<std::size_t> feed(std::string_view chunk);

    bool done() const { return m_state == State::Done; }
    // The error for a text that ended before the array did; success once done.
    Result<void> finish() const;
    // Bytes consumed so far, counted from `base_offset`.
    std::size_t offset() const { return m_offset; }
    Contingut take() { return std::move(m_out); }
    // The bytes decoded so far, until they are taken.
    std::span<const std::uint8_t> decoded() const { return m_out; }
    // Lets go of the bytes decoded so far, for a reader that has used them: the next are
    // decoded into the same memory.
    void discard_decoded() { m_out.clear(); }

private:
    enum class State { Open, FirstValue, Value, Number, AfterValue, Done };
    Error fail(std::size_t at, std::string_view what) const;
    // Runs the vector kernel from p[i] on; moves `i` past what it read and returns
    // where it is worth trying again.
    std::size_t bulk(const unsigned char* p, std::size_t& i, std::size_t n);

    Contingut m_out;
    std::size_t m_offset;
    State m_state = State::Open;
    unsigned m_number = 0;
    unsigned m_digits = 0;
    std::size_t m_number_start = 0;
};

// "JSON no vàlid a la posició {offset}: {what}"
Error json_error(std::size_t offset, std::string_view what);

}  // namespace rovak::codec
