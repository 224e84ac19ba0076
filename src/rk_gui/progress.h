#pragma once

#include <string_view>

#include "base/registre.h"

namespace rovak::gui {

// Writes one whole line to standard output and flushes it, so lines from the
// window, the worker and the listener never interleave and show at once when
// the output is a pipe.
void print_line(std::string_view line);

// The same on standard error.
void print_error_line(std::string_view line);

// The HTTP client's request lines on standard output and its warnings on
// standard error, written as above.
Registre registre_consola();

}  // namespace rovak::gui
