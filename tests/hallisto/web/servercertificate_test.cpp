// Start-up's private certificate authority and server certificate, checked with the openssl
// command on the files the running program wrote into its data folder.

#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <csignal>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace servercertificatetest {

namespace {

using namespace webfixture;

// The first test looks up each of these names in the checksum listing after the first start. It is
// a search for the names alone, so a further file in the folder does not fail it.
constexpr const char* kFiles[] = {"server-ca-key.pem", "server-ca-crt.pem", "ca.p12",         "ca.crt",
                                  "server-private.pem", "server-csr.pem",   "server-ss-crt.pem", "server-crt.pem"};

/** The openssl command run in the certificate folder; its exit code and output. */
CommandResult OpensslIn(const WebTestServer& server, const std::string& arguments)
{
    // The arguments reach the shell unquoted, which is what lets a caller add a redirection such
    // as "</dev/null". The error stream is joined in because openssl writes part of its results
    // and its error messages there, and the checks print that text when they fail.
    return RunCommand("cd '" + server.CertificateFile("") + "' && openssl " + arguments + " 2>&1");
}

// One line per file with the hash in front, so the sort orders by hash and not by name. Two equal
// results mean the same file names with the same bytes; an added, removed or rewritten file
// changes the text.
std::string Checksums(const WebTestServer& server)
{
    return RunCommand("cd '" + server.CertificateFile("") + "' && sha256sum * | sort").output;
}

TEST(ServerCertificateTest, StartWithoutCertificateBuildsAuthorityAndServerCertificateOnce)
{
    WebFixtureOptions options;
    options.certificates = false;
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    // The files and the HTTPS port are examined from here on, so the test stops if the message
    // does not come.
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections"));

    // This checks the chain: ca.crt has to be the issuer of the server certificate. The exit code
    // and the printed name are both tested.
    const CommandResult verify = OpensslIn(server, "verify -CAfile ca.crt server-ss-crt.pem");
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    EXPECT_NE(verify.output.find("server-ss-crt.pem: OK"), std::string::npos) << verify.output;

    // The expected text pins the order of the alternative names too: localhost first, then the two
    // addresses.
    const CommandResult text = OpensslIn(server, "x509 -noout -subject -ext subjectAltName -in server-ss-crt.pem");
    EXPECT_NE(text.output.find("CN = localhost"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("OU = IT Department Self-Signed"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("DNS:localhost, IP Address:10.200.0.1, IP Address:10.200.0.2"), std::string::npos)
        << text.output;
    // 398 days from now: the certificate holds at 397 days and has ended at 399.
    EXPECT_EQ(OpensslIn(server, "x509 -noout -checkend 34300800 -in server-ss-crt.pem").exitCode, 0);
    // With -checkend N openssl exits with 0 if the certificate is still valid N seconds from now.
    // 397 * 86400 = 34300800 must pass and 399 * 86400 = 34473600 must fail, which leaves a day on
    // either side of 398 for the time the test itself takes.
    EXPECT_NE(OpensslIn(server, "x509 -noout -checkend 34473600 -in server-ss-crt.pem").exitCode, 0);
    const CommandResult extensions = OpensslIn(server, "x509 -noout -ext basicConstraints,keyUsage,extendedKeyUsage "
                                                       "-in server-ss-crt.pem");
    EXPECT_NE(extensions.output.find("CA:FALSE"), std::string::npos) << extensions.output;
    EXPECT_NE(extensions.output.find("Digital Signature, Key Encipherment"), std::string::npos) << extensions.output;
    EXPECT_NE(extensions.output.find("TLS Web Server Authentication"), std::string::npos) << extensions.output;
    // The authority needs the opposite of the server certificate: CA:TRUE and the right to sign
    // certificates, without which openssl would not accept it as an issuer.
    const CommandResult authority =
        OpensslIn(server, "x509 -noout -subject -ext basicConstraints,keyUsage -in server-ca-crt.pem");
    EXPECT_NE(authority.output.find("critical"), std::string::npos) << authority.output;
    EXPECT_NE(authority.output.find("CA:TRUE"), std::string::npos) << authority.output;
    EXPECT_NE(authority.output.find("Certificate Sign, CRL Sign"), std::string::npos) << authority.output;
    EXPECT_NE(authority.output.find("OU = IT Department Root Authority"), std::string::npos) << authority.output;

    // The right passphrase opens the key and a wrong one must not. The second check matters
    // because an unencrypted key would pass the first with whatever passphrase is given. Naming
    // one with -passin also keeps openssl from waiting at a prompt.
    EXPECT_EQ(OpensslIn(server, "rsa -in server-ca-key.pem -passin pass:kelpa -check -noout").exitCode, 0);
    EXPECT_NE(OpensslIn(server, "rsa -in server-ca-key.pem -passin pass:wrong -check -noout").exitCode, 0);
    EXPECT_EQ(OpensslIn(server, "rsa -in server-private.pem -passin pass: -check -noout").exitCode, 0);
    EXPECT_EQ(OpensslIn(server, "pkcs12 -in ca.p12 -passin pass: -noout").exitCode, 0);
    // A signing request is signed with its own key; -verify checks that signature against the
    // public key inside the request.
    EXPECT_EQ(OpensslIn(server, "req -verify -noout -in server-csr.pem").exitCode, 0);
    // stat prints the files in the order they are named, so the expected text is fixed: mode 600
    // lets the owner alone read and write.
    EXPECT_EQ(RunCommand("cd '" + server.CertificateFile("") +
                         "' && stat -c '%n %a' server-ca-key.pem server-private.pem ca.p12")
                  .output,
              "server-ca-key.pem 600\nserver-private.pem 600\nca.p12 600\n");
    EXPECT_EQ(RunCommand("cd '" + server.CertificateFile("") + "' && find . -name '*.tmp'").output, "");

    // The empty input ends s_client after the handshake; otherwise it would keep the connection
    // open and wait for something to send.
    const CommandResult served =
        OpensslIn(server, "s_client -connect 10.200.0.1:8443 -CAfile ca.crt -verify_return_error </dev/null");
    EXPECT_NE(served.output.find("Verify return code: 0 (ok)"), std::string::npos) << served.output;

    // Taken while the first run is still up. The same listing after the second start proves that
    // the restart created, renewed and removed nothing.
    const std::string before = Checksums(server);
    for (const char* file : kFiles)
        EXPECT_NE(before.find(file), std::string::npos) << file;
    server.Process().Signal(SIGTERM);
    // The first process must have ended before the second start, and ended with 0, so that a crash
    // on SIGTERM does not pass for a normal stop.
    ASSERT_EQ(server.Process().WaitForExit(), 0);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections"));
    EXPECT_EQ(Checksums(server), before);
    const std::string log = server.ActivityLog();
    EXPECT_NE(log.find("[SSL] CA Key generated"), std::string::npos);
    EXPECT_NE(log.find("[SSL] CA Root Certificate generated"), std::string::npos);
    EXPECT_NE(log.find("[SSL] Self-signed Certificate generated"), std::string::npos);
    // The passphrase of the authority's key must not appear in the log.
    EXPECT_EQ(log.find("kelpa"), std::string::npos);
}

TEST(ServerCertificateTest, KeptAuthorityIsReusedForANewServerCertificate)
{
    WebFixtureOptions options;
    options.certificates = false;
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections"));
    // The first run serves to fill the folder. It is stopped before files are hashed and removed,
    // so that no running server has a hand in the comparison.
    server.Process().Signal(SIGTERM);
    ASSERT_EQ(server.Process().WaitForExit(), 0);
    const std::string authority = RunCommand("sha256sum '" + server.CertificateFile("server-ca-crt.pem") + "' '" +
                                             server.CertificateFile("server-ca-key.pem") + "'")
                                      .output;
    const std::string oldCertificate = RunCommand("sha256sum '" + server.CertificateFile("server-ss-crt.pem") + "'").output;
    // Taking away server-crt.pem alone is what makes the next start build a server certificate
    // again; the authority's files and the old server-ss-crt.pem stay where they are.
    ASSERT_EQ(RunCommand("rm '" + server.CertificateFile("server-crt.pem") + "'").exitCode, 0);

    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections"));
    EXPECT_EQ(RunCommand("sha256sum '" + server.CertificateFile("server-ca-crt.pem") + "' '" +
                         server.CertificateFile("server-ca-key.pem") + "'")
                  .output,
              authority);
    // A different hash shows that the old server-ss-crt.pem was replaced and not just copied back
    // into place. The check below shows that the new one still comes from the kept authority.
    EXPECT_NE(RunCommand("sha256sum '" + server.CertificateFile("server-ss-crt.pem") + "'").output, oldCertificate);
    EXPECT_EQ(OpensslIn(server, "verify -CAfile ca.crt server-ss-crt.pem").exitCode, 0);
}

} // namespace

} // namespace servercertificatetest
