/*
 * Reads one JSON object through a state machine that keeps its place between calls, so the text
 * can be cut at any byte. feed() gives each byte to step(), which acts on m_state and hands
 * strings to string_byte() and numbers to number_byte(); the content's array goes in bulk to
 * m_contingut instead. Members other than "nom" and "contingut" are checked and skipped, with
 * m_stack holding their open containers. The first error stays in m_error and ends the reading.
 * finish() comes after the last piece and gives the record or the error.
 */
#include "protocol/partida_contingut_decoder.h"

#include <exception>

#include "base/utf8.h"

namespace rovak::codec {

namespace {

inline bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_digit(unsigned char c) {
    // A byte below '0' gives a negative difference, which turns into a huge unsigned number, so
    // one comparison checks both ends: '/' gives -1 and fails.
    return static_cast<unsigned>(c - '0') < 10;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shared by string_byte() and end_of_text_error(), so that a string cut by the end of the text
// gets the same words as one broken by a wrong byte.
constexpr std::string_view BAD_UTF8 = "UTF-8 no vàlid dins d'una cadena";
constexpr std::string_view LONE_SURROGATE = "suplent Unicode solitari";
constexpr std::string_view TOO_DEEP = "massa nivells d'imbricació";

}  // namespace

// Keeps the first error if there is one already. It returns false so that a state can fail and
// leave step() in one statement. State::Failed goes together with a filled m_error, which feed()
// and finish() read without checking.
bool PartidaContingutDecoder::fail(std::size_t pos, std::string_view what) {
    if (!m_error) m_error = json_error(pos, what);
    m_state = State::Failed;
    return false;
}

Result<void> PartidaContingutDecoder::feed(std::string_view piece) {
    if (m_state == State::Failed) return *m_error;
    try {
        const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
        std::size_t i = 0;
        while (i < piece.size()) {
            if (m_state == State::Contingut) {
                // The array is nearly all of the text: it goes to its own decoder in bulk.
                Result<std::size_t> used = m_contingut.feed(piece.substr(i));
                if (!used.ok()) {
                    m_error = used.take_error();
                    m_state = State::Failed;
                    return *m_error;
                }
                // The array may close before the piece does. Only the bytes its decoder used are
                // passed over, and the rest of the piece goes on through step() from AfterMember.
                i += *used;
                if (m_contingut.done()) {
                    m_record.contingut = m_contingut.take();
                    m_state = State::AfterMember;
                }
                continue;
            }
            bool consumed = true;
            // Positions count from the start of the whole text: m_offset is the length of the
            // pieces before this one. A byte that was not consumed is given again to the state
            // just entered.
            if (!step(p[i], m_offset + i, consumed)) return *m_error;
            if (consumed) ++i;
        }
        m_offset += piece.size();
    } catch (const std::exception&) {
        m_state = State::Failed;
        m_error = make_error("no hi ha prou memòria per descodificar la partida");
        return *m_error;
    }
    return {};
}

// Moves the record out, so it can be taken only once. A text that stops before State::End ends in
// an error by one of the ways below.
Result<PartidaGuardadaContingutAPI> PartidaContingutDecoder::finish() {
    if (m_state == State::Failed) return *m_error;
    if (m_state == State::End) return std::move(m_record);
    if (m_state == State::Contingut) {
        Result<void> finished = m_contingut.finish();
        if (!finished.ok()) return finished.take_error();
    }
    // Strings go first: the NUL used below would be reported inside one as a control character
    // instead of as a string without its end.
    if (std::optional<Error> error = end_of_text_error()) return *error;
    // Everywhere else the end reads like a NUL would, which no state accepts: the
    // error is the one the next expected token gives.
    for (;;) {
        // Several steps may be needed. After {"x":12 the NUL first moves the number from Int to
        // AfterInt, then ends it and moves to AfterMember, and there it fails for want of ',' or
        // '}'.
        bool consumed = true;
        if (!step('\0', m_offset, consumed)) return *m_error;
        if (consumed) break;
    }
    return json_error(m_offset, "final inesperat del text");
}

// Gives the error for a text that ends inside a string, placed where the unfinished part began:
// the lead byte of a UTF-8 sequence, the first hex digit of an escape, or the backslash of the
// high surrogate. Outside strings it gives nothing and finish() goes on.
std::optional<Error> PartidaContingutDecoder::end_of_text_error() const {
    switch (m_state) {
        case State::Key:
        case State::Nom:
        case State::SkipString:
        case State::SkipObjectKeyString:
            break;
        default:
            return std::nullopt;
    }
    switch (m_str) {
        case Str::Plain:
        case Str::Escape:
            return json_error(m_offset, "cadena sense acabar");
        case Str::Utf8:
            return json_error(m_utf8_pos, BAD_UTF8);
        case Str::Hex:
        case Str::LowHex:
            return json_error(m_hex_pos, "seqüència \\u incompleta");
        case Str::LowBackslash:
        case Str::LowU:
            return json_error(m_escape_pos, LONE_SURROGATE);
    }
    return std::nullopt;
}

void PartidaContingutDecoder::start_string() {
    // The other string fields need no reset here, because each is set on entering the state that
    // reads it.
    m_str = Str::Plain;
}

// Takes one byte of a string after its opening quote. Done means the closing quote was read, and
// Failed that the error is already recorded. With a null `out` the string is checked just as
// strictly but its text is dropped, which is how skipped strings are read.
PartidaContingutDecoder::StrStep PartidaContingutDecoder::string_byte(unsigned char c, std::size_t pos,
                                                                      std::string* out) {
    auto failed = [&](std::size_t at, std::string_view what) {
        fail(at, what);
        return StrStep::Failed;
    };
    switch (m_str) {
        case Str::Plain:
            if (c == '"') return StrStep::Done;
            if (c == '\\') {
                m_escape_pos = pos;
                m_str = Str::Escape;
                return StrStep::More;
            }
            if (c < 0x20) return failed(pos, "caràcter de control dins d'una cadena");
            if (c >= 0x80) {
                // The lead byte fixes how many bytes follow and the range of the first of them. E0
                // and F0 raise the lower bound to refuse overlong forms, ED lowers the upper one
                // to refuse surrogates, and F4 stops at U+10FFFF. For example ED A0 80, which
                // would be U+D800, fails at A0 because the limit is 9F.
                m_utf8_lo = 0x80;
                m_utf8_hi = 0xBF;
                if (c >= 0xC2 && c <= 0xDF) {
                    m_utf8_need = 1;
                } else if (c >= 0xE0 && c <= 0xEF) {
                    m_utf8_need = 2;
                    if (c == 0xE0) m_utf8_lo = 0xA0;
                    if (c == 0xED) m_utf8_hi = 0x9F;
                } else if (c >= 0xF0 && c <= 0xF4) {
                    m_utf8_need = 3;
                    if (c == 0xF0) m_utf8_lo = 0x90;
                    if (c == 0xF4) m_utf8_hi = 0x8F;
                } else {
                    return failed(pos, BAD_UTF8);
                }
                m_utf8_pos = pos;
                m_str = Str::Utf8;
            }
            if (out != nullptr) *out += static_cast<char>(c);
            return StrStep::More;

        case Str::Utf8:
            if (c < m_utf8_lo || c > m_utf8_hi) return failed(m_utf8_pos, BAD_UTF8);
            if (out != nullptr) *out += static_cast<char>(c);
            // Only the first byte after the lead has a narrowed range; the later ones take the
            // full 80 to BF.
            m_utf8_lo = 0x80;
            m_utf8_hi = 0xBF;
            if (--m_utf8_need == 0) m_str = Str::Plain;
            return StrStep::More;

        case Str::Escape: {
            char decoded = 0;
            switch (c) {
                case '"':
                    decoded = '"';
                    break;
                case '\\':
                    decoded = '\\';
                    break;
                case '/':
                    decoded = '/';
                    break;
                case 'b':
                    decoded = '\b';
                    break;
                case 'f':
                    decoded = '\f';
                    break;
                case 'n':
                    decoded = '\n';
                    break;
                case 'r':
                    decoded = '\r';
                    break;
                case 't':
                    decoded = '\t';
                    break;
                case 'u':
                    m_str = Str::Hex;
                    m_hex_count = 0;
                    m_code = 0;
                    m_hex_pos = pos + 1;
                    return StrStep::More;
                default:
                    return failed(m_escape_pos, "seqüència d'escapament no vàlida");
            }
            if (out != nullptr) *out += decoded;
            m_str = Str::Plain;
            return StrStep::More;
        }

        case Str::Hex:
        case Str::LowHex: {
            int digit = hex_value(c);
            if (digit < 0) return failed(pos, "dígit hexadecimal no vàlid");
            m_code = m_code * 16 + static_cast<std::uint32_t>(digit);
            if (++m_hex_count < 4) return StrStep::More;
            std::uint32_t cp = m_code;
            if (m_str == Str::Hex) {
                if (cp >= 0xDC00 && cp <= 0xDFFF) return failed(m_escape_pos, LONE_SURROGATE);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high half writes nothing yet: it waits here until its low half has been
                    // read in full.
                    m_high = cp;
                    m_str = Str::LowBackslash;
                    return StrStep::More;
                }
            } else {
                if (cp < 0xDC00 || cp > 0xDFFF) return failed(m_escape_pos, LONE_SURROGATE);
                cp = 0x10000 + ((m_high - 0xD800) << 10) + (cp - 0xDC00);
            }
            if (out != nullptr) append_utf8(cp, *out);
            m_str = Str::Plain;
            return StrStep::More;
        }

        case Str::LowBackslash:
            // m_escape_pos is left alone for the second escape, so an error in the pair points at
            // the backslash of the first.
            if (c != '\\') return failed(m_escape_pos, LONE_SURROGATE);
            m_str = Str::LowU;
            return StrStep::More;

        case Str::LowU:
            if (c != 'u') return failed(m_escape_pos, LONE_SURROGATE);
            m_str = Str::LowHex;
            m_hex_count = 0;
            m_code = 0;
            m_hex_pos = pos + 1;
            return StrStep::More;
    }
    return failed(pos, "error desconegut");
}

// Chooses the state that follows a finished value from the container around it. Whoever closes a
// container must lower m_depth first, or the closed one would be taken for the parent. In
// "x":[{"a":1}] the 1 ends at depth 2 inside '{', the '}' leaves depth 1 inside '[', and the ']'
// leaves depth 0, back among the record's own members.
void PartidaContingutDecoder::value_skipped() {
    if (m_depth == 0)
        m_state = State::AfterMember;
    else
        m_state = m_stack[static_cast<std::size_t>(m_depth - 1)] == '{' ? State::SkipAfterObjectValue
                                                                        : State::SkipAfterArrayValue;
}

bool PartidaContingutDecoder::start_skip_value(unsigned char c, std::size_t pos, bool& consumed) {
    switch (c) {
        case '"':
            start_string();
            m_state = State::SkipString;
            return true;
        case '{':
        case '[':
            // The index stays in bounds because the states that lead to a nested value check
            // MAX_DEPTH first: m_depth is at most 127 here and 128 after. A container at depth 128
            // can therefore be opened, but only an empty one can be closed again.
            m_stack[static_cast<std::size_t>(m_depth++)] = static_cast<char>(c);
            m_state = c == '{' ? State::SkipObjectOpen : State::SkipArrayOpen;
            return true;
        case 't':
        case 'f':
        case 'n':
            m_literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
            // The first letter has just been matched by the switch, so the comparison goes on from
            // the second.
            m_literal_index = 1;
            m_token_pos = pos;
            m_state = State::SkipLiteral;
            return true;
        default:
            // Any other byte is tried as a number. One that cannot start a number is refused by
            // IntFirst as an invalid value, at this position.
            m_token_pos = pos;
            m_num = Num::Sign;
            m_state = State::SkipNumber;
            consumed = false;
            return true;
    }
}

// Checks a number's form without computing it. A number has no closing mark, so it ends at the
// first byte that cannot belong to it, and that byte is left for the next state. In "-1.5e3," the
// '.' is read twice, by Int and then AfterInt, the '3' by ExpSign and then ExpFirst, and the ','
// ends the number.
bool PartidaContingutDecoder::number_byte(unsigned char c, std::size_t pos, bool& consumed) {
    auto ended = [&] {
        consumed = false;
        value_skipped();
        return true;
    };
    switch (m_num) {
        case Num::Sign:
            m_num = Num::IntFirst;
            if (c != '-') consumed = false;
            return true;
        case Num::IntFirst:
            // A leading zero skips Int, so no digit may follow it: in "01" the number ends after
            // the 0 and the 1 is refused by the state that comes next.
            if (c == '0')
                m_num = Num::AfterInt;
            else if (is_digit(c))
                m_num = Num::Int;
            else
                return fail(m_token_pos, "valor no vàlid");
            return true;
        case Num::Int:
            if (is_digit(c)) return true;
            m_num = Num::AfterInt;
            consumed = false;
            return true;
        case Num::AfterInt:
            if (c == '.')
                m_num = Num::FracFirst;
            else if (c == 'e' || c == 'E')
                m_num = Num::ExpSign;
            else
                return ended();
            return true;
        case Num::FracFirst:
            if (!is_digit(c)) return fail(pos, "nombre no vàlid");
            m_num = Num::Frac;
            return true;
        case Num::Frac:
            if (is_digit(c)) return true;
            if (c == 'e' || c == 'E') {
                m_num = Num::ExpSign;
                return true;
            }
            return ended();
        case Num::ExpSign:
            m_num = Num::ExpFirst;
            if (c != '+' && c != '-') consumed = false;
            return true;
        case Num::ExpFirst:
            if (!is_digit(c)) return fail(pos, "nombre no vàlid");
            m_num = Num::Exp;
            return true;
        case Num::Exp:
            if (is_digit(c)) return true;
            return ended();
    }
    return fail(pos, "error desconegut");
}

// A state that leaves its byte unread also moves to another state, here or in m_num. The loops of
// feed() and finish() rely on this to advance; a new state must keep to it.
bool PartidaContingutDecoder::step(unsigned char c, std::size_t pos, bool& consumed) {
    switch (m_state) {
        case State::Start:
            if (is_ws(c)) return true;
            if (c != '{') return fail(pos, "s'esperava un objecte");
            m_object_pos = pos;
            m_state = State::ObjectOpen;
            return true;

        case State::ObjectOpen:
            if (is_ws(c)) return true;
            if (c == '}') {
                // An empty object passes through AfterMember, so the check for missing members
                // covers it too and reports the error at its '{'.
                m_state = State::AfterMember;
                consumed = false;
                return true;
            }
            m_state = State::KeyStart;
            consumed = false;
            return true;

        case State::KeyStart:
            if (is_ws(c)) return true;
            // A '}' is refused here, so {"nom":"a",} fails at its trailing comma's end. Only
            // ObjectOpen lets the object close without a key.
            if (c != '"') return fail(pos, "s'esperava el nom d'un membre");
            m_key_pos = pos;
            m_key.clear();
            start_string();
            m_state = State::Key;
            return true;

        case State::Key:
        case State::Nom:
        case State::SkipString:
        case State::SkipObjectKeyString: {
            std::string* out = m_state == State::Key   ? &m_key
                               : m_state == State::Nom ? &m_record.nom
                                                       : nullptr;
            StrStep result = string_byte(c, pos, out);
            if (result == StrStep::Failed) return false;
            if (result == StrStep::Done) {
                if (m_state == State::Key)
                    m_state = State::Colon;
                else if (m_state == State::Nom)
                    m_state = State::AfterMember;
                else if (m_state == State::SkipString)
                    value_skipped();
                else
                    m_state = State::SkipObjectColon;
            }
            return true;
        }

        case State::Colon:
            if (is_ws(c)) return true;
            if (c != ':') return fail(pos, "s'esperava ':'");
            m_state = State::Value;
            return true;

        case State::Value:
            if (is_ws(c)) return true;
            if (m_key == "nom") {
                if (m_seen_nom) return fail(m_key_pos, "membre \"nom\" repetit");
                m_seen_nom = true;
                if (c != '"') return fail(pos, "el membre \"nom\" ha de ser una cadena");
                m_record.nom.clear();
                start_string();
                m_state = State::Nom;
                return true;
            }
            if (m_key == "contingut") {
                if (m_seen_contingut) return fail(m_key_pos, "membre \"contingut\" repetit");
                m_seen_contingut = true;
                if (c != '[') return fail(pos, "el membre \"contingut\" ha de ser una llista");
                m_contingut = ContingutDecoder(pos);
                // The announced size serves only to reserve, and a wrong one does not change what
                // is accepted. With 1000 announced and the '[' at 20, 980 is passed on. The test
                // also covers a size not given, which is 0, and keeps the unsigned subtraction
                // from wrapping.
                if (m_expected_size > pos) {
                    try {
                        m_contingut.reserve_for(m_expected_size - pos);
                    } catch (const std::exception&) {
                        // An announced size too large to reserve: the content grows as it comes.
                    }
                }
                m_state = State::Contingut;
                // The '[' is left unread because the content's decoder expects to start from it,
                // and feed() hands it over on its next turn.
                consumed = false;
                return true;
            }
            // Unknown members may be repeated and hold any valid JSON within the depth limit;
            // nothing of their values is kept.
            m_depth = 0;
            m_state = State::SkipValue;
            consumed = false;
            return true;

        case State::Contingut:
            // Reached only at the end of the text; feed() hands the array over in bulk.
            return fail(pos, "final inesperat del text");

        case State::AfterMember:
            if (is_ws(c)) return true;
            if (c == ',') {
                m_state = State::KeyStart;
                return true;
            }
            if (c != '}') return fail(pos, "s'esperava ',' o '}'");
            // Members may come in any order, so what is missing is known only at the closing '}'.
            // The error points at the object's '{'.
            if (!m_seen_nom) return fail(m_object_pos, "falta el membre \"nom\"");
            if (!m_seen_contingut) return fail(m_object_pos, "falta el membre \"contingut\"");
            m_state = State::End;
            return true;

        case State::End:
            if (is_ws(c)) return true;
            return fail(pos, "hi ha text després del valor");

        case State::SkipValue:
            if (is_ws(c)) return true;
            return start_skip_value(c, pos, consumed);

        case State::SkipLiteral:
            // Compared letter by letter, since a piece may end inside the word. In "truex" the
            // value ends at the 'e' and the next state refuses the 'x'.
            if (c != static_cast<unsigned char>(m_literal[m_literal_index]))
                return fail(m_token_pos, "valor no vàlid");
            if (++m_literal_index == m_literal.size()) value_skipped();
            return true;

        case State::SkipNumber:
            return number_byte(c, pos, consumed);

        case State::SkipObjectOpen:
            if (is_ws(c)) return true;
            if (c == '}') {
                --m_depth;
                value_skipped();
                return true;
            }
            m_state = State::SkipObjectKey;
            consumed = false;
            return true;

        case State::SkipObjectKey:
            if (is_ws(c)) return true;
            if (c != '"') return fail(pos, "s'esperava el nom d'un membre");
            start_string();
            m_state = State::SkipObjectKeyString;
            return true;

        case State::SkipObjectColon:
            if (is_ws(c)) return true;
            if (c != ':') return fail(pos, "s'esperava ':'");
            // The value after the ':' would stand one level below its container, so the limit is
            // checked before reading it, and the error points just past the colon.
            if (m_depth + 1 > MAX_DEPTH) return fail(pos + 1, TOO_DEEP);
            m_state = State::SkipValue;
            return true;

        case State::SkipAfterObjectValue:
            if (is_ws(c)) return true;
            if (c == ',') {
                m_state = State::SkipObjectKey;
                return true;
            }
            if (c != '}') return fail(pos, "s'esperava ',' o '}'");
            --m_depth;
            value_skipped();
            return true;

        case State::SkipArrayOpen:
            if (is_ws(c)) return true;
            // A ']' is accepted here only for an empty array. In [1,] it reaches SkipValue
            // instead, where it is tried as a number and refused.
            if (c == ']') {
                --m_depth;
                value_skipped();
                return true;
            }
            // The byte at hand already belongs to the first element, so the error points at it,
            // not one past it as after a ':' or a ','.
            if (m_depth + 1 > MAX_DEPTH) return fail(pos, TOO_DEEP);
            m_state = State::SkipValue;
            consumed = false;
            return true;

        case State::SkipAfterArrayValue:
            if (is_ws(c)) return true;
            if (c == ',') {
                if (m_depth + 1 > MAX_DEPTH) return fail(pos + 1, TOO_DEEP);
                m_state = State::SkipValue;
                return true;
            }
            if (c != ']') return fail(pos, "s'esperava ',' o ']'");
            --m_depth;
            value_skipped();
            return true;

        case State::Failed:
            return false;
    }
    return fail(pos, "error desconegut");
}

}  // namespace rovak::codec
