#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "rovak/config.h"

// The configuration file is the user's to edit: any text must be read or
// refused, and what is read must survive being written and read again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = rovak::config_from_toml(text);
    if (!config.ok()) return 0;
    auto again = rovak::config_from_toml(rovak::config_to_toml(*config));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *config);
    return 0;
}
