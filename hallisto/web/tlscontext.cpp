/*
 * Builds OpenSSL server contexts from certificate, key and DH files, and works out which TLS 1.2
 * suites the library can offer. The two jobs meet only through the caller: GetCipherList returns a
 * string that can be passed in as files.cipherList. A context is returned only when each setup
 * step has succeeded; otherwise it is freed here and the error text comes from OpenSSL's
 * per-thread error queue. The cipher list is cached in globals behind a lock.
 */
#include "hallisto/web/tlscontext.h"

#include "common/debugids.h"
#include "common/debuglog.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

constexpr size_t kCipherListBytes = 4096;

/**
 * TLS 1.2 suites with forward secrecy and authenticated encryption only, in order of preference:
 * every browser that runs the web pages has them; static-RSA key exchange and CBC suites are left out.
 */
constexpr const char* kAeadForwardSecretCiphers[] = {
    "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256",   "ECDHE-ECDSA-AES256-GCM-SHA384",
    "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305",
    "DHE-RSA-AES128-GCM-SHA256",     "DHE-RSA-AES256-GCM-SHA384",     "DHE-RSA-CHACHA20-POLY1305",
};
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Guards both globals below; the flag turns true only once g_cipherList holds a non-empty list.
std::mutex g_cipherListLock;
std::string g_cipherList;
bool g_cipherListBuilt = false;

// Takes the oldest queued error, the one nearest the cause, and empties the queue so that later
// entries don't show up in another step's message. With nothing queued the text ends in "unknown
// error".
std::string LibraryError(const char* step)
{
    std::string text = step;
    text += ": ";
    const unsigned long code = ERR_get_error();
    char reason[256] = "unknown error";
    if (code != 0)
        ERR_error_string_n(code, reason, sizeof reason);
    text += reason;
    ERR_clear_error();
    return text;
}

// Returns the number of bytes written, as OpenSSL expects; no terminating zero is needed. 0 means
// there is no phrase. A phrase longer than the buffer is cut to size.
int PassPhraseCallback(char* buffer, int size, int, void* user)
{
    const auto* phrase = static_cast<const std::string*>(user);
    if (!phrase || size <= 0)
        return 0;
    const int length = int(std::min<size_t>(phrase->size(), size_t(size)));
    std::memcpy(buffer, phrase->data(), size_t(length));
    return length;
}

bool LoadDhParameters(SSL_CTX* context, const std::string& file)
{
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (!bio)
        return false;
    EVP_PKEY* parameters = PEM_read_bio_Parameters(bio, nullptr);
    BIO_free(bio);
    if (!parameters)
        return false;
    // On success the context owns the parameters, so they are freed here only when the call fails.
    if (SSL_CTX_set0_tmp_dh_pkey(context, parameters) != 1) {
        EVP_PKEY_free(parameters);
        return false;
    }
    return true;
}

} // namespace

ssl_ctx_st* CreateServerTlsContext(const TlsServerFiles& files, std::string& error)
{
    // Errors left on this thread by earlier calls would otherwise be reported as the cause of a
    // failure here.
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        error = LibraryError("SSL_CTX_new");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_ciphersuites(context, kTls13Suites);
    // The callback reads the phrase during the key load below only.
    SSL_CTX_set_default_passwd_cb(context, PassPhraseCallback);
    SSL_CTX_set_default_passwd_cb_userdata(context, const_cast<std::string*>(&files.passPhrase));
    // The chain stops at the first failing step, so the queue still holds that step's error. The
    // key is checked against the certificate only after both are loaded. An empty cipherList skips
    // its step and leaves the library's default TLS 1.2 suites in place.
    const char* failed = nullptr;
    if (SSL_CTX_use_certificate_chain_file(context, files.certificateFile.c_str()) != 1)
        failed = "use_certificate_chain_file";
    else if (SSL_CTX_use_PrivateKey_file(context, files.privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        failed = "use_private_key_file";
    else if (SSL_CTX_check_private_key(context) != 1)
        failed = "check_private_key";
    else if (!LoadDhParameters(context, files.dhParametersFile))
        failed = "dh_parameters";
    else if (!files.cipherList.empty() && SSL_CTX_set_cipher_list(context, files.cipherList.c_str()) != 1)
        failed = "cipher_list";
    // The pointer refers to the caller's files, which may be gone while the context lives on.
    SSL_CTX_set_default_passwd_cb_userdata(context, nullptr);
    SSL_CTX_set_default_passwd_cb(context, nullptr);
    if (failed) {
        error = LibraryError(failed);
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

void FreeTlsContext(ssl_ctx_st* context)
{
    SSL_CTX_free(context);
}

std::string GetCipherList()
{
    std::lock_guard lock(g_cipherListLock);
    if (g_cipherListBuilt)
        return g_cipherList;
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    SSL* connection = context ? SSL_new(context) : nullptr;
    if (!connection) {
        Log::Error("ERROR: Unable to create a TLS connection object for the cipher list");
        SSL_CTX_free(context);
        return {};
    }
    std::vector<std::string> offered;
    // The library returns null past its last suite, which ends the loop.
    for (int priority = 0;; ++priority) {
        const char* name = SSL_get_cipher_list(connection, priority);
        if (!name)
            break;
        offered.emplace_back(name);
    }
    // The suites of the profile that the library offers, in the profile's order.
    std::string list;
    for (const char* name : kAeadForwardSecretCiphers) {
        if (std::find(offered.begin(), offered.end(), name) == offered.end())
            continue;
        // The 1 counts the separator: a 29-character name added to an empty list needs 30, well
        // under the limit.
        if (list.size() + std::strlen(name) + 1 >= kCipherListBytes)
            break;
        if (!list.empty())
            list += ':';
        list += name;
    }
    SSL_free(connection);
    SSL_CTX_free(context);
    // An empty result is not cached, so the next call builds again.
    if (list.empty())
        return {};
    g_cipherList = std::move(list);
    g_cipherListBuilt = true;
    return g_cipherList;
}
