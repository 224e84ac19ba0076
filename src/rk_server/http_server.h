#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rk_server/password.h"
#include "rk_server/store.h"

namespace rovak::server {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8000;  // 0: any free port, printed once listening
    // The JSON text of a 1 GiB save, which takes up to four bytes a byte ("255,"), and its name.
    std::size_t max_body = (std::size_t{8} << 30) + (std::size_t{1} << 20);
    std::string db_path;  // empty: the user's data folder
    // Cost of new password hashes; older accounts are rehashed to it at their next login.
    int pbkdf2_iterations = default_pbkdf2_iterations;
    // The wait before the first refused login of a name or address is answered; it doubles with
    // every further failure.
    int failed_login_delay_ms = 1000;
    // Password checks at once of names from addresses that have not signed in to them lately;
    // others are answered 429 at once. 0: no limit; -1: sized to the machine.
    int new_login_checks = -1;
    // Where to write the port once listening (the one chosen, with port 0); empty: nowhere.
    std::string port_file;
    // HTTPS instead of HTTP, with this certificate chain and key (PEM files).
    std::string tls_cert;
    std::string tls_key;
    int header_timeout_s = 10;  // to receive a request's line and headers
    int stall_timeout_s = 30;   // for each step of a body or an answer to move
    int idle_timeout_s = 30;    // for a kept-alive connection between requests
    std::size_t threads = 0;    // 0: sized to the machine
    // The memory that request bodies in flight may hold between them; past it, a new upload
    // waits a few seconds, then is answered 503 with Retry-After. At least the largest save.
    std::size_t upload_memory = std::size_t{1} << 30;
    // On SIGTERM, how long `/healthz` says "not ready" while requests are still served, before
    // the port closes: at least the time a load balancer takes to mark the server down.
    int drain_s = 0;
    // Load balancers whose X-Forwarded-For header names the real client, for the login throttle.
    std::vector<std::string> trusted_proxies;
    // Where to serve `GET /metrics`, apart from the protocol; no port: nowhere.
    std::string metrics_host;
    int metrics_port = -1;
    // Former contents kept per save.
    std::int64_t versions_per_partida = Store::VERSIONS_PER_DEFECTE;
    // Bytes of saves each account without a quota of its own may keep; 0 for no limit.
    std::int64_t quota = 0;
    // Speak zstd: take request bodies compressed with it (Content-Encoding: zstd), and compress
    // answers for clients that accept it, whenever that shrinks them. Off, the server neither
    // names it among its extensions nor takes a body compressed with it (415).
    bool zstd = true;
    // Keep saves named by a path inside the game's folder, and name `subcarpetes` among the
    // extensions. Off, such names are refused as before and clients keep to plain file names.
    bool subcarpetes = true;
    // The account owners' web page at / and under /web/; off, / answers as any unknown route.
    bool web = true;
    // How long a web sign-in lasts.
    int web_session_s = 12 * 3600;
};

// Serves the saved-games protocol until SIGINT or SIGTERM, and `GET /healthz` (200 while the
// database answers, without credentials, even with every worker busy) for load balancers. On a
// signal it reports not-ready on `/healthz` for the drain time, then stops accepting, lets the
// requests under way finish, and exits. Prints "rovak-server: escoltant a HOST:PORT"
// on standard output once the port is open, after writing the port to `port_file` (replaced
// whole and flushed to storage, so that a reader never sees half of it; a failure to write it
// ends the server), and one line per request on standard error.
// Returns the process's exit status.
int serve(const ServeOptions& options);

}  // namespace rovak::server
