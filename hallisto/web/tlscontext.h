#pragma once
// The TLS side of the server's endpoints: one builder of server contexts, shared by the web
// server's HTTPS listener and the TLS WebSocket endpoint, and the cipher list both offer.
// OpenSSL stays inside tlscontext.cpp; callers hold the context as an opaque pointer.

#include <string>

struct ssl_ctx_st;

/** The files of "SSL Certificates" an endpoint serves with. */
struct TlsServerFiles {
    std::string certificateFile;   // PEM chain, "server-crt.pem"
    std::string privateKeyFile;    // PEM key, "server-private.pem"
    std::string dhParametersFile;  // PEM DH parameters, "dh2048.pem"
    std::string cipherList;        // OpenSSL cipher string for TLS 1.2 (GetCipherList)
    std::string passPhrase;        // of an encrypted private key; never logged
};

/**
 * A server context with TLS 1.2 as its lowest version (TLS 1.3 with its AEAD suites), the certificate chain, the private key
 * (decrypted with the pass phrase), the DH parameters and the cipher list. Null on failure, with
 * `error` naming the failing step first: "use_certificate_chain_file", "use_private_key_file",
 * "check_private_key", "dh_parameters" or "cipher_list", then the library's reason. The caller owns
 * the context (FreeTlsContext, or hands it to an Asio ssl::context).
 */
ssl_ctx_st* CreateServerTlsContext(const TlsServerFiles& files, std::string& error);
void FreeTlsContext(ssl_ctx_st* context);

/**
 * The TLS 1.2 ciphers both endpoints offer, joined by ':': those with forward secrecy (ECDHE, DHE)
 * and authenticated encryption (GCM, ChaCha20-Poly1305) that the TLS library offers by default.
 * Built once, under a lock, at the first call that succeeds; empty when building failed (later
 * calls try again).
 */
std::string GetCipherList();
