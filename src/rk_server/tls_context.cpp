/*
 * Builds the server's TLS context from a certificate chain and a private key, and frees it when
 * its last owner lets go. Loading stops at the first step that fails and reports the path
 * concerned, with OpenSSL's reason where a file could not be read.
 */
#include "rk_server/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace rovak::server {
namespace {

// The reason of OpenSSL's most recent error, cleared from its queue.
std::string openssl_reason() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "error desconegut";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::load(const std::string& cert_path,
                                                     const std::string& key_path) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return make_error("No s'ha pogut preparar TLS: " + openssl_reason());
    // Ownership passes to the shared pointer before anything else can fail, so each early return
    // below frees ctx through the destructor.
    std::shared_ptr<TlsContext> out(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1)
        return make_error("No es pot llegir el certificat \"" + cert_path + "\": " + openssl_reason());
    if (SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1)
        return make_error("No es pot llegir la clau \"" + key_path + "\": " + openssl_reason());
    // Both files can load well on their own and still not belong together, so the pair is compared
    // before the context is handed out.
    if (SSL_CTX_check_private_key(ctx) != 1)
        return make_error("La clau \"" + key_path + "\" no és la del certificat \"" + cert_path + "\".");
    return out;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(m_ctx);
}

}  // namespace rovak::server
