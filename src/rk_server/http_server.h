#pragma once

#include <cstddef>
#include <string>

#include "rk_server/password.h"

namespace rovak::server {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8000;  // 0: any free port, printed once listening
    std::size_t max_body = std::size_t{256} << 20;
    std::string db_path;  // empty: the user's data folder
    // Cost of the stand-in derivation for unknown users; accounts carry their own count.
    int pbkdf2_iterations = default_pbkdf2_iterations;
};

// Serves the saved-games protocol until SIGINT or SIGTERM. Prints
// "rovak-server: escoltant a HOST:PORT" on standard output once the port is open, and one line
// per request on standard error. Returns the process's exit status.
int serve(const ServeOptions& options);

}  // namespace rovak::server
