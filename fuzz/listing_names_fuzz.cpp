#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

// The listing's names are filtered inside the HTTP client; the harness
// compiles the client's source into itself to test that filter.
#include "../src/rk_api/rk_api.cpp"

// A name the filter lets through becomes a file in the game's folder: it must
// name exactly one file inside that folder, never the folder, its parent or a
// path elsewhere. A game that includes its subfolders also takes paths, each of
// whose parts is such a name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view nom(reinterpret_cast<const char*>(data), size);
    if (rovak::es_nom_de_partida(nom, false)) {
        FUZZ_CHECK(!nom.empty() && nom != "." && nom != "..");
        FUZZ_CHECK(nom.find('/') == std::string_view::npos);
        FUZZ_CHECK(nom.find('\0') == std::string_view::npos);
        const std::string path = "/jocs/Partides/" + std::string(nom);
        FUZZ_CHECK(rovak::last_path_component(path) == nom);
    }
    if (rovak::es_nom_de_partida(nom, true)) {
        FUZZ_CHECK(nom.find('\0') == std::string_view::npos);
        std::string_view rest = nom;
        while (true) {
            const std::size_t slash = rest.find('/');
            const std::string_view part = rest.substr(0, slash);
            FUZZ_CHECK(!part.empty() && part != "." && part != "..");
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    return 0;
}
