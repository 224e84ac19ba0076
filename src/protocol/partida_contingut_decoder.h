#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/contingut_codec.h"
#include "protocol/records.h"

namespace rovak::codec {

// Strict incremental reader of one whole PartidaGuardadaContingutAPI text, fed in
// pieces of any size as a download arrives, so that the answer's text is never
// held in memory: only the decoded bytes are. It accepts and rejects exactly what
// decode_partida_contingut does (repeated, missing or wrongly typed members,
// anything after the object, NUL bytes) and reports the same errors.
class PartidaContingutDecoder {
public:
    // The size of the whole text, when known in advance: the content is then
    // reserved once instead of growing (and being copied) as it arrives.
    void expect_size(std::size_t text_size) { m_expected_size = text_size; }

    // Consumes the whole piece. After an error the decoder must not be fed again.
    Result<void> feed(std::string_view piece);

    // The save's bytes decoded so far, which only grow as the text is fed: a reader can
    // hash them as they come.
    std::span<const std::uint8_t> contingut_decoded() const {
        return m_seen_contingut && m_state != State::Contingut
                   ? std::span<const std::uint8_t>(m_record.contingut)
                   : m_contingut.decoded();
    }

    // Lets go of the bytes of contingut_decoded(), for a reader that has used them, so that a
    // save of any size takes no more memory than one piece of its text: the record from
    // finish() then holds only the bytes decoded since.
    void discard_contingut_decoded() {
        if (m_seen_contingut && m_state != State::Contingut)
            m_record.contingut.clear();
        else
            m_contingut.discard_decoded();
    }

    // The record, once the text has ended; or why the text is not one.
    Result<PartidaGuardadaContingutAPI> finish();

private:
    // Where the reader stands. The Skip* states walk a member that is not read.
    enum class State {
        Start,
        ObjectOpen,
        KeyStart,
        Key,
        Colon,
        Value,
        Nom,
        Contingut,
        AfterMember,
        End,
        SkipValue,
        SkipString,
        SkipLiteral,
        SkipNumber,
        SkipObjectOpen,
        SkipObjectKey,
        SkipObjectKeyString,
        SkipObjectColon,
        SkipAfterObjectValue,
        SkipArrayOpen,
        SkipAfterArrayValue,
        Failed,
    };
    // Inside a string: plain text, after '\', in "\uXXXX", waiting for the low
    // half of a surrogate pair, or inside a multi-byte UTF-8 sequence.
    enum class Str { Plain, Escape, Hex, LowBackslash, LowU, LowHex, Utf8 };
    enum class StrStep { More, Done, Failed };
    enum class Num { Sign, IntFirst, Int, AfterInt, FracFirst, Frac, ExpSign, ExpFirst, Exp };

    // One byte of the text at `pos`; false after an error. `consumed` is cleared
    // when the byte belongs to what comes next and must be read again.
    bool step(unsigned char c, std::size_t pos, bool& consumed);
    StrStep string_byte(unsigned char c, std::size_t pos, std::string* out);
    void start_string();
    bool start_skip_value(unsigned char c, std::size_t pos, bool& consumed);
    bool number_byte(unsigned char c, std::size_t pos, bool& consumed);
    void value_skipped();
    bool fail(std::size_t pos, std::string_view what);
    std::optional<Error> end_of_text_error() const;

    static constexpr int MAX_DEPTH = 128;

    State m_state = State::Start;
    std::size_t m_offset = 0;
    std::size_t m_expected_size = 0;
    std::optional<Error> m_error;

    std::size_t m_object_pos = 0;
    std::size_t m_key_pos = 0;
    std::string m_key;
    bool m_seen_nom = false;
    bool m_seen_contingut = false;
    PartidaGuardadaContingutAPI m_record;
    ContingutDecoder m_contingut;

    // String reading.
    Str m_str = Str::Plain;
    std::size_t m_escape_pos = 0;
    std::size_t m_hex_pos = 0;
    unsigned m_hex_count = 0;
    std::uint32_t m_high = 0;
    std::uint32_t m_code = 0;
    unsigned m_utf8_need = 0;
    unsigned char m_utf8_lo = 0x80;
    unsigned char m_utf8_hi = 0xBF;
    std::size_t m_utf8_pos = 0;

    // Skipping: the open containers of the member being skipped ('{' or '['),
    // the literal or number under way.
    std::array<char, MAX_DEPTH + 1> m_stack{};
    int m_depth = 0;
    std::string_view m_literal;
    std::size_t m_literal_index = 0;
    std::size_t m_token_pos = 0;
    Num m_num = Num::Sign;
};

}  // namespace rovak::codec
