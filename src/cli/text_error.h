#pragma once

#include <string>

#include "base/result.h"

namespace rovak::cli {

// An error as the command line tells it: its message, then what it means and what to check, on
// a line of its own, when the error carries that.
inline std::string text_error(const Error& error) {
    if (error.explicacio.empty()) return error.message;
    return error.message + "\n" + error.explicacio;
}

}  // namespace rovak::cli
