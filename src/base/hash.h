#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rovak {

// Lower-case hex SHA-256 of `data`, the form in which every hash is compared.
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);

// Lower-case hex SHA-256 of the file at `path`, read in fixed-size chunks so
// that memory use does not grow with the file; empty when it cannot be read.
std::string sha256_hex_of_file(const std::string& path);

}  // namespace rovak
