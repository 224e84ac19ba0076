/*
 * Reads JSON text into records and writes records back as compact JSON. A decoder builds a scanner
 * over the whole text and passes callbacks to its array and object readers, which hand control
 * back for each item or member so that the record is filled in place. Helpers share one position
 * and one stored error, and report failure through their return value, so a failure unwinds to the
 * decoder, which returns that error. White space after the outer value is accepted, and anything
 * else there is refused. The record that carries byte content goes through a separate streaming
 * decoder, and the writers append straight to a string.
 */
#include "protocol/json_codec.h"

#include <cstring>
#include <optional>

#include "base/quoted_text.h"
#include "base/utf8.h"
#include "protocol/contingut_codec.h"
#include "protocol/partida_contingut_decoder.h"

namespace rovak::codec {

namespace {

// Nesting of ignored members is bounded so that no input can exhaust the stack.
constexpr int MAX_DEPTH = 128;

inline bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// A byte below '0' gives a negative difference that becomes a huge unsigned value, so the one
// comparison checks both ends of the range.
inline bool is_digit(unsigned char c) {
    return static_cast<unsigned>(c - '0') < 10;
}

// A strict recursive-descent reader over one whole JSON text. Helpers return
// false after recording the first error; the caller then takes `error()`.
class Scanner {
public:
    // Only a view is kept, so the text must outlive the scanner.
    explicit Scanner(std::string_view text) : m_text(text) {}

    // Meant to be called after a helper has returned false; the fallback message is used when no
    // error was recorded.
    Error error() const { return m_error.value_or(json_error(m_pos, "error desconegut")); }

    // The first error wins, because it is recorded closest to the cause and later calls come from
    // callers that are unwinding. It returns false so that a helper can write `return fail(...)`.
    bool fail(std::size_t at, std::string_view what) {
        if (!m_error) m_error = json_error(at, what);
        return false;
    }
    bool fail(std::string_view what) { return fail(m_pos, what); }

    void skip_ws() {
        while (m_pos < m_text.size() && is_ws(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
    }
    // The next byte, or NUL at the end (a real NUL is never valid between tokens either).
    char peek() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
    // Tells the real end of the text from a NUL byte in it, which `peek` cannot do.
    bool at_end() const { return m_pos >= m_text.size(); }
    bool consume(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    bool expect(char c, std::string_view what) { return consume(c) || fail(what); }
    std::size_t pos() const { return m_pos; }

    // Nothing but white space may follow the value.
    bool expect_end() {
        skip_ws();
        return at_end() || fail("hi ha text després del valor");
    }

    // Expects the opening quote at the current position. It alternates between copying a run of
    // plain bytes and handling the one byte that ended the run: the closing quote, a control
    // character, a multi-byte sequence or an escape. `out` is cleared first and holds a partial
    // string after a failure.
    bool parse_string(std::string& out) {
        out.clear();
        if (!consume('"')) return fail("s'esperava una cadena");
        while (true) {
            // Copy the plain run in one go.
            std::size_t start = m_pos;
            while (m_pos < m_text.size()) {
                unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++m_pos;
            }
            out.append(m_text.data() + start, m_pos - start);
            if (at_end()) return fail("cadena sense acabar");
            unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c < 0x20) return fail("caràcter de control dins d'una cadena");
            if (c >= 0x80) {
                // A length of 0 is taken as ill-formed, so multi-byte text is copied unchanged
                // only after it has been checked.
                std::size_t len = utf8_sequence_length(m_text.substr(m_pos));
                if (len == 0) return fail("UTF-8 no vàlid dins d'una cadena");
                out.append(m_text.data() + m_pos, len);
                m_pos += len;
                continue;
            }
            if (!parse_escape(out)) return false;
        }
    }

    // Checks the syntax of a value nobody wants and moves past it. `parse_object` starts it at
    // depth 1 and each nested value adds one, so 128 nested empty arrays pass while a value inside
    // the innermost one, at depth 129, is refused.
    bool skip_value(int depth) {
        if (depth > MAX_DEPTH) return fail("massa nivells d'imbricació");
        skip_ws();
        switch (peek()) {
            case '"':
                // Even an ignored string is fully parsed, so bad escapes or UTF-8 in it still
                // reject the text.
                return parse_string(m_scratch);
            case '{':
                ++m_pos;
                skip_ws();
                // The empty object is accepted only here, before the loop. After a comma the loop
                // demands another name, so {"a":1,} fails.
                if (consume('}')) return true;
                while (true) {
                    skip_ws();
                    if (peek() != '"') return fail("s'esperava el nom d'un membre");
                    if (!parse_string(m_scratch)) return false;
                    skip_ws();
                    if (!expect(':', "s'esperava ':'")) return false;
                    if (!skip_value(depth + 1)) return false;
                    skip_ws();
                    if (consume(',')) continue;
                    return expect('}', "s'esperava ',' o '}'");
                }
            case '[':
                ++m_pos;
                skip_ws();
                // As with objects, ']' is accepted in place of a value only here; in [1,] it
                // reaches `skip_number` and fails.
                if (consume(']')) return true;
                while (true) {
                    if (!skip_value(depth + 1)) return false;
                    skip_ws();
                    if (consume(',')) continue;
                    return expect(']', "s'esperava ',' o ']'");
                }
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            // Whatever cannot start another kind of value lands here too, including the end of the
            // text, and `skip_number` rejects it.
            default:
                return skip_number();
        }
    }

    // `on_member(key, key_pos)` reads the member's value and returns 1, returns 0
    // to have it skipped, or -1 after a failure.
    template <typename OnMember>
    bool parse_object(OnMember&& on_member) {
        skip_ws();
        if (!expect('{', "s'esperava un objecte")) return false;
        skip_ws();
        if (consume('}')) return true;
        while (true) {
            skip_ws();
            // Taken before the name is read, so an error about the member points at its opening
            // quote.
            std::size_t key_pos = m_pos;
            if (peek() != '"') return fail("s'esperava el nom d'un membre");
            if (!parse_string(m_key)) return false;
            skip_ws();
            if (!expect(':', "s'esperava ':'")) return false;
            skip_ws();
            // The key is a view of `m_key`, so the callback must not start another `parse_object`
            // on this scanner while it still needs the key. It must leave the position just after
            // the value when it returns 1, and must not have moved it when it returns 0.
            int handled = on_member(std::string_view(m_key), key_pos);
            if (handled < 0) return false;
            if (handled == 0 && !skip_value(1)) return false;
            skip_ws();
            if (consume(',')) continue;
            return expect('}', "s'esperava ',' o '}'");
        }
    }

    // `parse_item` is called at the first byte of each item and must consume all of it, or record
    // an error and return false. An empty list never calls it.
    template <typename ParseItem>
    bool parse_array(ParseItem&& parse_item) {
        skip_ws();
        if (!expect('[', "s'esperava una llista")) return false;
        skip_ws();
        if (consume(']')) return true;
        while (true) {
            skip_ws();
            if (!parse_item()) return false;
            skip_ws();
            if (consume(',')) continue;
            return expect(']', "s'esperava ',' o ']'");
        }
    }

private:
    // Near the end of the text `substr` returns a shorter piece, so a cut word such as "tru"
    // simply compares unequal. Letters stuck to the end, as in "truex", are left for the caller,
    // which finds no comma or closing bracket there.
    bool literal(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) != word) return fail("valor no vàlid");
        m_pos += word.size();
        return true;
    }

    // Checks only the form and computes no value, so a number of any length or size passes without
    // overflow.
    bool skip_number() {
        std::size_t start = m_pos;
        consume('-');
        // A leading zero ends the integer part. In "01" the 1 stays unread, and the caller refuses
        // it because it expects a comma or a closing bracket.
        if (consume('0')) {
        } else if (m_pos < m_text.size() && is_digit(static_cast<unsigned char>(peek())) && peek() != '0') {
            while (m_pos < m_text.size() && is_digit(static_cast<unsigned char>(peek()))) ++m_pos;
        } else {
            return fail(start, "valor no vàlid");
        }
        if (consume('.')) {
            if (!digits()) return fail("nombre no vàlid");
        }
        if (consume('e') || consume('E')) {
            // '-' is tried only when there was no '+', so at most one sign is taken.
            if (!consume('+')) consume('-');
            if (!digits()) return fail("nombre no vàlid");
        }
        return true;
    }

    // Needs at least one digit, which is what rejects "1." and "1e".
    bool digits() {
        std::size_t start = m_pos;
        while (m_pos < m_text.size() && is_digit(static_cast<unsigned char>(peek()))) ++m_pos;
        return m_pos > start;
    }

    // Starts just after the 'u' and moves on only once all four digits are good. For "00e9" the
    // value goes 0, 0, 14, then 14 * 16 + 9 = 233.
    bool hex4(std::uint32_t& value) {
        if (m_text.size() - m_pos < 4) return fail("seqüència \\u incompleta");
        value = 0;
        for (int k = 0; k < 4; ++k) {
            char c = m_text[m_pos + static_cast<std::size_t>(k)];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                return fail(m_pos + static_cast<std::size_t>(k), "dígit hexadecimal no vàlid");
            value = value * 16 + d;
        }
        m_pos += 4;
        return true;
    }

    // At a '\\' inside a string.
    bool parse_escape(std::string& out) {
        // Remembers the backslash, so errors about the whole escape point at its beginning rather
        // than into its middle.
        std::size_t start = m_pos;
        ++m_pos;
        if (at_end()) return fail("cadena sense acabar");
        char c = m_text[m_pos++];
        switch (c) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return fail(start, "seqüència d'escapament no vàlida");
        }
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        // The second half of a surrogate pair cannot come first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(start, "suplent Unicode solitari");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!(consume('\\') && consume('u'))) return fail(start, "suplent Unicode solitari");
            std::uint32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(start, "suplent Unicode solitari");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(cp, out);
        return true;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::optional<Error> m_error;
    // Names read by `parse_object` stay here while the callback runs; skipped strings use
    // `m_scratch` instead. Both are reused from one string to the next.
    std::string m_key;
    std::string m_scratch;
};

// Reads one string member into `out`, refusing a second occurrence.
int string_member(Scanner& s, std::string_view name, std::size_t key_pos, bool& seen, std::string& out) {
    // The returned codes are those `parse_object` expects: 1 for read, -1 for failed, and never 0,
    // since a known member of the wrong type must not be skipped.
    if (seen) {
        s.fail(key_pos, "membre \"" + std::string(name) + "\" repetit");
        return -1;
    }
    seen = true;
    if (s.peek() != '"') {
        s.fail("el membre \"" + std::string(name) + "\" ha de ser una cadena");
        return -1;
    }
    return s.parse_string(out) ? 1 : -1;
}

// A missing member has no position of its own, so the error points at the start of its object.
bool require(Scanner& s, std::size_t object_pos, bool seen, std::string_view name) {
    return seen || s.fail(object_pos, "falta el membre \"" + std::string(name) + "\"");
}

// Members may come in any order, and unknown ones return 0 and are skipped. The flags record
// presence rather than content, so an empty string still counts as given.
bool parse_videojoc(Scanner& s, VideojocAPI& out) {
    bool id = false, nom = false;
    std::size_t start = s.pos();
    bool ok = s.parse_object([&](std::string_view key, std::size_t key_pos) {
        if (key == "id") return string_member(s, key, key_pos, id, out.id);
        if (key == "nom") return string_member(s, key, key_pos, nom, out.nom);
        return 0;
    });
    return ok && require(s, start, id, "id") && require(s, start, nom, "nom");
}

bool parse_partida(Scanner& s, PartidaGuardadaAPI& out) {
    bool nom = false, hash = false;
    std::size_t start = s.pos();
    bool ok = s.parse_object([&](std::string_view key, std::size_t key_pos) {
        if (key == "nom") return string_member(s, key, key_pos, nom, out.nom);
        if (key == "hash") return string_member(s, key, key_pos, hash, out.hash);
        return 0;
    });
    // Presence is checked only after the object was read whole; if both members are missing, "nom"
    // is the one reported.
    return ok && require(s, start, nom, "nom") && require(s, start, hash, "hash");
}

}  // namespace

Result<std::vector<VideojocAPI>> decode_videojocs(std::string_view json) {
    Scanner s(json);
    std::vector<VideojocAPI> out;
    bool ok = s.parse_array([&] {
        VideojocAPI item;
        if (!parse_videojoc(s, item)) return false;
        out.push_back(std::move(item));
        return true;
    });
    // `expect_end` runs only when the list was read well. Either failure drops the records
    // gathered so far and returns the error alone.
    if (!ok || !s.expect_end()) return s.error();
    return out;
}

Result<std::vector<PartidaGuardadaAPI>> decode_partides(std::string_view json) {
    Scanner s(json);
    std::vector<PartidaGuardadaAPI> out;
    bool ok = s.parse_array([&] {
        PartidaGuardadaAPI item;
        if (!parse_partida(s, item)) return false;
        out.push_back(std::move(item));
        return true;
    });
    if (!ok || !s.expect_end()) return s.error();
    return out;
}

Result<PartidaGuardadaContingutAPI> decode_partida_contingut(std::string_view json) {
    // The record has one reader, the one downloads are streamed through; a text
    // held whole is simply fed to it at once.
    PartidaContingutDecoder decoder;
    decoder.expect_size(json.size());
    RK_TRY_VOID(decoder.feed(json));
    return decoder.finish();
}

// Grows `out` once to the exact final size and lets the encoder write into the new part. With 5
// characters already there and the bytes 97, 98, 99, whose text takes 10, `out` grows to 15 and
// writing starts at index 5. `contingut` must not point into `out`, because the resize may move
// that memory.
void encode_contingut(std::span<const std::uint8_t> contingut, std::string& out) {
    std::size_t size = contingut_json_size(contingut);
    std::size_t old = out.size();
    out.resize(old + size);
    ContingutEncoder encoder(contingut);
    std::size_t written = 0;
    while (written < size) {
        std::size_t n = encoder.write(out.data() + old + written, size - written);
        // Zero means the encoder has nothing more to give; without this exit the loop could spin
        // forever.
        if (n == 0) break;
        written += n;
    }
    // Cuts off whatever part of the reserved room was not written.
    out.resize(old + written);
}

std::string encode_partida_contingut(std::string_view nom, std::span<const std::uint8_t> contingut) {
    std::string out;
    // The fixed text takes 21 characters and the quotes around `nom` two more, so 24 covers them.
    // Escapes in `nom` can need more, in which case the string just grows.
    out.reserve(nom.size() + 24 + contingut_json_size(contingut));
    out += "{\"nom\":";
    encode_string(nom, out);
    out += ",\"contingut\":";
    encode_contingut(contingut, out);
    out += '}';
    return out;
}

// The comma goes before every item but the first, so an empty list gives "[]".
std::string encode_videojocs(const std::vector<VideojocAPI>& videojocs) {
    std::string out = "[";
    for (std::size_t i = 0; i < videojocs.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"id\":";
        encode_string(videojocs[i].id, out);
        out += ",\"nom\":";
        encode_string(videojocs[i].nom, out);
        out += '}';
    }
    out += ']';
    return out;
}

// Writes the two members that `parse_partida` requires, so the result has the shape
// `decode_partides` reads.
std::string encode_partides(const std::vector<PartidaGuardadaAPI>& partides) {
    std::string out = "[";
    for (std::size_t i = 0; i < partides.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"nom\":";
        encode_string(partides[i].nom, out);
        out += ",\"hash\":";
        encode_string(partides[i].hash, out);
        out += '}';
    }
    out += ']';
    return out;
}

void encode_string(std::string_view text, std::string& out) {
    // JSON text must be UTF-8: ill-formed bytes are written as U+FFFD, the same
    // repair the request paths get.
    if (!utf8_valid(text)) {
        append_quoted_text(out, utf8_lossy(text));
        return;
    }
    // Well-formed text is quoted directly, without making a repaired copy.
    append_quoted_text(out, text);
}

}  // namespace rovak::codec
