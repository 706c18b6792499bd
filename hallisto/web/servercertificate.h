#pragma once
// The server certificate in "SSL Certificates" of the program folder: the private certificate
// authority that signs it, made once, and the server's key and certificate. Every file is written
// through a temporary file, fsync and rename; keys and "ca.p12" are readable by the owner only.

#include <mutex>
#include <string>
#include <vector>

/** Registry values of the pass phrases; missing values give "kelpa" and "pelvanot". */
constexpr const char* kRegistryValueCaKeyPassPhrase = "CaKeyPassPhrase";
constexpr const char* kRegistryValueServerKeyPassPhrase = "ServerKeyPassPhrase";

/** Protects "server-ca-key.pem". */
std::string GetCaKeyPassPhrase();
/** Of a server key installed encrypted (the server's own key is written unencrypted). */
std::string GetServerKeyPassPhrase();

/** Held over every generation, installation and start-up's check of the certificate folder. */
std::mutex& GetCertificateFolderMutex();

/**
 * Creates the private certificate authority and the server certificate when the folder exists
 * without "server-crt.pem"; reports its own failures. A missing folder is not created.
 */
void EnsureServerCertificate();

/** The subject and names of a server certificate; the defaults are the system's own. */
struct CertificateSubject {
    std::string commonName = "localhost";
    std::string organization = "Tamsel Security Systems";
    std::string organizationalUnit = "IT Department";
    std::string country = "US";
    std::string stateRegion = "Colorado";
    /** DNS alternative names, in order. */
    std::vector<std::string> dnsNames{"localhost"};
    /** The card addresses (not loopback or link-local) come before the DNS names. */
    bool addressesFirst = false;
};

/**
 * Builds whatever of the authority is missing, then a new server key and a certificate for the
 * subject signed by the authority. "server-private.pem", "server-csr.pem", "server-ss-crt.pem",
 * "server-crt.pem" (the chain) and "ca.crt" are written only when every step succeeded. The caller
 * holds the folder mutex.
 */
bool IssueServerCertificate(const std::string& folder, const CertificateSubject& subject);

/**
 * A new key in "server-key-pair.pem" (it waits there until its certificate arrives) and its signing
 * request for the subject and its DNS names: "server-csr.pem" and its text form "server-csr.txt".
 * The caller holds the folder mutex.
 */
bool CreateSigningRequest(const std::string& folder, const CertificateSubject& subject);

enum class InstallResult { Refused, Pending, InForce };

/**
 * Installs an uploaded PEM certificate chain or private key (an encrypted key opens with the server
 * key pass phrase). A half that matches the other half in force, or the pending one, goes into
 * force with it; one that matches neither waits ("server-crt-pending.pem", "server-key-pair.pem").
 * Refused when the text does not parse. The caller holds the folder mutex.
 */
InstallResult InstallServerCertificate(const std::string& folder, const std::string& pem);
InstallResult InstallServerPrivateKey(const std::string& folder, const std::string& pem);

/**
 * Builds whatever of the authority is missing and a new server key and certificate signed by it
 * (CN localhost, alternative names localhost and the card addresses). "server-crt.pem" and
 * "ca.crt" are written only when every step succeeded. The caller holds the folder mutex.
 */
bool GenerateCertificates(const std::string& folder);

/** WriteFileReplacing with the mode, the rename flushed to disk with the folder; false on failure. */
bool WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode);
