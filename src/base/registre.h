#pragma once

#include <functional>
#include <string_view>

namespace rovak {

// Where a layer's lines go when it has something to tell the user. The lower
// layers never print: the command line sends their lines to its own streams,
// the window to its console, and tests keep them to look at. An empty function
// drops its lines.
struct Registre {
    // Ordinary lines, such as the HTTP client's "REQUEST <method> <url>" for each request.
    std::function<void(std::string_view)> linia;
    // Warnings, such as a password about to cross the network unencrypted.
    std::function<void(std::string_view)> avis;
};

}  // namespace rovak
