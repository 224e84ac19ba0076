/*
 * Turns the window's saved settings into one line of text and back. Writing goes from the window
 * through saved_record_of to write_record; reading goes through read_record, whose Reader moves a
 * single cursor forward over the text, and apply_saved_record copies the result into the window. A
 * malformed token makes read_record give up the whole text, so its caller gets a complete record
 * or none. quote_record_text and Reader::text_value are a pair: an escape the first writes must be
 * one the second decodes.
 */
#include "rk_gui/record.h"

#include "base/url_text.h"
#include "base/utf8.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace rovak::gui {

namespace {

constexpr std::string_view RECORD_NAME = "RkGUI";
// These spellings are part of the stored format, shared by read_field and write_record; changing
// one makes records already written with it unreadable.
constexpr std::string_view BACKGROUND_APP = "BackgroundApp";
constexpr std::string_view CLOSE_APP = "CloseApp";
// Deep nesting in an unknown field is not something the writer ever produces;
// the bound keeps a hostile file from exhausting the stack.
constexpr int MAX_SKIP_DEPTH = 64;

// Picks what quote_record_text writes as a hex escape: control characters, the Unicode line and
// paragraph separators and the byte order mark. Newline, return, tab and NUL have short escapes
// and are handled before this is asked.
bool is_non_printable(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

// A cursor over text it does not own, so the text must outlive it. The methods that read a token
// expect the cursor on its first character; callers skip blanks first. After a failure the cursor
// may stand in the middle of a token, so reading cannot resume from there.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    void skip_blanks() {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++m_pos;
            } else {
                break;
            }
        }
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

    bool eat(char c) {
        if (!peek(c)) return false;
        ++m_pos;
        return true;
    }

    // Returns a view into the text, empty when no identifier starts here. A digit counts only
    // after the first character: `a1` is read whole, `1a` gives an empty name.
    std::string_view identifier() {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && is_identifier_char(m_text[m_pos], m_pos == start)) ++m_pos;
        return m_text.substr(start, m_pos - start);
    }

    // Starts on the opening quote and ends just past the closing one. Bytes other than a quote or
    // backslash are copied as they are, line breaks included. An unknown escape or a missing
    // closing quote makes the value absent.
    std::optional<std::string> text_value() {
        if (!eat('"')) return std::nullopt;
        std::string out;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) return std::nullopt;
            const char escape = m_text[m_pos++];
            switch (escape) {
                case '"':
                    out += '"';
                    break;
                case '\'':
                    out += '\'';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                // Appended as a single char, so the string keeps the NUL and grows on after it.
                case '0':
                    out += '\0';
                    break;
                case 'u': {
                    auto code_point = braced_code_point();
                    if (!code_point) return std::nullopt;
                    append_utf8(*code_point, out);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // Accepts digits only, without a sign. from_chars reports a value that does not fit:
    // 18446744073709551615 is read, 18446744073709551616 is refused.
    std::optional<std::uint64_t> unsigned_value() {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
        if (m_pos == start) return std::nullopt;
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(m_text.data() + start, m_text.data() + m_pos, value);
        if (error != std::errc() || end != m_text.data() + m_pos) return std::nullopt;
        // "12abc" is one malformed token, not a number followed by junk.
        if (m_pos < m_text.size() && is_identifier_char(m_text[m_pos], false)) return std::nullopt;
        return value;
    }

    // Steps over a value of any kind the format knows, for fields this reader ignores.
    bool skip_value(int depth = 0) {
        // The field's own value is at depth 0 and a group's contents are one deeper. A value at
        // depth 64 is still skipped; one at 65 fails, and the whole record with it.
        if (depth > MAX_SKIP_DEPTH || at_end()) return false;
        const char c = m_text[m_pos];
        if (c == '"') return text_value().has_value();
        if (c == '\'') return skip_char_literal();
        if (c == '(' || c == '[' || c == '{') return skip_group(depth);
        // Numbers, booleans and names are taken as one loose token without checking their form,
        // since the value is thrown away: `-1.5` and `true` both pass.
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && (is_identifier_char(m_text[m_pos], false) || m_text[m_pos] == '-' ||
                                         m_text[m_pos] == '+' || m_text[m_pos] == '.')) {
            ++m_pos;
        }
        if (m_pos == start) return false;
        // An enum variant or a named struct carries its contents in a group.
        const std::size_t after_token = m_pos;
        // Blanks are passed here only to look for a group. `Some (1)` is skipped whole, while for
        // `Some ,` the cursor goes back to just after the name.
        skip_blanks();
        if (peek('(')) return skip_group(depth);
        m_pos = after_token;
        return true;
    }

private:
    static bool is_identifier_char(char c, bool first) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        return letter || (!first && c >= '0' && c <= '9');
    }

    // Reads what follows the `u` of an escape: one to six hex digits in braces, so `{feff}` gives
    // 0xFEFF. Surrogates (D800 to DFFF) and values above 10FFFF are refused because they have no
    // UTF-8 form.
    std::optional<char32_t> braced_code_point() {
        if (!eat('{')) return std::nullopt;
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] != '}') ++m_pos;
        if (m_pos >= m_text.size() || m_pos == start || m_pos - start > 6) return std::nullopt;
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(m_text.data() + start, m_text.data() + m_pos, value, 16);
        if (error != std::errc() || end != m_text.data() + m_pos) return std::nullopt;
        ++m_pos;
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        return static_cast<char32_t>(value);
    }

    // Looks for the closing quote without decoding the contents. The character after a backslash
    // is stepped over unseen, so an escaped quote does not end the literal.
    bool skip_char_literal() {
        ++m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '\\') {
                ++m_pos;
            } else if (c == '\'') {
                return true;
            }
        }
        return false;
    }

    // One loop serves tuples, lists, maps and structs: a colon after an item means it was a key,
    // and its value is skipped too. In `{a:[1,2],}` it skips `a`, then the list through a nested
    // call, then the comma, and finds the closing brace at the top of the next pass, which is why
    // a trailing comma is accepted.
    bool skip_group(int depth) {
        const char open = m_text[m_pos++];
        const char close = open == '(' ? ')' : open == '[' ? ']' : '}';
        while (true) {
            skip_blanks();
            if (eat(close)) return true;
            if (!skip_value(depth + 1)) return false;
            skip_blanks();
            if (eat(':')) {
                skip_blanks();
                if (!skip_value(depth + 1)) return false;
                skip_blanks();
            }
            if (eat(close)) return true;
            if (!eat(',')) return false;
        }
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Kept out of FIELD_NAMES because read_record demands every field listed there, and this one may
// be missing.
constexpr std::string_view DARRERES = "darreres_sincronitzacions";

// `{"nom":segons,...}`, the games' last runs.
bool read_darreres(Reader& reader, std::map<std::string, std::int64_t>& out) {
    // Entries go into `out` as they are read, so a failure leaves it partly filled; read_record
    // then drops the record that holds it. An empty `{}` and a trailing comma are accepted.
    if (!reader.eat('{')) return false;
    while (true) {
        reader.skip_blanks();
        if (reader.eat('}')) return true;
        auto nom = reader.text_value();
        if (!nom) return false;
        reader.skip_blanks();
        if (!reader.eat(':')) return false;
        reader.skip_blanks();
        const auto segons = reader.unsigned_value();
        // The bound comes before the cast, which would otherwise turn a larger number into a
        // negative time.
        if (!segons || *segons > static_cast<std::uint64_t>(INT64_MAX)) return false;
        // emplace reports a name that is already present, so a game listed twice fails instead of
        // one time silently winning.
        if (!out.emplace(std::move(*nom), static_cast<std::int64_t>(*segons)).second) return false;
        reader.skip_blanks();
        if (reader.eat('}')) return true;
        if (!reader.eat(',')) return false;
    }
}

// The values index both FIELD_NAMES and read_record's `seen`, so their order must match the names
// below. FIELD_COUNT sizes both arrays and has to stay last.
enum Field { URL, USUARI, CONTRASENYA, TANCAR, AL_TANCAR, CADA_X_MINUTS, FIELD_COUNT };

constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES{
    "config_url",
    "config_usuari",
    "config_contrasenya",
    "config_tancar_aplicacio",
    "config_sincronitzar_al_tancar",
    "config_sincronitzar_cada_x_minuts",
};

std::optional<Field> field_of(std::string_view name) {
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
        if (FIELD_NAMES[i] == name) return static_cast<Field>(i);
    }
    return std::nullopt;
}

// Expects the cursor on the value's first character and assigns to the record only once the value
// has proved well formed. An unknown choice name is an error, not a fall back to the default.
bool read_field(Reader& reader, Field field, SavedRecord& record) {
    switch (field) {
        case URL:
        case USUARI:
        case CONTRASENYA: {
            auto text = reader.text_value();
            if (!text) return false;
            std::string& target = field == URL      ? record.config_url
                                  : field == USUARI ? record.config_usuari
                                                    : record.config_contrasenya;
            target = std::move(*text);
            return true;
        }
        case TANCAR: {
            const auto name = reader.identifier();
            if (name == BACKGROUND_APP) {
                record.config_tancar_aplicacio = ConfigTancarAplicacio::BackgroundApp;
            } else if (name == CLOSE_APP) {
                record.config_tancar_aplicacio = ConfigTancarAplicacio::CloseApp;
            } else {
                return false;
            }
            return true;
        }
        case AL_TANCAR: {
            const auto name = reader.identifier();
            if (name != "true" && name != "false") return false;
            record.config_sincronitzar_al_tancar = name == "true";
            return true;
        }
        case CADA_X_MINUTS: {
            auto value = reader.unsigned_value();
            if (!value) return false;
            record.config_sincronitzar_cada_x_minuts = *value;
            return true;
        }
        case FIELD_COUNT:
            break;
    }
    return false;
}

}  // namespace

// The initialisers are positional and must follow the order of SavedRecord's members. The first
// three are all strings, so swapping two of them would still compile.
SavedRecord saved_record_of(const RkGUI& app) {
    return SavedRecord{app.config_url,
                       app.config_usuari,
                       app.config_contrasenya,
                       app.config_tancar_aplicacio,
                       app.config_sincronitzar_al_tancar,
                       app.config_sincronitzar_cada_x_minuts,
                       app.darreres_sincronitzacions};
}

// Replaces the window's password too, and a record that came from write_record carries an empty
// one. A new saved setting has to be added here, in saved_record_of, in the writer and in the
// reader.
void apply_saved_record(RkGUI& app, const SavedRecord& record) {
    app.config_url = record.config_url;
    app.config_usuari = record.config_usuari;
    app.config_contrasenya = record.config_contrasenya;
    app.config_tancar_aplicacio = record.config_tancar_aplicacio;
    app.config_sincronitzar_al_tancar = record.config_sincronitzar_al_tancar;
    app.config_sincronitzar_cada_x_minuts = record.config_sincronitzar_cada_x_minuts;
    app.darreres_sincronitzacions = record.darreres_sincronitzacions;
}

// Works by code point and copies printable ones byte for byte; the rest are escaped, which keeps
// the result on one line. The loop relies on decode_utf8 moving `pos` forward even when it fails.
std::string quote_record_text(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const auto code_point = decode_utf8(text, pos);
        if (!code_point) {
            // A byte that is not UTF-8 cannot be written as itself; the reader gets U+FFFD.
            out += "\\u{fffd}";
            continue;
        }
        switch (*code_point) {
            case '"':
                out += "\\\"";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (is_non_printable(*code_point)) {
                    // The largest code point that gets here is U+FEFF, whose escape takes eight
                    // characters and a terminating NUL.
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(*code_point));
                    out += buffer;
                } else {
                    out.append(text.substr(start, pos - start));
                }
        }
    }
    out += '"';
    return out;
}

// Writes all six settings even at their defaults, because read_record refuses a record that lacks
// one. Reading the result back need not give an equal record: the password, the URL's credentials
// and negative times are left out.
std::string write_record(const SavedRecord& record) {
    std::string out = "(";
    // Like the password, the password inside a URL's user-info stays out of the store.
    out += "config_url:" + quote_record_text(url_sense_credencials(record.config_url));
    out += ",config_usuari:" + quote_record_text(record.config_usuari);
    out += ",config_contrasenya:" + quote_record_text("");
    out += ",config_tancar_aplicacio:";
    out += record.config_tancar_aplicacio == ConfigTancarAplicacio::CloseApp ? CLOSE_APP : BACKGROUND_APP;
    out += ",config_sincronitzar_al_tancar:";
    out += record.config_sincronitzar_al_tancar ? "true" : "false";
    out += ",config_sincronitzar_cada_x_minuts:" + std::to_string(record.config_sincronitzar_cada_x_minuts);
    if (!record.darreres_sincronitzacions.empty()) {
        out += ",";
        out += DARRERES;
        out += ":{";
        bool primer = true;
        for (const auto& [nom, segons] : record.darreres_sincronitzacions) {
            // The reader takes unsigned numbers only, so one negative time would make the whole
            // record unreadable. `primer` changes only when an entry is written, so skipping the
            // first one leaves no stray comma; if all are skipped, the result is `{}`, which the
            // reader accepts.
            if (segons < 0) continue;
            if (!primer) out += ",";
            primer = false;
            out += quote_record_text(nom) + ":" + std::to_string(segons);
        }
        out += "}";
    }
    out += ")";
    return out;
}

std::optional<SavedRecord> read_record(std::string_view text) {
    Reader reader(text);
    reader.skip_blanks();
    // The name may be left out, but if the text does not open with a parenthesis, nothing other
    // than that name may stand before it.
    if (!reader.peek('(')) {
        if (reader.identifier() != RECORD_NAME) return std::nullopt;
        reader.skip_blanks();
    }
    if (!reader.eat('(')) return std::nullopt;

    SavedRecord record;
    std::array<bool, FIELD_COUNT> seen{};
    bool darreres_vistes = false;
    while (true) {
        reader.skip_blanks();
        if (reader.eat(')')) break;
        const auto name = reader.identifier();
        if (name.empty()) return std::nullopt;
        reader.skip_blanks();
        if (!reader.eat(':')) return std::nullopt;
        reader.skip_blanks();
        if (const auto field = field_of(name)) {
            // The repeat test comes first, so a second occurrence fails before it can overwrite
            // the value already read.
            if (seen[*field] || !read_field(reader, *field, record)) return std::nullopt;
            seen[*field] = true;
        } else if (name == DARRERES) {
            if (darreres_vistes || !read_darreres(reader, record.darreres_sincronitzacions))
                return std::nullopt;
            darreres_vistes = true;
        } else if (!reader.skip_value()) {
            return std::nullopt;
        }
        reader.skip_blanks();
        // Looking for the end both here and at the top of the loop lets a record close with or
        // without a comma after its last field.
        if (reader.eat(')')) break;
        if (!reader.eat(',')) return std::nullopt;
    }
    reader.skip_blanks();
    // Text after the closing parenthesis, such as a second record, makes the whole text invalid.
    if (!reader.at_end()) return std::nullopt;
    // Without this check a missing setting would pass as its default, and the caller could not
    // tell it from a stored one.
    for (const bool present : seen) {
        if (!present) return std::nullopt;
    }
    return record;
}

}  // namespace rovak::gui
