#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"

// The check of a listed save's name is private to the HTTP client; the harness
// compiles the client's source into itself to reach it.
#include "../src/rk_api/rk_api.cpp"

// A name the filter lets through becomes a file in the game's folder: it must
// name exactly one file inside that folder, never the folder, its parent or a
// path elsewhere.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view nom(reinterpret_cast<const char*>(data), size);
    if (!rovak::is_plain_file_name(nom)) return 0;
    FUZZ_CHECK(!nom.empty() && nom != "." && nom != "..");
    FUZZ_CHECK(nom.find('/') == std::string_view::npos);
    FUZZ_CHECK(nom.find('\0') == std::string_view::npos);
    const std::string path = "/jocs/Partides/" + std::string(nom);
    FUZZ_CHECK(rovak::last_path_component(path) == nom);
    return 0;
}
