/*
 * Parses key-value text into a tree of nodes by recursive descent, and looks entries up in that
 * tree. The block reader takes tokens in pairs, a key and then a text or a '{', and calls itself
 * for a nested block. Position, line number and entry count are shared by the whole descent, so
 * one reader serves for one pass over one text. The first error ends the reading and is handed up
 * through the open blocks.
 */
#include "rovak/vdf.h"

#include <optional>

#include "base/text.h"

namespace rovak {
namespace {

// Folds only A to Z, byte by byte and whatever the locale: "Path" equals "PATH", but accented
// letters must match exactly.
bool iguals_sense_majuscules(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto baixa = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (baixa(a[i]) != baixa(b[i])) return false;
    }
    return true;
}

enum class Tipus { Text, Obre, Tanca, Fi };

struct Token {
    Tipus tipus = Tipus::Fi;
    std::string text;
};

// Keeps only a view, so the text must outlive the reader; tokens copy their characters.
class Lector {
public:
    explicit Lector(std::string_view text) : m_text(text) {}

    Result<NodeVdf> tot() {
        NodeVdf arrel;
        arrel.es_bloc = true;
        if (m_text.size() > VDF_MIDA_MAXIMA) return falla(tr("el fitxer és massa gran"));
        // The root is read as a block at depth 0 that ends with the text instead of a '}'.
        if (auto error = bloc(arrel, 0, true)) return *error;
        return arrel;
    }

private:
    Error falla(const std::string& que) const {
        return make_error(
            fill(tr("Fitxer de biblioteca no vàlid a la línia {}: {}"), {std::to_string(m_linia), que}));
    }

    // The entries of one block, up to its '}' (or the end, at the top level).
    std::optional<Error> bloc(NodeVdf& pare, std::size_t profunditat, bool arrel) {
        // Bounds the recursion, and with it the stack: the root is at depth 0, so 32 blocks may be
        // nested and the 33rd is refused.
        if (profunditat > VDF_PROFUNDITAT_MAXIMA) return falla(tr("massa blocs un dins de l'altre"));
        for (;;) {
            auto clau = seguent();
            if (!clau) return clau.take_error();
            if (clau->tipus == Tipus::Fi) {
                if (arrel) return std::nullopt;
                return falla(tr("falta un '}'"));
            }
            if (clau->tipus == Tipus::Tanca) {
                if (arrel) return falla(tr("un '}' sense '{'"));
                return std::nullopt;
            }
            if (clau->tipus == Tipus::Obre) return falla(tr("un '{' sense clau"));
            // Counted over the whole text, nested blocks included, not for each block.
            if (++m_entrades > VDF_ENTRADES_MAXIMES) return falla(tr("massa entrades"));
            auto valor = seguent();
            if (!valor) return valor.take_error();
            NodeVdf node;
            node.clau = std::move(clau->text);
            if (valor->tipus == Tipus::Text) {
                node.valor = std::move(valor->text);
            } else if (valor->tipus == Tipus::Obre) {
                node.es_bloc = true;
                if (auto error = bloc(node, profunditat + 1, false)) return error;
            } else {
                // A '}' or the end of the text stood where the value belongs.
                return falla(fill(tr("la clau \"{}\" no té valor"), {node.clau}));
            }
            pare.fills.push_back(std::move(node));
        }
    }

    // A comment is skipped up to its line break, not past it, so that the next turn counts the
    // line. A single '/' stops the skipping and begins a token.
    void espais_i_comentaris() {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c == '\n') {
                ++m_linia;
                ++m_pos;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++m_pos;
            } else if (c == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '/') {
                while (m_pos < m_text.size() && m_text[m_pos] != '\n') ++m_pos;
            } else {
                return;
            }
        }
    }

    Result<Token> seguent() {
        espais_i_comentaris();
        if (m_pos >= m_text.size()) return Token{Tipus::Fi, {}};
        const char c = m_text[m_pos];
        if (c == '{') {
            ++m_pos;
            return Token{Tipus::Obre, {}};
        }
        if (c == '}') {
            ++m_pos;
            return Token{Tipus::Tanca, {}};
        }
        if (c == '"') return entre_cometes();
        if (c == '[') return falla(tr("les condicions entre [ ] no s'admeten"));
        if (c == '\0') return falla(tr("un caràcter nul"));
        // An unquoted token runs to the next space, quote, brace or comment.
        Token token{Tipus::Text, {}};
        // The first character cannot be a stop, as the checks above and the skipping have dealt
        // with those; at least one character is taken, so the reading moves forward.
        while (m_pos < m_text.size()) {
            const char d = m_text[m_pos];
            if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '"' || d == '{' || d == '}' ||
                d == '\0' || d == '[')
                break;
            // "a/b" is one token, while "a//b" ends after "a".
            if (d == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '/') break;
            token.text += d;
            ++m_pos;
        }
        return token;
    }

    Result<Token> entre_cometes() {
        // An unclosed quote runs to the end of the text, so the error is given the line where it
        // opened.
        const std::size_t linia = m_linia;
        ++m_pos;
        Token token{Tipus::Text, {}};
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') return token;
            if (c == '\0') return falla(tr("un caràcter nul"));
            if (c == '\n') ++m_linia;
            if (c != '\\') {
                token.text += c;
                continue;
            }
            if (m_pos >= m_text.size()) break;
            const char e = m_text[m_pos++];
            switch (e) {
                case '\\':
                case '"':
                    token.text += e;
                    break;
                case 'n':
                    token.text += '\n';
                    break;
                case 't':
                    token.text += '\t';
                    break;
                default:
                    // Windows paths written without doubling: the backslash is kept as it stands.
                    token.text += '\\';
                    // Steps back so that the loop reads the character itself, counting a line
                    // break or refusing a NUL: in "C:\Games" the backslash is added here and the
                    // 'G' on the next turn.
                    --m_pos;
                    break;
            }
        }
        m_linia = linia;
        return falla(tr("unes cometes sense tancar"));
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_linia = 1;
    std::size_t m_entrades = 0;
};

}  // namespace

// Searches the direct children only. The pointer leads into `fills`, so it is valid only while
// this node lives and that list is unchanged.
const NodeVdf* NodeVdf::fill(std::string_view nom) const {
    for (const NodeVdf& node : fills)
        if (iguals_sense_majuscules(node.clau, nom)) return &node;
    return nullptr;
}

std::string NodeVdf::text(std::string_view nom) const {
    const NodeVdf* node = fill(nom);
    return node != nullptr && !node->es_bloc ? node->valor : std::string();
}

Result<NodeVdf> llegir_vdf(std::string_view text) {
    return Lector(text).tot();
}

}  // namespace rovak
