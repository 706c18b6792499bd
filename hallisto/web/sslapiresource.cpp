/*
 * Serves the HTTPS state and the certificate files by GET, and by POST creates signing requests,
 * installs uploaded certificates and keys, or issues a new certificate. Bodies of the two generate
 * operations go through one parser, which gives either a subject or a refusal before the folder
 * mutex is taken. Each POST is counted from entry to return. One that puts something new in force
 * only marks a restart as wanted, and the last POST to leave asks for it.
 */
#include "hallisto/web/sslapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/serviceseams.h"
#include "hallisto/web/jsonfields.h"
#include "hallisto/web/apirequest.h"
#include "hallisto/web/apiresponse.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/servercertificate.h"
#include "hallisto/web/webserverthread.h"

#include <cpprest/json.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

// A longer file is sent only up to this many bytes.
constexpr size_t kMaxFileBytes = 64 * 1024;

// One file that GET hands out: the sub-path asking for it, its name in the certificate folder, the
// log formats for a failed open and a failed read (each takes the path and errno), and whether the
// caller must first prove to be an administrator.
struct ServedFile {
    const char* operation;
    const char* name;
    const char* openError;
    const char* readError;
    bool secret;
};

constexpr ServedFile kServedFiles[] = {
    {"/getcsr", "server-csr.pem", "ERROR: Unable to open certificate signing request file for reading: %s: error: 0x%08x",
     "ERROR: Unable to read certificate signing request file: %s: error: 0x%08x", false},
    {"/getcrt", "server-crt.pem", "ERROR: Unable to open certificate file for reading: %s: error: 0x%08x",
     "ERROR: Unable to read certificate file: %s: error: 0x%08x", false},
    {"/getprivatekey", "server-private.pem",
     "ERROR: Unable to open certificate private key file for reading: %s: error: 0x%08x",
     "ERROR: Unable to open certificate private key file: %s: error: 0x%08x", true},
};

std::string CertificatePath(const char* name)
{
    return (std::filesystem::path(GetApplication().GetCertificateFolder()) / name).string();
}

/** A level-0 administrator's session by the request's token: -1 and the refusal code otherwise. */
ApiResultCode AdmitAdministrator(const ApiRequest& request, ApiSessionHold& hold)
{
    const std::string_view token = request.GetHeader("Authorization");
    if (token.empty())
        return API_RESULT_MISSING_AUTHENTICATION;
    // The hold belongs to the caller, so it lasts beyond this function until the file has been
    // served.
    const int16_t index = FindApiSession(token, hold);
    if (index < 0)
        return API_RESULT_INVALID_AUTHENTICATION;
    // A valid session is not enough: its level must be 0, and a client session is refused whatever
    // its level.
    if (GetSessionAccessLevel(index) != 0 || IsClientSession(index))
        return API_RESULT_INSUFFICIENT_PRIVILEGES;
    // Here this value means admitted; the GET handler returns every other value as the refusal.
    return API_RESULT_UNDEFINED;
}

// Takes no folder mutex: the files are replaced by rename, so a reader gets the old or the new
// file whole. A failed open and a failed read give the same answer, and only the log tells them
// apart.
ApiResultCode ServeFile(const ServedFile& served, ApiResponse& response)
{
    const std::string path = CertificatePath(served.name);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Log::Detail(served.openError, path, unsigned(errno));
        return API_RESULT_FILE_NOT_FOUND;
    }
    std::string text(kMaxFileBytes, '\0');
    file.read(text.data(), std::streamsize(text.size()));
    // A file shorter than the buffer sets the end and fail bits, which is the usual case, so only
    // the bad bit counts as a read failure.
    if (file.bad()) {
        Log::Detail(served.readError, path, unsigned(errno));
        return API_RESULT_FILE_NOT_FOUND;
    }
    text.resize(size_t(file.gcount()));
    // The text ends at the first zero byte, if the file holds one.
    text.resize(std::strlen(text.c_str()));
    response.Write(text);
    return API_RESULT_OK_TEXT;
}

// Field lengths are counted in UTF-8 characters, the lengths of the name list and of a host name
// in bytes.
constexpr size_t kMaxFieldChars = 127;
constexpr size_t kMaxNameListChars = 511;
constexpr size_t kMaxHostNameChars = 253;
constexpr size_t kMaxNames = 64;

/** Letters, digits, '-' and '.', an optional leading "*."; what a DNS alternative name may be. */
bool IsHostName(const std::string& name)
{
    // The wildcard is accepted only at the front: "*.example.com" passes, while "*." alone and
    // "a.*.com" fail. The length limit includes the "*.".
    std::string_view rest = name;
    if (rest.substr(0, 2) == "*.")
        rest.remove_prefix(2);
    if (rest.empty() || name.size() > kMaxHostNameChars)
        return false;
    for (const char c : rest) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Counts the bytes that do not continue a character (those not of the form 10xxxxxx), so the two
// bytes 0xC3 0xA9 count as one.
size_t Utf8Chars(const std::string& text)
{
    size_t count = 0;
    for (const unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

/** What a generate request asks for: the subject and names, or the refusal (28, 34). */
struct GenerateParameters {
    CertificateSubject subject;
    ApiResultCode refusal = API_RESULT_UNDEFINED;
};

// Turns a generate body into a subject. With requireAll the organization, unit, country and state
// must be present; without it, missing ones keep their defaults. The caller must look at the
// refusal before using the subject, because rejected text may already stand in it.
GenerateParameters ParseGenerateBody(const std::string& body, bool requireAll)
{
    GenerateParameters parameters;
    CertificateSubject& subject = parameters.subject;
    // The default "localhost" must not join the requested names; the generatecrt branch appends it
    // itself.
    subject.dnsNames.clear();
    // Checked like the other fields but not copied into the subject: both callers derive the
    // common name from the DNS names.
    std::string commonName = "Tamsel Security Systems";
    web::json::value json;
    ParseJsonBody(body, json);
    // A body that is no JSON object is not refused, even with requireAll: the default subject
    // stands, without DNS names.
    if (!json.is_object())
        return parameters;
    bool complete = true;
    bool valid = true;
    // A missing field matters only when it is required. A field that is present but no string
    // leaves the default and still counts as present.
    auto take = [&](const char* key, std::string& field, bool required) {
        if (!json.has_field(key)) {
            complete = complete && !required;
            return;
        }
        const web::json::value& value = json.at(key);
        if (!value.is_string())
            return;
        field = value.as_string();
        valid = valid && Utf8Chars(field) <= kMaxFieldChars && field.find('\0') == std::string::npos &&
                IsValidCertificateField(field);
    };
    take("COMMON_NAME", commonName, false);
    take("ORGANIZATION", subject.organization, requireAll);
    take("ORGANIZATIONAL_UNIT", subject.organizationalUnit, requireAll);
    take("COUNTRY", subject.country, requireAll);
    take("STATE_REGION", subject.stateRegion, requireAll);
    if (json.has_field("DOMAIN_NAME_SERVERS") && json.at("DOMAIN_NAME_SERVERS").is_string()) {
        const std::string list = json.at("DOMAIN_NAME_SERVERS").as_string();
        valid = valid && list.size() <= kMaxNameListChars;
        size_t start = 0;
        // Splits at commas, semicolons and blanks. In "a.com, b.com" the comma at 5 ends the first
        // name, the blank at 6 gives an empty piece that is skipped, and the second name runs from
        // 7 to the end at 12; start then becomes 13 and the loop ends.
        while (valid && start <= list.size()) {
            size_t end = list.find_first_of(",; ", start);
            if (end == std::string::npos)
                end = list.size();
            if (end > start) {
                std::string name = list.substr(start, end - start);
                // The size is tested before the name is added, so 64 names pass and the 65th makes
                // the list invalid.
                valid = IsHostName(name) && subject.dnsNames.size() < kMaxNames;
                subject.dnsNames.push_back(std::move(name));
            }
            start = end + 1;
        }
    }
    if (!complete)
        Log::Detail("ERROR: CSslApiResource::Process_CRT_Parameteres: Required JSON Field missing");
    // An invalid value outranks a missing field when a body has both.
    if (!valid) {
        Log::Error("ERROR: CSslApiResource::HandlePostRequest: GENERATE_CSR/GENERATE_CRT: Invalid Parameters");
        parameters.refusal = API_RESULT_BAD_URL_PARAMETERS;
    } else if (!complete) {
        parameters.refusal = API_RESULT_MALFORMED_JSON;
    }
    return parameters;
}

// A restart ends every connection, so it waits until no other certificate operation is under way:
// the last one out asks for it, and each gets its answer.
std::atomic<int> g_operationsUnderWay{0};
// Stays set until one leaving operation takes it back, so several installations that overlap end
// in one restart.
std::atomic<bool> g_restartWanted{false};

class OperationUnderWay {
public:
    OperationUnderWay() { g_operationsUnderWay.fetch_add(1); }
    ~OperationUnderWay()
    {
        // fetch_sub gives the count before the subtraction, so 1 means that no other operation is
        // left. Of two overlapping POSTs the first to leave sees 2 and does nothing; the second
        // sees 1 and restarts for both. The exchange clears the wish in the same step as it reads
        // it.
        if (g_operationsUnderWay.fetch_sub(1) == 1 && g_restartWanted.exchange(false)) {
            GetWebServerThread().RequestRestart();
            GetMediaSeam().restartWebSocket();
        }
    }
    OperationUnderWay(const OperationUnderWay&) = delete;
    OperationUnderWay& operator=(const OperationUnderWay&) = delete;
};

// Call it while the caller's OperationUnderWay still lives: the wish is acted on only when such an
// object is destroyed.
void RequestTlsRestarts()
{
    g_restartWanted.store(true);
}

} // namespace

bool IsValidCertificateField(const std::string& text)
{
    return text.find_first_of("&,\">") == std::string::npos;
}

ApiResultCode CSslApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    if (request.pathInfo == "/status") {
        const bool active = GetWebServerThread().IsHttpsActive();
        // Port 0 is reported while HTTPS is inactive or there is no configuration.
        uint16_t port = 0;
        if (active) {
            if (CConfigurationData* data = GetConfigurationData()) {
                std::lock_guard lock(data->GetExchangeLock());
                port = data->GetSystemOptions().webServerHttpsPort;
            }
        }
        response.Write(std::string("{\"HTTPS\":\"") + (active ? "ENABLED" : "DISABLED") +
                       "\",\"HTTPS_PORT\":" + std::to_string(port) + "}");
        return API_RESULT_OK_JSON;
    }
    for (const ServedFile& served : kServedFiles) {
        if (request.pathInfo != served.operation)
            continue;
        ApiSessionHold hold;
        // GET needs no session in this class, so a secret file has to be guarded here; without
        // this check anyone could fetch the private key.
        if (served.secret) {
            const ApiResultCode refusal = AdmitAdministrator(request, hold);
            if (refusal != API_RESULT_UNDEFINED)
                return refusal;
        }
        return ServeFile(served, response);
    }
    return API_RESULT_BAD_URL;
}

ApiResultCode CSslApiResource::HandlePostRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    // Declared first and so destroyed last: the restart is asked for after the folder mutex has
    // been released, on early returns too.
    const OperationUnderWay underWay;
    const std::string folder = GetApplication().GetCertificateFolder();
    if (request.pathInfo == "/generatecsr") {
        GenerateParameters parameters = ParseGenerateBody(request.body, true);
        if (parameters.refusal != API_RESULT_UNDEFINED)
            return parameters.refusal;
        CertificateSubject& subject = parameters.subject;
        // The first DNS name becomes the common name; without names the organization takes its
        // place.
        subject.commonName = subject.dnsNames.empty() ? subject.organization : subject.dnsNames.front();
        std::lock_guard lock(GetCertificateFolderMutex());
        if (!CreateSigningRequest(folder, subject)) {
            Log::Detail("ERROR: CSslApiResource::HandlePostRequest: GENERATE_CSR/GENERATE_CRT: failed");
            return API_RESULT_CERTIFICATE_REQUEST_FAILED;
        }
        Log::Detail("CSslApiResource::HandlePostRequest: GENERATE_CSR: completed OK");
        return API_RESULT_NO_CONTENT;
    }
    if (request.pathInfo == "/installcrt" || request.pathInfo == "/installprivatekey") {
        const bool certificate = request.pathInfo == "/installcrt";
        // The upload ends at its first zero byte; without one the whole body is used.
        const std::string pem = request.body.substr(0, request.body.find('\0'));
        InstallResult result;
        {
            std::lock_guard lock(GetCertificateFolderMutex());
            result = certificate ? InstallServerCertificate(folder, pem) : InstallServerPrivateKey(folder, pem);
        }
        if (result == InstallResult::Refused) {
            Log::Detail(certificate ? "ERROR: Unable to install certificate file" : "ERROR: Unable to install private key file");
            return API_RESULT_CERTIFICATE_INSTALL_FAILED;
        }
        // A half that still waits for its counterpart changes nothing in force, so it gets the
        // same answer but neither a change line nor a restart.
        if (result == InstallResult::InForce) {
            WriteSessionChangeLine(session, FormatText(certificate ? "[%s]: Signed SSL Certificate installed"
                                                                   : "[%s]: Private Key installed",
                                                       GetSessionDisplayName(session)));
            RequestTlsRestarts();
        }
        return API_RESULT_NO_CONTENT;
    }
    if (request.pathInfo == "/generatecrt") {
        GenerateParameters parameters = ParseGenerateBody(request.body, false);
        if (parameters.refusal != API_RESULT_UNDEFINED)
            return parameters.refusal;
        CertificateSubject& subject = parameters.subject;
        // Appended last, so that a requested name stays in front and becomes the common name; with
        // no names given, "localhost" does.
        subject.dnsNames.push_back("localhost");
        subject.commonName = subject.dnsNames.front();
        subject.addressesFirst = true;
        {
            std::lock_guard lock(GetCertificateFolderMutex());
            if (!IssueServerCertificate(GetApplication().GetCertificateFolder(), subject)) {
                Log::Detail("ERROR: CSslApiResource::HandlePostRequest: GENERATE_CRT: failed");
                return API_RESULT_CERTIFICATE_GENERATION_FAILED;
            }
        }
        WriteSessionChangeLine(session, FormatText("[%s]: Self-signed SSL Certificate generated", GetSessionDisplayName(session)));
        RequestTlsRestarts();
        return API_RESULT_NO_CONTENT;
    }
    return API_RESULT_BAD_URL;
}
