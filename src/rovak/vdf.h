#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rovak {

// One entry of a key-value text file of the kind a game store keeps its library in: a key with
// either a text value or a block of entries.
struct NodeVdf {
    std::string clau;
    std::string valor;
    std::vector<NodeVdf> fills;
    bool es_bloc = false;

    // The first entry of the block named `clau`, compared without regard to ASCII case (the store
    // has written the same key in both cases over the years); null when there is none.
    const NodeVdf* fill(std::string_view clau) const;
    // The text value of that entry; empty when there is none or it is a block.
    std::string text(std::string_view clau) const;

    bool operator==(const NodeVdf&) const = default;
};

// What the reader accepts at most: a file of a library or a game is a few kilobytes, so anything
// past these is not one and is refused rather than read into memory.
inline constexpr std::size_t VDF_MIDA_MAXIMA = 4 * 1024 * 1024;
inline constexpr std::size_t VDF_PROFUNDITAT_MAXIMA = 32;
inline constexpr std::size_t VDF_ENTRADES_MAXIMES = 100'000;

// Reads the whole text: entries at the top level (usually one block) become the children of the
// root returned. Quoted texts take the escapes \\ \" \n \t; unquoted tokens and // comments are
// accepted. Anything else (an unclosed quote or block, a stray '}', a key without a value, a
// conditional, a NUL, more than the limits above) is an error naming the line; never a crash.
Result<NodeVdf> llegir_vdf(std::string_view text);

}  // namespace rovak
