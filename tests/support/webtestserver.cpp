/*
 * Prepares a program folder, runs the server process on it and drives its REST interface for
 * tests. WebTestServer writes the folder when constructed and launches the process only in Start,
 * so a test can still change files in between. The login and label helpers work through a
 * WebClient the caller supplies, and the tokens they return authorize later requests.
 * ApiSessionKeeper polls with such a token from its own thread for as long as it lives.
 */
#include "support/webtestserver.h"

#include "hallisto/config/configurationdatafile.h"
#include "common/administrationmessages.h"
#include "support/clientsessionserver.h"
#include "support/configurationfixture.h"
#include "support/inprocessserver.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace {

constexpr const char* kReady = "[-]: Kurento Server Thread started.";

// The privilege level belongs to the label, not the client, so it is set through the label id that
// AddTestClient returns.
void AddConsoleClient(CConfigurationData& configuration, int client, const std::u16string& name, uint8_t privileges)
{
    const int labelId = AddTestClient(configuration, {client, 10, name, name, u"pw"});
    configuration.SetAdministrationPrivilegeLevel(labelId, privileges);
}

} // namespace

void WriteWebFixtureFolder(const std::string& folder, const WebFixtureOptions& options)
{
    namespace fs = std::filesystem;
    // The configuration object is far too large for a stack.
    auto file = std::make_unique<CConfigurationDataFile>();
    CConfigurationDataFile& configuration = *file;
    configuration.SetConfigurationFilePath(folder + "/" + kConfigurationFileName);
    configuration.SetWebServerHttpPort(options.httpPort);
    configuration.SetWebServerHttpsPort(options.httpsPort);
    AddTestClient(configuration, {webfixture::kP1Client, 10, u"p1", u"p1", u"pw1"});
    AddConsoleClient(configuration, 1, u"std", STANDARD_PRIVILEGES);
    AddConsoleClient(configuration, 2, u"diag", DIAGNOSTIC_PRIVILEGES);
    AddConsoleClient(configuration, 3, u"none", NO_PRIVILEGES);
    AddTestPartyLine(configuration, webfixture::kPartyLine, 0, u"PL");
    AddTestFixedGroup(configuration, webfixture::kFixedGroup, 0, u"Group", {0, 1});
    // Runs after the standard entries and before Write, so a test can alter those entries as well
    // as add its own.
    if (options.configure)
        options.configure(configuration);
    configuration.Write();

    const fs::path certificates = fs::path(folder) / "SSL Certificates";
    // Created even when no certificate is wanted, since the copies below need the directory to
    // exist. copy_file throws if its target is already there, so a folder can be filled this way
    // only once.
    fs::create_directories(certificates);
    if (options.certificates) {
        // Only the certificate is replaced by garbage; the private key beside it is still the real
        // one.
        if (options.garbageCertificate)
            WriteWholeFile((certificates / "server-crt.pem").string(), "not a certificate\n");
        else
            fs::copy_file(TestDataPath("hallisto/web/fixtures/server-crt.pem"), certificates / "server-crt.pem");
        fs::copy_file(TestDataPath("hallisto/web/fixtures/server-private.pem"), certificates / "server-private.pem");
    }
    if (options.dhParameters)
        fs::copy_file(fs::path(HALLISTO_TESTS_SOURCE_DIR).parent_path() / "hallisto/web/dh2048.pem",
                      certificates / "dh2048.pem");
}

ApiSessionKeeper::ApiSessionKeeper(const std::string& token, uint16_t port)
{
    // The token is captured by copy because the thread outlives the constructor's argument. The
    // lock, condition and stop flag are declared before the thread, so they are ready when it
    // starts.
    m_thread = std::thread([this, token, port] {
        WebClient client(port);
        std::unique_lock lock(m_lock);
        // wait_for returns the stop flag: false after 500 ms without a stop, which leads to one
        // poll, and true as soon as the destructor asks for the end. The first poll therefore
        // comes half a second after construction.
        while (!m_wake.wait_for(lock, std::chrono::milliseconds(500), [this] { return m_stop; })) {
            // Released during the request so that the destructor can set the flag while a poll is
            // under way.
            lock.unlock();
            client.Request("GET", "/api/v1/status/system", {{"Authorization", token}});
            lock.lock();
        }
    });
}

ApiSessionKeeper::~ApiSessionKeeper()
{
    {
        // Setting the flag under the lock keeps the wake-up from falling between the thread's
        // check of the flag and its sleep, which would cost a full wait.
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    // Waits for a poll in progress to finish, as the thread still uses the members.
    m_thread.join();
}

LoginAnswer PostLogin(WebClient& client, const std::string& name, const std::string& password,
                      const std::string& loginType)
{
    // True keeps the fields in the order they are added.
    web::json::value body = web::json::value::object(true);
    if (!loginType.empty())
        body["LOGIN_TYPE"] = web::json::value::string(loginType);
    body["LOGIN_NAME"] = web::json::value::string(name);
    body["LOGIN_PASSWORD"] = web::json::value::string(password);
    const HttpAnswer answer =
        client.Request("POST", "/api/v1/authentication", {{"Content-Type", "application/json"}}, body.serialize());
    LoginAnswer login{answer.status, answer.body, {}};
    if (answer.status == 200) {
        // A 200 whose body is not JSON or lacks the field leaves the token empty, so callers that
        // need a session check the token as well as the status.
        try {
            login.token = web::json::value::parse(answer.body).at("AUTHORIZATION").as_string();
        } catch (const std::exception&) {
        }
    }
    return login;
}

int PostClientLabel(WebClient& client, const std::string& token, const std::string& name, const std::string& privileges)
{
    // The name and privileges go into the JSON text unescaped, so they must not contain quotes or
    // backslashes.
    const std::string body = R"({"LABEL_CATEGORY":"KAMO_CLIENT","LABEL_TYPE":"PLQ_LINUX","SELECTOR_NAME":")" + name +
                             R"(","LOGIN_NAME":")" + name + R"(","LOGIN_PASSWORD":"pw","PEMBERLY_PRIVILEGES":")" +
                             privileges + R"(","CONNECTION_TIMEOUT_IN_MS":60000})";
    return client.Request("POST", "/api/v1/config/clients", {{"Authorization", token}, {"Content-Type", "application/json"}}, body)
        .status;
}

MadeLabels MakeLabelsAndLogIn(WebClient& client, int count, int loggedIn)
{
    MadeLabels made;
    made.maker = PostLogin(client, "std", "pw").token;
    if (made.maker.empty()) {
        ADD_FAILURE() << "the maker's login";
        return made;
    }
    // Started before the labels are made, because the logins that follow do not use the maker's
    // token and so would not keep its session alive.
    made.keepMaker = std::make_unique<ApiSessionKeeper>(made.maker);
    for (int i = 0; i < count; ++i)
        if (const int status = PostClientLabel(client, made.maker, "m" + std::to_string(i), "STANDARD_PRIVILEGES");
            status != 200) {
            ADD_FAILURE() << "making m" << i << ": " << status;
            return made;
        }
    // With count 3 and loggedIn 2, m0 to m2 exist and the tokens are those of m0 and m1.
    made.tokens = LogInMadeLabels(client, loggedIn);
    return made;
}

std::vector<std::string> LogInMadeLabels(WebClient& client, int count)
{
    std::vector<std::string> tokens;
    for (int i = 0; i < count; ++i) {
        const LoginAnswer login = PostLogin(client, "m" + std::to_string(i), "pw");
        if (login.status != 200) {
            ADD_FAILURE() << "m" << i << "'s login: " << login.status << " " << login.body;
            // Stopping at the first refusal keeps tokens[i] the token of m<i>, with no gaps.
            break;
        }
        tokens.push_back(login.token);
    }
    return tokens;
}

WebTestServer::WebTestServer(const WebFixtureOptions& options) : m_options(options)
{
    WriteWebFixtureFolder(m_folder.Path(), options);
}

bool WebTestServer::Start()
{
    if (!m_process.Start({"--folder", m_folder.Path()}))
        return false;
    // The HTTP line is awaited on the output; with the HTTP port 0 that wait is skipped and the
    // line in kReady is awaited on the error stream instead.
    if (m_options.httpPort != 0)
        return m_process.WaitForOutput("Server ready for HTTP connections");
    return m_process.WaitForErrors(kReady);
}

std::string WebTestServer::CertificateFile(const std::string& name) const
{
    return m_folder.Path() + "/SSL Certificates/" + name;
}

std::string WebTestServer::ActivityLog() const
{
    std::string text;
    // Joined in the order ListFiles gives, with nothing put between the files.
    for (const std::string& file : ListFiles(m_folder.Path() + "/Activity Logs"))
        text += ReadUtf16File(file);
    return text;
}
