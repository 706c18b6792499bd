#pragma once
// The web fixture: a data folder for the hallisto program with its web server on HTTP 8080 and
// HTTPS 8443, the system administrator "admin" with an empty password, client labels p1 (a desktop
// control panel, login p1/pw1), std, diag and none (console privileges STANDARD, DIAGNOSTIC and
// NO, each login its name with "pw"), a party line, a fixed group, and "SSL Certificates" with a
// test certificate, its key and "dh2048.pem"; and the program run on it in the test namespace.

#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/webclient.h"

class CConfigurationDataFile;

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CConfigurationDataFile;

namespace webfixture {
constexpr uint16_t kHttpPort = 8080;
constexpr uint16_t kHttpsPort = 8443;
constexpr int kP1Client = 0;
constexpr int kP1Label = 10000;
constexpr int kStdLabel = 10001;
constexpr int kDiagLabel = 10002;
constexpr int kNoneLabel = 10003;
constexpr int kPartyLine = 10100;
constexpr int kFixedGroup = 10150;
/** Configured clients of the fixture. */
constexpr int kClientCount = 4;
/** S and TLS of the command-line checks. */
constexpr const char* kHttpUrl = "http://10.200.0.1:8080";
constexpr const char* kHttpsUrl = "https://10.200.0.1:8443";
} // namespace webfixture

struct WebFixtureOptions {
    uint16_t httpPort = webfixture::kHttpPort;
    uint16_t httpsPort = webfixture::kHttpsPort;
    bool dhParameters = true;
    /** False: "SSL Certificates" holds only "dh2048.pem". */
    bool certificates = true;
    /** "server-crt.pem" holds no certificate. */
    bool garbageCertificate = false;
    /** Changes the configuration further (labels of a test's own...) before it is written. */
    std::function<void(CConfigurationDataFile&)> configure;
};

/** Writes the fixture's configuration file and certificate folder into a program folder. */
void WriteWebFixtureFolder(const std::string& folder, const WebFixtureOptions& options = {});

/** A login's answer: the HTTP status and the body as a JSON text. */
struct LoginAnswer {
    int status = 0;
    std::string body;
    std::string token;  // AUTHORIZATION, empty when refused
};

/** POST /api/v1/authentication with the name and password (and "LOGIN_TYPE" when not empty). */
LoginAnswer PostLogin(WebClient& client, const std::string& name, const std::string& password,
                      const std::string& loginType = {});

/**
 * POST /api/v1/config/clients with the token: a new client label named and logging in as `name`
 * with the password "pw", console privileges `privileges` ("STANDARD_PRIVILEGES"...) and a
 * session time-out of 60 s; the answer's status.
 */
int PostClientLabel(WebClient& client, const std::string& token, const std::string& name, const std::string& privileges);

class ApiSessionKeeper;

/** What a level-1 administrator made: its own session, kept alive, and one session of each made label logged in. */
struct MadeLabels {
    std::string maker;
    std::unique_ptr<ApiSessionKeeper> keepMaker;
    std::vector<std::string> tokens;
};

/**
 * "std" (a level-1 administrator) logs in, its session kept alive, and makes `count` client labels
 * m0, m1... (PostClientLabel, STANDARD_PRIVILEGES), of which m0 to m<loggedIn - 1> log in once
 * each (LogInMadeLabels). A step that fails is a test failure, and leaves fewer tokens.
 */
MadeLabels MakeLabelsAndLogIn(WebClient& client, int count, int loggedIn);
/** The tokens of one login of each of m0 to m<count - 1>; a refused login is a test failure, and ends the list. */
std::vector<std::string> LogInMadeLabels(WebClient& client, int count);

/**
 * Keeps a REST session alive while a test spends longer than its 3.5 s time-out between two of
 * its own requests (curl runs on a loaded machine): a status poll with the token every 500 ms.
 */
class ApiSessionKeeper {
public:
    explicit ApiSessionKeeper(const std::string& token, uint16_t port = webfixture::kHttpPort);
    ~ApiSessionKeeper();
    ApiSessionKeeper(const ApiSessionKeeper&) = delete;
    ApiSessionKeeper& operator=(const ApiSessionKeeper&) = delete;

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

class WebTestServer {
public:
    explicit WebTestServer(const WebFixtureOptions& options = {});

    /** Runs the program on the folder; true once its HTTP server (or, without HTTP, the services) is ready. */
    bool Start();
    ServerProcess& Process() { return m_process; }
    const std::string& Folder() const { return m_folder.Path(); }
    std::string CertificateFile(const std::string& name) const;
    /** Every activity-log file's text (UTF-8). */
    std::string ActivityLog() const;

private:
    WebFixtureOptions m_options;
    TempDir m_folder;
    ServerProcess m_process;
};
