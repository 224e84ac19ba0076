#pragma once

#include <string>
#include <string_view>

namespace rovak::codec {

// One segment of a request path with every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") as %XX with upper-case digits, so that a
// game or save name reaches the server as one segment whatever it holds.
std::string percent_encode(std::string_view segment);

}  // namespace rovak::codec
