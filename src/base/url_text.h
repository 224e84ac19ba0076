#pragma once

#include <string>
#include <string_view>

namespace rovak {

// `url` without the user-info part of its authority ("name:password@"), for
// showing it: a password written into the server's URL never reaches a printed
// line, the window or its saved settings.
std::string url_sense_credencials(std::string_view url);

}  // namespace rovak
