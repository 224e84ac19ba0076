#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "rovak/vdf.h"

namespace {

// The tree written back in the quoted form, every character a reader must take back as it was.
void escriure(const rovak::NodeVdf& node, std::string& out) {
    auto cometes = [&out](const std::string& text) {
        out += '"';
        for (char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                out += c;
            }
        }
        out += '"';
    };
    for (const rovak::NodeVdf& fill : node.fills) {
        cometes(fill.clau);
        out += ' ';
        if (fill.es_bloc) {
            out += "{\n";
            escriure(fill, out);
            out += "}\n";
        } else {
            cometes(fill.valor);
            out += '\n';
        }
    }
}

}  // namespace

// A game store's library files are read from the player's disk as they are: any bytes must be read
// or refused within the limits, and what is read must read the same once written again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto arbre = rovak::llegir_vdf(text);
    if (!arbre.ok()) {
        FUZZ_CHECK(!arbre.error().message.empty());
        return 0;
    }
    std::string escrit;
    escriure(*arbre, escrit);
    // Escapes lengthen the text: one past the reader's limit is refused, rightly.
    if (escrit.size() > rovak::VDF_MIDA_MAXIMA) return 0;
    auto altra = rovak::llegir_vdf(escrit);
    FUZZ_CHECK(altra.ok());
    FUZZ_CHECK(*altra == *arbre);
    return 0;
}
