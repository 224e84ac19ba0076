#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace rovak::server {

// A server-side TLS configuration: a certificate chain and its private key, read from PEM files
// at start, and TLS 1.2 as the oldest version spoken.
class TlsContext {
public:
    static Result<std::shared_ptr<TlsContext>> load(const std::string& cert_path,
                                                    const std::string& key_path);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return m_ctx; }

private:
    explicit TlsContext(SSL_CTX* ctx) : m_ctx(ctx) {}
    SSL_CTX* m_ctx;
};

}  // namespace rovak::server
