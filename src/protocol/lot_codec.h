#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/records.h"

namespace rovak::codec {

// Small saves travel many to a request, beside the one-save routes: a request and a commit
// cost the server more than a small save's bytes.
//
// An upload batch (POST .../videojocs/{joc}/lot) has one line per save: its condition, a
// space, then the save's upload record exactly as the one-save route takes it, and "\n":
//   - {"nom":"a.sav","contingut":[...]}      no condition
//   ! {"nom":"a.sav","contingut":[...]}      the save must not exist
//   <hash> {"nom":"a.sav","contingut":[...]} the save must hold the content of <hash>
// The answer is a JSON array with one outcome per line, in order: the status the one-save
// route would have answered, the stored hash when it was stored, the refusal's text when not.
struct LiniaLot {
    enum class Condicio { Cap, Absent, Hash };
    Condicio condicio = Condicio::Cap;
    std::string hash;
    PartidaGuardadaContingutAPI partida;
};

struct ResultatLot {
    std::string nom;
    int estat = 0;
    std::string hash;
    std::string missatge;
    bool operator==(const ResultatLot&) const = default;
};

void encode_linia_lot(LiniaLot::Condicio condicio, std::string_view hash, std::string_view nom,
                      std::span<const std::uint8_t> contingut, std::string& out);
// Every line of the body, decoded on its own: a line that is not one fails alone.
std::vector<Result<LiniaLot>> decode_lot(std::string_view body);

std::string encode_resultats_lot(const std::vector<ResultatLot>& resultats);
Result<std::vector<ResultatLot>> decode_resultats_lot(std::string_view json);

// A download batch (POST .../videojocs/{joc}/continguts) names the saves as a JSON array of
// strings; the answer has one content record per line, as the one-save route sends it, for
// each of them that exists and fits the answer, in the order asked. Saves left out are
// fetched one by one.
std::string encode_noms(std::span<const std::string> noms);
Result<std::vector<std::string>> decode_noms(std::string_view json);
void encode_linia_contingut(std::string_view nom, std::span<const std::uint8_t> contingut, std::string& out);
Result<std::vector<PartidaGuardadaContingutAPI>> decode_continguts(std::string_view body);

}  // namespace rovak::codec
