#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/records.h"

namespace rovak::codec {

// Strict decoders of the three answers: a missing, repeated or wrongly typed
// member rejects the whole text, as does anything after the value.
Result<std::vector<VideojocAPI>> decode_videojocs(std::string_view json);
Result<std::vector<PartidaGuardadaAPI>> decode_partides(std::string_view json);
Result<PartidaGuardadaContingutAPI> decode_partida_contingut(std::string_view json);

// Compact upload body: {"nom":"x.sav","contingut":[97,98,99]}
std::string encode_partida_contingut(std::string_view nom, std::span<const std::uint8_t> contingut);

// The byte array alone, appended to `out`: [97,98,99]
void encode_contingut(std::span<const std::uint8_t> contingut, std::string& out);

// Writers the server uses for its answers (compact, members in the order shown).
std::string encode_videojocs(const std::vector<VideojocAPI>& videojocs);
std::string encode_partides(const std::vector<PartidaGuardadaAPI>& partides);

// A JSON string literal with its quotes, escaped as JSON requires.
void encode_string(std::string_view text, std::string& out);

}  // namespace rovak::codec
