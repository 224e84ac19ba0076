#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace rovak::cli {

// `rovak --setup <url> <usuari>`: reads the password from the terminal without showing it (or
// a line of standard input when that is no terminal), checks the login against the server and
// only then writes the server section of the configuration. `ca_file`: the authorities to
// trust for that server, kept in the configuration. 0 on success; otherwise the reason is on
// `err` and the configuration file is as it was.
int run_setup(const std::string& url, const std::string& usuari, const std::optional<std::string>& ca_file,
              std::ostream& out, std::ostream& err);

}  // namespace rovak::cli
