// "/api/v1/ssl" on the running program: who may read what, and generated certificates that the
// HTTPS server then serves, checked with curl's client, the openssl command and sha256sum.

#include "support/configurationfixture.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace webfixture;

// The operations are appended to this path. Because it is a plain character pointer, callers wrap
// it in std::string before they add to it.
constexpr const char* kSsl = "/api/v1/ssl";
constexpr const char* kJson = "application/json";
/** How long a request that makes a key may take on a loaded machine. */
constexpr int kKeyRequestMs = 60000;
using HttpClientHeaders = std::vector<std::pair<std::string, std::string>>;

// The hashes of all files in the certificate folder. The tests take it before and after a refused
// request: equal text means that the request left the folder as it was.
std::string Checksums(const WebTestServer& server)
{
    return RunCommand("cd '" + server.CertificateFile("") + "' && sha256sum * | sort").output;
}

/** The subject and names of the certificate the HTTPS port serves now. */
std::string ServedCertificate()
{
    // The errors of s_client are dropped but those of x509 are kept. While the port is down the
    // result is therefore an openssl error message, which contains none of the names searched for.
    return RunCommand("openssl s_client -connect 10.200.0.1:8443 </dev/null 2>/dev/null | "
                      "openssl x509 -noout -subject -ext subjectAltName 2>&1")
        .output;
}

/** Until the served certificate holds the text; false after 20 s. */
bool WaitForServedCertificate(const std::string& text)
{
    // A steady clock, so that a change of the system time cannot shorten or stretch the wait. The
    // limit is looked at between probes, so a slow last probe may run past it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // During a restart the probe gets an error text instead of a certificate. That counts as
        // "not yet" and the loop goes on.
        if (ServedCertificate().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Extracts the public key from the certificate and derives it from the private key, then compares
// the two PEM texts. They are equal exactly when the files belong together. The test for empty
// output keeps two failed commands from counting as a match.
bool KeyMatchesCertificate(const WebTestServer& server)
{
    const std::string certificateKey =
        RunCommand("openssl x509 -noout -pubkey -in '" + server.CertificateFile("server-crt.pem") + "'").output;
    const std::string privateKey =
        RunCommand("openssl pkey -pubout -in '" + server.CertificateFile("server-private.pem") + "'").output;
    return !certificateKey.empty() && certificateKey == privateKey;
}

TEST(SslApiResourceTest, ReadsStateAndFilesWithTheirAccessRules)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections"));
    WebClient client(kHttpPort);
    const std::string admin = PostLogin(client, "admin", "").token;
    const std::string panel = PostLogin(client, "p1", "pw1", "PLQ").token;
    const std::string console = PostLogin(client, "std", "pw").token;
    // An empty token would make the loop below leave out the Authorization header, and the panel
    // and console cases would then test the answer for "no login", 401, instead of 403.
    ASSERT_FALSE(admin.empty());
    ASSERT_FALSE(panel.empty());
    ASSERT_FALSE(console.empty());

    // State and certificate are asked for without a token: both are open to a caller who has not
    // logged in.
    const HttpAnswer status = client.Request("GET", std::string(kSsl) + "/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, "{\"HTTPS\":\"ENABLED\",\"HTTPS_PORT\":8443}");
    // The answer has to be the file byte for byte, without conversion or added line ends.
    const HttpAnswer certificate = client.Request("GET", std::string(kSsl) + "/getcrt");
    EXPECT_EQ(certificate.status, 200);
    EXPECT_EQ(certificate.body, ReadWholeFile(server.CertificateFile("server-crt.pem")));
    EXPECT_EQ(client.Request("GET", std::string(kSsl) + "/getcsr").status, 400) << "no request in the folder";
    // An unknown operation and the bare path without an operation are both answered with 400.
    EXPECT_EQ(client.Request("GET", std::string(kSsl) + "/x").status, 400);
    EXPECT_EQ(client.Request("GET", kSsl).status, 400);

    // The private key tells three cases apart: 401 for a caller without a login, 403 for a login
    // whose rights do not reach, and 200 for the administrator.
    const struct {
        const char* who;
        std::string token;
        int status;
    } keyReaders[] = {{"no login", "", 401}, {"panel", panel, 403}, {"console", console, 403}, {"admin", admin, 200}};
    for (const auto& reader : keyReaders) {
        HttpClientHeaders headers;
        // No login means no header at all, not a header with an empty value.
        if (!reader.token.empty())
            headers.emplace_back("Authorization", reader.token);
        const HttpAnswer key = client.Request("GET", std::string(kSsl) + "/getprivatekey", headers);
        EXPECT_EQ(key.status, reader.status) << reader.who;
        // The status alone would not show a leak, so the body of a refused answer is searched for
        // the words that a PEM private key carries in its first line.
        if (reader.status == 200) {
            EXPECT_EQ(key.body, ReadWholeFile(server.CertificateFile("server-private.pem")));
        } else {
            EXPECT_EQ(key.body.find("PRIVATE KEY"), std::string::npos) << reader.who;
        }
    }

    // The listing is compared after all three refused requests, two with insufficient rights and
    // one without a login: none of them may have started to write a key or certificate.
    const std::string before = Checksums(server);
    for (const std::string& token : {panel, console}) {
        const HttpAnswer post = client.Request("POST", std::string(kSsl) + "/generatecrt",
                                               {{"Authorization", token}, {"Content-Type", kJson}}, "{}");
        EXPECT_EQ(post.status, 403);
    }
    EXPECT_EQ(client.Request("POST", std::string(kSsl) + "/generatecrt", {}, "{}").status, 401);
    EXPECT_EQ(Checksums(server), before);
}

TEST(SslApiResourceTest, StatusWithoutHttps)
{
    WebFixtureOptions options;
    // Without the DH parameters the server runs with HTTPS off, and the status then gives port 0
    // instead of 8443. The test does not wait for the HTTPS message, as that port is not opened
    // here.
    options.dhParameters = false;
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    EXPECT_EQ(client.Request("GET", std::string(kSsl) + "/status").body, "{\"HTTPS\":\"DISABLED\",\"HTTPS_PORT\":0}");
}

TEST(SslApiResourceTest, GeneratedCertificateIsServedAfterTheRestart)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    // The later steps compare what the HTTPS port serves, so it must be up before the first
    // request.
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections"));
    WebClient client(kHttpPort);
    const std::string admin = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(admin.empty());
    // These headers are good until the server restarts. A new certificate ends the session behind
    // the token, and the later parts log in for a token of their own.
    const HttpClientHeaders headers{{"Authorization", admin}, {"Content-Type", kJson}};

    // Refused subjects change no file.
    const std::string before = Checksums(server);
    // Each body puts a character into a subject field that is refused there: a comma, shell
    // syntax, a slash, quotes. A null answer means that just the status is checked. The second
    // body needs the delimiter j because it contains a closing parenthesis followed by a quote,
    // which would end a plain raw string.
    const struct {
        const char* body;
        const char* answer;
    } refused[] = {
        {R"({"ORGANIZATION":"A,B"})", "One or more of the requested URL parameters is invalid for this API."},
        {R"j({"DOMAIN_NAME_SERVERS":"a.example;$(touch x)"})j", nullptr},
        {R"({"DOMAIN_NAME_SERVERS":"b/c"})", nullptr},
        {R"({"COUNTRY":"\"US\">"})", nullptr},
    };
    for (const auto& r : refused) {
        const HttpAnswer answer = client.Request("POST", std::string(kSsl) + "/generatecrt", headers, r.body);
        EXPECT_EQ(answer.status, 422) << r.body;
        if (r.answer) {
            EXPECT_EQ(answer.body, r.answer);
        }
    }
    // One comparison after the whole loop is enough: had any of the refused bodies changed a file,
    // the listing would differ. It would also differ if the "touch x" in the second body had run
    // in this folder.
    EXPECT_EQ(Checksums(server), before);
    // The session is valid and the body is fine, so the 400 is due to the unknown operation.
    EXPECT_EQ(client.Request("POST", std::string(kSsl) + "/generatex", headers, "{}").status, 400);

    // Making a key takes time, hence the longer limit. The first name of the list becomes the CN:
    // "a.example;b.example" gives CN = a.example, and both names appear among the alternative
    // names beside localhost and the two addresses.
    const HttpAnswer generated = client.Request("POST", std::string(kSsl) + "/generatecrt", headers,
                                                R"({"DOMAIN_NAME_SERVERS":"a.example;b.example"})", kKeyRequestMs);
    EXPECT_EQ(generated.status, 204) << generated.body;
    // The 204 arrives before the new certificate is served, since the server restarts in between.
    // Reading the certificate without this wait could still return the old one.
    ASSERT_TRUE(WaitForServedCertificate("CN = a.example")) << ServedCertificate();
    const std::string served = ServedCertificate();
    for (const char* name : {"IP Address:10.200.0.1", "IP Address:10.200.0.2", "DNS:a.example", "DNS:b.example",
                             "DNS:localhost"})
        EXPECT_NE(served.find(name), std::string::npos) << name << "\n" << served;
    EXPECT_NE(server.ActivityLog().find("[Administrator]: Self-signed SSL Certificate generated"), std::string::npos);

    // The restart ended the sessions: log in again.
    WebClient again(kHttpPort);
    const std::string token = PostLogin(again, "admin", "").token;
    ASSERT_FALSE(token.empty());
    const HttpClientHeaders newHeaders{{"Authorization", token}, {"Content-Type", kJson}};
    // The body "x" is not JSON and is accepted all the same; the certificate then gets CN =
    // localhost. As the one before had CN = a.example, the change of name proves that a new
    // certificate is being served.
    EXPECT_EQ(again.Request("POST", std::string(kSsl) + "/generatecrt", newHeaders, "x", kKeyRequestMs).status, 204);
    ASSERT_TRUE(WaitForServedCertificate("CN = localhost")) << ServedCertificate();
    EXPECT_TRUE(KeyMatchesCertificate(server));

    // Two at once: both succeed and one matching pair is in force.
    WebClient third(kHttpPort);
    const std::string thirdToken = PostLogin(third, "admin", "").token;
    ASSERT_FALSE(thirdToken.empty());
    // Both threads run this lambda, so each call makes its own WebClient and shares just the
    // token, which is read and not changed. The token is captured by reference and must outlive
    // both calls; the get() calls below see to that.
    auto post = [&] {
        WebClient own(kHttpPort);
        return own.Request("POST", std::string(kSsl) + "/generatecrt",
                           {{"Authorization", thirdToken}, {"Content-Type", kJson}}, "{}", kKeyRequestMs)
            .status;
    };
    // std::launch::async is needed for a real overlap. With the default policy the library may put
    // off a call until get(), and the two requests would run one after the other.
    std::future<int> first = std::async(std::launch::async, post);
    std::future<int> second = std::async(std::launch::async, post);
    EXPECT_EQ(first.get(), 204);
    EXPECT_EQ(second.get(), 204);
    // If the two requests mixed their files, the certificate of one could end up beside the key of
    // the other. Which of the two wins is left open; that the pair fits together is not.
    EXPECT_TRUE(KeyMatchesCertificate(server));
    EXPECT_EQ(RunCommand("openssl verify -CAfile '" + server.CertificateFile("ca.crt") + "' '" +
                         server.CertificateFile("server-ss-crt.pem") + "'")
                  .exitCode,
              0);
}

/** One POST by a fresh level-0 login (a certificate in force restarts the server and its sessions). */
HttpAnswer PostAsAdministrator(const std::string& operation, const std::string& body)
{
    // A new client and login for each call, since the call before may have restarted the server
    // and ended the session.
    WebClient client(kHttpPort);
    const std::string token = PostLogin(client, "admin", "").token;
    return client.Request("POST", std::string(kSsl) + operation, {{"Authorization", token}}, body, kKeyRequestMs);
}

// Hashes just the named files, in the order given, so two results can be compared if they were
// made with the same list. The names go into the command unquoted and must not contain spaces.
std::string FileChecksums(const WebTestServer& server, const char* const* names, size_t count)
{
    std::string command = "cd '" + server.CertificateFile("") + "' && sha256sum";
    for (size_t i = 0; i < count; ++i)
        command += std::string(" ") + names[i];
    return RunCommand(command).output;
}

TEST(SslApiResourceTest, SigningRequestThenInstalledHalvesGoIntoForceAsPairs)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections"));

    const std::string before = Checksums(server);
    // STATE_REGION and DOMAIN_NAME_SERVERS are missing here. The complete request further down
    // adds these two and is accepted.
    const HttpAnswer incomplete =
        PostAsAdministrator("/generatecsr", R"({"ORGANIZATION":"O","ORGANIZATIONAL_UNIT":"U","COUNTRY":"US"})");
    EXPECT_EQ(incomplete.status, 422);
    EXPECT_EQ(incomplete.body, R"({"MESSAGE":"Malformed or missing JSON Field"})");
    // Both install operations get an empty body, text that is not PEM, and a PEM frame without a
    // usable certificate. They answer in the same words, also when it is the private key that is
    // refused.
    for (const char* operation : {"/installcrt", "/installprivatekey"}) {
        for (const char* body : {"", "garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
            const HttpAnswer answer = PostAsAdministrator(operation, body);
            EXPECT_EQ(answer.status, 422) << operation << " " << body;
            EXPECT_EQ(answer.body, "The system failed to install the requested certificate.");
        }
    }
    EXPECT_EQ(Checksums(server), before);

    // A request: the live pair stays in force, the new key waits beside it.
    const char* pair[] = {"server-crt.pem", "server-private.pem"};
    // Only the live pair is hashed from here on. The request is meant to add files to the folder,
    // so a listing of the whole folder would differ even when the pair is untouched.
    const std::string live = FileChecksums(server, pair, 2);
    EXPECT_EQ(PostAsAdministrator("/generatecsr", R"({"ORGANIZATION":"Org","ORGANIZATIONAL_UNIT":"Unit",)"
                                                  R"("COUNTRY":"US","STATE_REGION":"Here","DOMAIN_NAME_SERVERS":"csr.example"})")
                  .status,
              204);
    // The request must carry a valid signature of its own key. The text file beside it is checked
    // for the requested domain name.
    EXPECT_EQ(RunCommand("openssl req -verify -noout -in '" + server.CertificateFile("server-csr.pem") + "'").exitCode, 0);
    EXPECT_NE(ReadWholeFile(server.CertificateFile("server-csr.txt")).find("csr.example"), std::string::npos);
    EXPECT_EQ(FileChecksums(server, pair, 2), live);

    // Signed elsewhere and installed as a chain: in force with the waiting key.
    TempDir authority;
    // The outside authority works in a folder of its own, so its ca.crt and key do not mix with
    // the files of the same kind in the server's folder.
    const std::string in = "cd '" + authority.Path() + "' && ";
    // With -nodes the authority's key is stored unencrypted, so the signing command below runs
    // without asking for a passphrase.
    ASSERT_EQ(RunCommand(in + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj /CN=TestCA -days 2")
                  .exitCode,
              0);
    // Signing takes subject and public key from the server's request. The result therefore fits
    // the waiting key, which never left the server's folder, and carries the name csr.example.
    ASSERT_EQ(RunCommand(in + "openssl x509 -req -in '" + server.CertificateFile("server-csr.pem") +
                         "' -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out server.crt")
                  .exitCode,
              0);
    // The server certificate comes first and its issuer after it, the order in which TLS sends a
    // chain. openssl x509 also reads the first certificate of a file, so the key comparison below
    // looks at the right one.
    const std::string chain = ReadWholeFile(authority.File("server.crt")) + ReadWholeFile(authority.File("ca.crt"));
    EXPECT_EQ(PostAsAdministrator("/installcrt", chain).status, 204);
    // The CN is the domain name given in the signing request, so seeing it on the port proves that
    // the installed certificate is in force and not the one from before.
    ASSERT_TRUE(WaitForServedCertificate("CN = csr.example")) << ServedCertificate();
    EXPECT_TRUE(KeyMatchesCertificate(server));
    EXPECT_NE(server.ActivityLog().find("[Administrator]: Signed SSL Certificate installed"), std::string::npos);

    // Another pair, certificate first: it waits until its key arrives.
    const std::string otherCertificate = ReadWholeFile(TestDataPath("hallisto/web/fixtures/server-crt.pem"));
    const std::string otherKey = ReadWholeFile(TestDataPath("hallisto/web/fixtures/server-private.pem"));
    // The pair made from the signing request. After the next POST it must be unchanged: the new
    // certificate does not fit the key in force, and putting it in place alone would leave a pair
    // that does not match.
    const std::string installed = FileChecksums(server, pair, 2);
    EXPECT_EQ(PostAsAdministrator("/installcrt", otherCertificate).status, 204);
    EXPECT_EQ(FileChecksums(server, pair, 2), installed);
    // The key completes the pair. Only now does server-crt.pem hold the certificate that was sent
    // one request earlier.
    EXPECT_EQ(PostAsAdministrator("/installprivatekey", otherKey).status, 204);
    EXPECT_EQ(ReadWholeFile(server.CertificateFile("server-crt.pem")), otherCertificate);
    EXPECT_TRUE(KeyMatchesCertificate(server));
    EXPECT_NE(server.ActivityLog().find("[Administrator]: Private Key installed"), std::string::npos);
    // By now the server has come up three times: at the start, after the signed chain and after
    // this second pair. The signing request and the lone certificate put nothing new into force.
    EXPECT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections", 3));
}

} // namespace
