#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "rk_gui/record.h"

// The window's settings record comes back from a file anyone can edit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = rovak::gui::read_record(text);
    if (!record) return 0;
    // What is written back never holds the password and reads back; writing
    // and writing that again reads back the same (text that is not UTF-8 may be mended once).
    const std::string written = rovak::gui::write_record(*record);
    auto again = rovak::gui::read_record(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->config_contrasenya.empty());
    FUZZ_CHECK(again->config_tancar_aplicacio == record->config_tancar_aplicacio);
    FUZZ_CHECK(again->config_sincronitzar_cada_x_minuts == record->config_sincronitzar_cada_x_minuts);
    auto third = rovak::gui::read_record(rovak::gui::write_record(*again));
    FUZZ_CHECK(third.has_value() && *third == *again);
    return 0;
}
