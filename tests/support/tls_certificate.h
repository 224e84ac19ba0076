#pragma once

#include <string>

namespace rovak::test {

// A self-signed certificate for the name localhost, which can stand as its own authority,
// and its key, as PEM files.
void write_self_signed_certificate(const std::string& cert_path, const std::string& key_path);

}  // namespace rovak::test
