/*
 * Creates the server's TLS key and certificate files and puts supplied ones in force, all within
 * one folder. Issuing loads or makes a local authority, then signs a certificate for a new server
 * key with it. For a certificate signed elsewhere, CreateSigningRequest stores a waiting key, and
 * the two install functions put a key and a certificate in force as soon as they match, in
 * whichever order they arrive. The half that arrives first waits in a pending file while the
 * current pair stays in use. Only EnsureServerCertificate locks the folder mutex here; the
 * functions it calls must not, as the mutex is not recursive.
 */
#include "hallisto/web/servercertificate.h"

#include "common/debuglog.h"
#include "common/networkcards.h"
#include "common/registryprofile.h"
#include "hallisto/core/application.h"
#include "hallisto/core/mainwindow.h"
#include "platform/files.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDefaultCaKeyPassPhrase = "kelpa";
constexpr const char* kDefaultServerKeyPassPhrase = "pelvanot";
constexpr int kAuthorityDays = 3650;
constexpr int kServerDays = 398;
// Files that hold a private key are readable by their owner alone; certificates and requests are
// readable by everyone.
constexpr unsigned kPrivateMode = 0600;
constexpr unsigned kPublicMode = 0644;

// Lets Owned<T> pick the matching OpenSSL free function by pointer type. A further type needs its
// own overload here, or its Owned does not compile.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Deleter>;

std::string InFolder(const std::string& folder, const char* name)
{
    return (std::filesystem::path(folder) / name).string();
}

// The error_code form makes a path that cannot be examined count as missing instead of throwing.
bool Exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Takes the oldest entry of this thread's OpenSSL error queue, which is the first thing that
// failed, and drops the rest so that they cannot turn up in a later report. "unknown" means that
// OpenSSL recorded nothing, as when a file write failed.
std::string LibraryError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

// The data pointer leads into the BIO's own memory, so the text is copied before the BIO goes. The
// explicit length keeps zero bytes, which the binary PKCS#12 form may contain.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, size_t(length)) : std::string();
}

// An empty stored value is treated like an absent one.
std::string ReadRegistryPassPhrase(const char* name, const char* fallback)
{
    std::string value;
    if (GetRegistryProfile().ReadRegistryString(name, value, 127) && !value.empty())
        return value;
    return fallback;
}

// OpenSSL calls this only for an encrypted PEM key and takes the returned length, so no terminator
// is written. A phrase that does not fit is refused with 0, not cut: with a buffer of 1024 bytes,
// 1023 characters pass and 1024 do not.
int PassPhraseCallback(char* buffer, int size, int, void* user)
{
    const std::string& phrase = *static_cast<const std::string*>(user);
    if (size <= 0 || phrase.size() >= size_t(size))
        return 0;
    phrase.copy(buffer, phrase.size());
    return int(phrase.size());
}

Owned<EVP_PKEY> GenerateRsaKey()
{
    return Owned<EVP_PKEY>(EVP_RSA_gen(2048));
}

// The const_cast only satisfies the callback's void pointer; PassPhraseCallback just reads the
// phrase. An unencrypted key loads as well, without the phrase being asked for.
Owned<EVP_PKEY> LoadPrivateKey(const std::string& path, const std::string& passPhrase)
{
    Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio)
        return nullptr;
    return Owned<EVP_PKEY>(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, PassPhraseCallback, const_cast<std::string*>(&passPhrase)));
}

// Reads the first certificate of the file only. In "server-crt.pem" that is the server's own, with
// the authority's behind it.
Owned<X509> LoadCertificate(const std::string& path)
{
    Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio)
        return nullptr;
    return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// An empty phrase selects no cipher, so the key is written unencrypted; the server's own keys are
// written that way, the authority's key with its phrase. An empty result means failure.
std::string KeyPem(EVP_PKEY* key, const std::string& passPhrase)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    const EVP_CIPHER* cipher = passPhrase.empty() ? nullptr : EVP_des_ede3_cbc();
    if (!PEM_write_bio_PrivateKey(bio.get(), key, cipher,
                                  reinterpret_cast<const unsigned char*>(passPhrase.data()), int(passPhrase.size()),
                                  nullptr, nullptr))
        return {};
    return BioText(bio.get());
}

std::string CertificatePem(X509* certificate)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509(bio.get(), certificate))
        return {};
    return BioText(bio.get());
}

std::string RequestPem(X509_REQ* request)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!PEM_write_bio_X509_REQ(bio.get(), request))
        return {};
    return BioText(bio.get());
}

// The first -1 takes the length from the terminator, the second appends at the end, so the order
// of the calls is the order within the name. OpenSSL enforces field limits: a country of three
// letters fails here.
bool AddNameEntry(X509_NAME* name, const char* field, const std::string& value)
{
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                      -1, -1, 0) == 1;
}

bool SetRandomSerial(X509* certificate)
{
    Owned<BIGNUM> serial(BN_new());
    // 159 bits: positive and within the 20 octets a serial may hold.
    if (!serial || !BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
        return false;
    // Writes into the serial number the certificate already owns, so there is nothing to attach or
    // free.
    return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// The context gives OpenSSL the certificates from which "hash" and "keyid" values are derived. The
// certificate must therefore have its public key, and the issuer its subject key identifier,
// before such an extension is added. X509_add_ext stores a copy, so the extension is still freed
// here.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

/** The subject's DNS names and every card address but loopback and link-local. */
Owned<GENERAL_NAMES> ServerAlternativeNames(const CertificateSubject& subject)
{
    Owned<GENERAL_NAMES> names(GENERAL_NAMES_new());
    bool ok = true;
    auto add = [&](int type, const std::string& text) {
        // Parses the text by type, so an address becomes its binary form. A successful push hands
        // the name to the list; only a failed one leaves it to be freed here.
        GENERAL_NAME* name = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, text.c_str(), 0);
        if (!name || sk_GENERAL_NAME_push(names.get(), name) <= 0) {
            GENERAL_NAME_free(name);
            ok = false;
        }
    };
    auto addAddresses = [&] {
        const int count = GetNetworkCardIpAddressCount();
        for (int i = 0; i < count; ++i) {
            const std::string address = GetNetworkCardIpAddress(i);
            if (!address.empty() && address.rfind("127", 0) != 0 && address.rfind("169", 0) != 0)
                add(GEN_IPADD, address);
        }
    };
    if (subject.addressesFirst)
        addAddresses();
    for (const std::string& dns : subject.dnsNames)
        add(GEN_DNS, dns);
    if (!subject.addressesFirst)
        addAddresses();
    // One name that cannot be parsed fails the whole list, so no certificate is issued with a name
    // silently missing.
    return ok ? std::move(names) : nullptr;
}

// The name comes from the default subject, not from the one a certificate is being issued for, so
// the authority does not depend on who is first to need it.
Owned<X509> MakeAuthorityCertificate(EVP_PKEY* key)
{
    const CertificateSubject defaults;
    Owned<X509> certificate(X509_new());
    // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    if (!certificate || !X509_set_version(certificate.get(), 2) || !SetRandomSerial(certificate.get()))
        return nullptr;
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (!AddNameEntry(name, "C", defaults.country) || !AddNameEntry(name, "ST", defaults.stateRegion) ||
        !AddNameEntry(name, "CN", defaults.organization) || !AddNameEntry(name, "O", defaults.organization) ||
        !AddNameEntry(name, "OU", defaults.organizationalUnit + " Root Authority"))
        return nullptr;
    // The issuer is the certificate's own subject, which makes it self-signed.
    if (!X509_set_issuer_name(certificate.get(), name) || !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kAuthorityDays, 0, nullptr) ||
        !X509_set_pubkey(certificate.get(), key))
        return nullptr;
    X509* self = certificate.get();
    // The order of the last two matters: the authority key identifier is taken from the issuer's
    // subject key identifier, and the issuer is this same certificate.
    if (!AddExtension(self, self, NID_basic_constraints, "critical,CA:TRUE") ||
        !AddExtension(self, self, NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !AddExtension(self, self, NID_subject_key_identifier, "hash") ||
        !AddExtension(self, self, NID_authority_key_identifier, "keyid:always"))
        return nullptr;
    // Signing comes last because the signature covers everything set above; a later change would
    // invalidate it.
    if (!X509_sign(self, key, EVP_sha256()))
        return nullptr;
    return certificate;
}

// Builds a request signed with the server's own key, which proves possession of it. The names stay
// with the caller, who can use them again for the certificate.
Owned<X509_REQ> MakeServerRequest(EVP_PKEY* key, const CertificateSubject& subject, GENERAL_NAMES* names)
{
    Owned<X509_REQ> request(X509_REQ_new());
    // Requests have a single version, written as 0.
    if (!request || !X509_REQ_set_version(request.get(), 0))
        return nullptr;
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    if (!AddNameEntry(name, "CN", subject.commonName) || !AddNameEntry(name, "O", subject.organization) ||
        !AddNameEntry(name, "OU", subject.organizationalUnit) || !AddNameEntry(name, "C", subject.country) ||
        !AddNameEntry(name, "ST", subject.stateRegion))
        return nullptr;
    if (!X509_REQ_set_pubkey(request.get(), key))
        return nullptr;
    // A request has no extension field of its own; the alternative names travel in an attribute
    // that X509_REQ_add_extensions encodes from this stack.
    STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* altNames = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    const bool added = altNames && sk_X509_EXTENSION_push(extensions, altNames) > 0 &&
                       X509_REQ_add_extensions(request.get(), extensions) == 1;
    // If the push failed, the stack does not own the extension and the pop_free below would miss
    // it. After a successful push, freeing it here as well would free it twice.
    if (!added && altNames && sk_X509_EXTENSION_num(extensions) == 0)
        X509_EXTENSION_free(altNames);
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    if (!added || !X509_REQ_sign(request.get(), key, EVP_sha256()))
        return nullptr;
    return request;
}

// Takes subject and public key from the request, but the alternative names from the caller's list;
// extensions inside the request are not read.
Owned<X509> MakeServerCertificate(X509_REQ* request, GENERAL_NAMES* names, X509* authority, EVP_PKEY* authorityKey)
{
    Owned<X509> certificate(X509_new());
    if (!certificate || !X509_set_version(certificate.get(), 2) || !SetRandomSerial(certificate.get()))
        return nullptr;
    // X509_REQ_get_pubkey returns a reference of its own, which has to be released.
    Owned<EVP_PKEY> key(X509_REQ_get_pubkey(request));
    if (!key || !X509_set_subject_name(certificate.get(), X509_REQ_get_subject_name(request)) ||
        !X509_set_issuer_name(certificate.get(), X509_get_subject_name(authority)) ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kServerDays, 0, nullptr) ||
        !X509_set_pubkey(certificate.get(), key.get()))
        return nullptr;
    // The authority is passed as issuer, so its certificate must carry a subject key identifier:
    // "keyid:always" fails without one.
    X509* self = certificate.get();
    if (!AddExtension(self, authority, NID_basic_constraints, "CA:FALSE") ||
        !AddExtension(self, authority, NID_key_usage, "digitalSignature,keyEncipherment") ||
        !AddExtension(self, authority, NID_ext_key_usage, "serverAuth") ||
        !AddExtension(self, authority, NID_subject_key_identifier, "hash") ||
        !AddExtension(self, authority, NID_authority_key_identifier, "keyid:always") ||
        X509_add1_ext_i2d(self, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) != 1)
        return nullptr;
    // The authority's key signs here, not the server's, whose public half is already in the
    // certificate.
    if (!X509_sign(self, authorityKey, EVP_sha256()))
        return nullptr;
    return certificate;
}

// Packs key and certificate into one binary PKCS#12 text; the zeros leave algorithms and iteration
// counts to the library's defaults. Empty on failure.
std::string PkcsTwelve(X509* certificate, EVP_PKEY* key)
{
    Owned<PKCS12> bundle(PKCS12_create("", nullptr, key, certificate, nullptr, 0, 0, 0, 0, 0));
    if (!bundle)
        return {};
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!i2d_PKCS12_bio(bio.get(), bundle.get()))
        return {};
    return BioText(bio.get());
}

} // namespace

std::string GetCaKeyPassPhrase()
{
    return ReadRegistryPassPhrase(kRegistryValueCaKeyPassPhrase, kDefaultCaKeyPassPhrase);
}

std::string GetServerKeyPassPhrase()
{
    return ReadRegistryPassPhrase(kRegistryValueServerKeyPassPhrase, kDefaultServerKeyPassPhrase);
}

// One mutex for the whole process, created on first use. It has to be held around a complete
// operation, since an install reads several files, compares them and then writes more than one.
std::mutex& GetCertificateFolderMutex()
{
    static std::mutex mutex;
    return mutex;
}

bool WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode)
{
    if (WriteFileReplacing(path, content, mode) != WriteResult::Written)
        return false;
    // Syncing the folder makes the new directory entry itself last through a power failure. A path
    // without a folder part gives an empty parent, hence the ".".
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not change the result, as the content is
    // already in place.
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

namespace {

/** The authority's key and certificate, made where missing (with "ca.p12"); false when unusable. */
bool PrepareAuthority(const std::string& folder, Owned<EVP_PKEY>& caKey, Owned<X509>& authority)
{
    const std::string passPhrase = GetCaKeyPassPhrase();
    const std::string caKeyFile = InFolder(folder, "server-ca-key.pem");
    const std::string caCertificateFile = InFolder(folder, "server-ca-crt.pem");

    // The key comes before the certificate, which is made from it. If only the key file exists, a
    // new certificate is made for that key; if only the certificate exists, the new key cannot
    // match it and the check further down fails.
    if (!Exists(caKeyFile)) {
        caKey = GenerateRsaKey();
        // An empty text stands for a failed generation as well as a failed encoding, so one test
        // covers both.
        const std::string pem = caKey ? KeyPem(caKey.get(), passPhrase) : std::string();
        if (pem.empty() || !WriteFileAtomically(caKeyFile, pem, kPrivateMode)) {
            DebugPrint("***ERROR*** SSL CA Key failed to generate .. Reason: %s", LibraryError());
            return false;
        }
        WriteLogLine("[SSL] CA Key generated");
    } else {
        // A key that exists but cannot be read, for instance after its pass phrase changed, is an
        // error and not replaced: a new authority would be unknown to clients that trust the
        // present one.
        caKey = LoadPrivateKey(caKeyFile, passPhrase);
        if (!caKey) {
            DebugPrint("***ERROR*** SSL CA Key cannot be read .. Reason: %s", LibraryError());
            return false;
        }
    }

    if (!Exists(caCertificateFile)) {
        authority = MakeAuthorityCertificate(caKey.get());
        const std::string pem = authority ? CertificatePem(authority.get()) : std::string();
        if (pem.empty() || !WriteFileAtomically(caCertificateFile, pem, kPublicMode)) {
            DebugPrint("***ERROR*** SSL CA Root Certificate failed to generate .. Reason: %s", LibraryError());
            return false;
        }
        WriteLogLine("[SSL] CA Root Certificate generated");
    } else {
        authority = LoadCertificate(caCertificateFile);
        // Compares the certificate's public key with the loaded key; a mismatched pair would sign
        // certificates that do not verify against this authority.
        if (!authority || X509_check_private_key(authority.get(), caKey.get()) != 1) {
            DebugPrint("***ERROR*** SSL CA Root Certificate cannot be read or does not match its key");
            ERR_clear_error();
            return false;
        }
    }

    // Issuing does not need the bundle, so a failure is only logged, and the next call tries again
    // because the file is still missing.
    const std::string bundleFile = InFolder(folder, "ca.p12");
    if (!Exists(bundleFile)) {
        const std::string bundle = PkcsTwelve(authority.get(), caKey.get());
        if (bundle.empty() || !WriteFileAtomically(bundleFile, bundle, kPrivateMode))
            DebugPrint("***ERROR***: Unabled to generate ca.p12 file ... Reason: %s", LibraryError());
    }
    return true;
}

} // namespace

bool IssueServerCertificate(const std::string& folder, const CertificateSubject& subject)
{
    Owned<EVP_PKEY> caKey;
    Owned<X509> authority;
    if (!PrepareAuthority(folder, caKey, authority))
        return false;
    // Every issue makes a new server key but keeps the authority, so clients that trust the
    // authority accept the new certificate too.
    Owned<EVP_PKEY> serverKey = GenerateRsaKey();
    Owned<GENERAL_NAMES> names = ServerAlternativeNames(subject);
    // A null from an earlier step passes down this chain, so the single test of `certificate`
    // catches a failure in any of them.
    Owned<X509_REQ> request = serverKey && names ? MakeServerRequest(serverKey.get(), subject, names.get()) : nullptr;
    Owned<X509> certificate =
        request ? MakeServerCertificate(request.get(), names.get(), authority.get(), caKey.get()) : nullptr;
    if (!certificate) {
        DebugPrint("ERROR: GENERATE_CRT: Reason: %s", LibraryError());
        return false;
    }
    // All four texts are ready before the first file is touched, so an encoding failure leaves the
    // folder's server files as they were. In the chain the server's certificate precedes the
    // authority's, the order TLS expects.
    const std::string keyPem = KeyPem(serverKey.get(), {});
    const std::string requestPem = RequestPem(request.get());
    const std::string certificatePem = CertificatePem(certificate.get());
    const std::string authorityPem = CertificatePem(authority.get());
    // The key first and the chain last: "server-crt.pem" is never older than its key.
    if (keyPem.empty() || requestPem.empty() || certificatePem.empty() || authorityPem.empty() ||
        !WriteFileAtomically(InFolder(folder, "server-private.pem"), keyPem, kPrivateMode) ||
        !WriteFileAtomically(InFolder(folder, "server-csr.pem"), requestPem, kPublicMode) ||
        !WriteFileAtomically(InFolder(folder, "server-ss-crt.pem"), certificatePem, kPublicMode) ||
        !WriteFileAtomically(InFolder(folder, "ca.crt"), authorityPem, kPublicMode) ||
        !WriteFileAtomically(InFolder(folder, "server-crt.pem"), certificatePem + authorityPem, kPublicMode)) {
        DebugPrint("ERROR: GENERATE_CRT: the server certificate files cannot be written");
        return false;
    }
    return true;
}

bool GenerateCertificates(const std::string& folder)
{
    CertificateSubject subject;
    // The suffix marks the server certificate's subject only; the authority's name is built from
    // untouched defaults.
    subject.organizationalUnit += " Self-Signed";
    if (!IssueServerCertificate(folder, subject))
        return false;
    WriteLogLine("[SSL] Self-signed Certificate generated");
    return true;
}

// Makes a new key and a request for an outside authority. The key goes to "server-key-pair.pem",
// not "server-private.pem", so the pair in force keeps working until InstallServerCertificate
// receives a certificate that fits the waiting key. Unlike an issued certificate, the request
// names DNS names only, no card addresses.
bool CreateSigningRequest(const std::string& folder, const CertificateSubject& subject)
{
    Owned<EVP_PKEY> key = GenerateRsaKey();
    CertificateSubject names = subject;
    Owned<GENERAL_NAMES> altNames(GENERAL_NAMES_new());
    bool ok = key && altNames;
    for (const std::string& dns : names.dnsNames) {
        GENERAL_NAME* name = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_DNS, dns.c_str(), 0);
        if (!name || sk_GENERAL_NAME_push(altNames.get(), name) <= 0) {
            GENERAL_NAME_free(name);
            // The loop runs on after a bad name, but the request is then not made.
            ok = false;
        }
    }
    Owned<X509_REQ> request = ok ? MakeServerRequest(key.get(), subject, altNames.get()) : nullptr;
    if (!request) {
        DebugPrint("ERROR: GENERATE_CSR: Reason: %s", LibraryError());
        return false;
    }
    Owned<BIO> text(BIO_new(BIO_s_mem()));
    const std::string keyPem = KeyPem(key.get(), {});
    const std::string requestPem = RequestPem(request.get());
    if (!text || !X509_REQ_print(text.get(), request.get()) || keyPem.empty() || requestPem.empty() ||
        !WriteFileAtomically(InFolder(folder, "server-key-pair.pem"), keyPem, kPrivateMode) ||
        !WriteFileAtomically(InFolder(folder, "server-csr.pem"), requestPem, kPublicMode) ||
        !WriteFileAtomically(InFolder(folder, "server-csr.txt"), BioText(text.get()), kPublicMode)) {
        DebugPrint("ERROR: GENERATE_CSR: the request files cannot be written");
        return false;
    }
    return true;
}

namespace {

// Limits the texts to be parsed, which also keeps their sizes within the int that the BIO
// functions take.
constexpr size_t kMaxInstallBytes = 64 * 1024;

/** The first certificate of a PEM chain when every certificate of it parses; null otherwise. */
Owned<X509> ParseChain(const std::string& pem)
{
    if (pem.empty() || pem.size() > kMaxInstallBytes)
        return nullptr;
    // The BIO reads the caller's text in place, so `pem` must outlive it.
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    Owned<X509> first(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!first)
        return nullptr;
    // Later certificates are parsed and dropped at once; the loop only finds out where parsing
    // stops, and the error below tells why.
    while (Owned<X509> next{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    }
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    // The end of the text is the only failure a whole chain ends with.
    if (error != 0 && ERR_GET_REASON(error) != PEM_R_NO_START_LINE)
        return nullptr;
    return first;
}

// Accepts a plain key or one encrypted with the server key's pass phrase; null for an empty,
// oversized or unreadable text.
Owned<EVP_PKEY> ParseKey(const std::string& pem)
{
    if (pem.empty() || pem.size() > kMaxInstallBytes)
        return nullptr;
    const std::string passPhrase = GetServerKeyPassPhrase();
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    Owned<EVP_PKEY> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, PassPhraseCallback, const_cast<std::string*>(&passPhrase)));
    ERR_clear_error();
    return key;
}

// Null arguments simply do not match, so callers can pass on the result of a missing or unreadable
// file. A mismatch leaves an entry in the error queue, which is cleared so that later reports do
// not show it.
bool Matches(X509* certificate, EVP_PKEY* key)
{
    const bool match = certificate && key && X509_check_private_key(certificate, key) == 1;
    ERR_clear_error();
    return match;
}

// A missing file gives an empty text, which the parsers refuse. Reading stops once the limit is
// passed: at 65536 bytes one more block is still read, giving up to 69632, and the parsers refuse
// that as too large instead of seeing a cut text.
std::string ReadText(const std::string& path)
{
    Owned<BIO> bio(BIO_new_file(path.c_str(), "rb"));
    std::string text;
    char buffer[4096];
    int n = 0;
    while (bio && text.size() <= kMaxInstallBytes && (n = BIO_read(bio.get(), buffer, sizeof(buffer))) > 0)
        text.append(buffer, size_t(n));
    ERR_clear_error();
    return text;
}

void Remove(const std::string& path)
{
    std::error_code error;
    std::filesystem::remove(path, error);
}

} // namespace

// Tries the key in force first, then the waiting one. Refused means that the text is no whole
// chain or a file could not be written; Pending means that no stored key fits yet.
InstallResult InstallServerCertificate(const std::string& folder, const std::string& pem)
{
    Owned<X509> certificate = ParseChain(pem);
    if (!certificate)
        return InstallResult::Refused;
    const std::string keyFile = InFolder(folder, "server-private.pem");
    const std::string pendingKeyFile = InFolder(folder, "server-key-pair.pem");
    const std::string pendingFile = InFolder(folder, "server-crt-pending.pem");
    const std::string keyText = ReadText(keyFile);
    // The temporary key lives until the end of the full condition, so the raw pointer stays valid
    // during the comparison.
    if (Matches(certificate.get(), ParseKey(keyText).get())) {
        if (!WriteFileAtomically(InFolder(folder, "server-crt.pem"), pem, kPublicMode))
            return InstallResult::Refused;
        // An older waiting certificate is dropped, so a key arriving later cannot bring it back
        // over this one.
        Remove(pendingFile);
        return InstallResult::InForce;
    }
    const std::string pendingKeyText = ReadText(pendingKeyFile);
    if (Matches(certificate.get(), ParseKey(pendingKeyText).get())) {
        // The key first: a certificate in force never goes without its key.
        if (!WriteFileAtomically(keyFile, pendingKeyText, kPrivateMode) ||
            !WriteFileAtomically(InFolder(folder, "server-crt.pem"), pem, kPublicMode))
            return InstallResult::Refused;
        // The waiting files go only after both writes succeeded; a failed write leaves them for
        // another attempt.
        Remove(pendingKeyFile);
        Remove(pendingFile);
        return InstallResult::InForce;
    }
    // The certificate waits here for InstallServerPrivateKey, replacing any that waited before.
    return WriteFileAtomically(pendingFile, pem, kPublicMode) ? InstallResult::Pending : InstallResult::Refused;
}

// The counterpart of InstallServerCertificate: the key is compared with the certificate in force,
// then with the waiting one, and is otherwise stored as waiting itself.
InstallResult InstallServerPrivateKey(const std::string& folder, const std::string& pem)
{
    Owned<EVP_PKEY> key = ParseKey(pem);
    if (!key)
        return InstallResult::Refused;
    const std::string keyFile = InFolder(folder, "server-private.pem");
    const std::string pendingKeyFile = InFolder(folder, "server-key-pair.pem");
    const std::string pendingFile = InFolder(folder, "server-crt-pending.pem");
    Owned<X509> inForce = LoadCertificate(InFolder(folder, "server-crt.pem"));
    ERR_clear_error();
    if (Matches(inForce.get(), key.get())) {
        if (!WriteFileAtomically(keyFile, pem, kPrivateMode))
            return InstallResult::Refused;
        Remove(pendingKeyFile);
        return InstallResult::InForce;
    }
    Owned<X509> pending = LoadCertificate(pendingFile);
    ERR_clear_error();
    if (Matches(pending.get(), key.get())) {
        // The file's text is copied, not the parsed certificate, because LoadCertificate keeps
        // only the first and the intermediates behind it would be lost.
        const std::string chain = ReadText(pendingFile);
        if (!WriteFileAtomically(keyFile, pem, kPrivateMode) ||
            !WriteFileAtomically(InFolder(folder, "server-crt.pem"), chain, kPublicMode))
            return InstallResult::Refused;
        Remove(pendingKeyFile);
        Remove(pendingFile);
        return InstallResult::InForce;
    }
    // Takes the place of any key already waiting, including one made by CreateSigningRequest.
    return WriteFileAtomically(pendingKeyFile, pem, kPrivateMode) ? InstallResult::Pending : InstallResult::Refused;
}

void EnsureServerCertificate()
{
    const std::string folder = GetApplication().GetCertificateFolder();
    std::error_code error;
    if (folder.empty() || !std::filesystem::is_directory(folder, error))
        return;
    // The lock is taken before the check, so two callers cannot both find the file missing and
    // generate at once.
    std::lock_guard lock(GetCertificateFolderMutex());
    // Only the presence of the chain file counts; an existing certificate, installed or generated,
    // is not replaced here.
    if (Exists(InFolder(folder, "server-crt.pem")))
        return;
    GenerateCertificates(folder);
}
