
/*
 * Runs the web server as a state machine on its own thread, going from idle through start, running
 * and stop back to idle. The resource objects and their paths are built once per thread run, while
 * the configuration is read anew and the paths are registered again at each start. A failed start
 * passes through stop as well, so that registrations are undone in one place, and the thread exits
 * from idle alone. Other threads reach it through two atomic flags and Wake: the restart request,
 * which they set, and the HTTPS state, which they read. The login sessions are emptied before the
 * server starts, swept while it runs and ended after it stops.
 */
#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/uploadquota.h"
#include "hallisto/web/actiondialapiresource.h"
#include "hallisto/web/actionplaysoundapiresource.h"
#include "hallisto/web/actionselectorapiresource.h"
#include "hallisto/web/activitylogapiresource.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/authenticationapiresource.h"
#include "hallisto/web/baseapiresource.h"
#include "hallisto/web/callnotificationstateapiresource.h"
#include "hallisto/web/clientconnectionstateapiresource.h"
#include "hallisto/web/clientpositioningapiresource.h"
#include "hallisto/web/clientsapiresource.h"
#include "hallisto/web/clientstatisticsapiresource.h"
#include "hallisto/web/clientstatisticsresetapiresource.h"
#include "hallisto/web/debuglogapiresource.h"
#include "hallisto/web/fixedgroupsapiresource.h"
#include "hallisto/web/forcefailoverapiresource.h"
#include "hallisto/web/httpserver.h"
#include "hallisto/web/kelvotelephoneinterfaceapiresource.h"
#include "hallisto/web/labelsapiresource.h"
#include "hallisto/web/nocacheresource.h"
#include "hallisto/web/partylineactivityapiresource.h"
#include "hallisto/web/partylinesapiresource.h"
#include "hallisto/web/qgconfigapiresource.h"
#include "hallisto/web/redirectresource.h"
#include "hallisto/web/resourcesapiresource.h"
#include "hallisto/web/selectoractivityapiresource.h"
#include "hallisto/web/servercertificate.h"
#include "hallisto/web/sipregistrationsapiresource.h"
#include "hallisto/web/sslapiresource.h"
#include "hallisto/web/systemconfigapiresource.h"
#include "hallisto/web/systemlistapiresource.h"
#include "hallisto/web/systemrestartapiresource.h"
#include "hallisto/web/systemstatusapiresource.h"
#include "hallisto/web/tlscontext.h"
#include "hallisto/web/userinterfacesettingsapiresource.h"
#include "hallisto/web/videostreamingapiresource.h"
#include "hallisto/web/voiceactivityapiresource.h"
#include "hallisto/web/webpaths.h"
#include "hallisto/web/webserverthread.h"
#include "platform/clock.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

// The pause taken at most state changes, and the wait before a session that was due to end but
// still busy is looked at again.
constexpr uint32_t kTurnMs = 100;
constexpr uint32_t kUnknownFailureWaitMs = 5000;
/** HTTPS whose TLS context failed is tried again this often while HTTP runs alone. */
constexpr int64_t kHttpsRetryMs = 60000;
constexpr const char* kCertificateFile = "server-crt.pem";
constexpr const char* kPrivateKeyFile = "server-private.pem";
constexpr const char* kDhParametersFile = "dh2048.pem";

std::string InFolder(const std::string& folder, const char* name)
{
    return (std::filesystem::path(folder) / name).string();
}

/** The TLS step that failed was loading the certificate or its key: the certificate is set aside. */
bool IsCertificateFailure(const std::string& error)
{
    // The match is on parts of OpenSSL function names inside the error text, so that text must
    // keep naming the failed call. A failure that names neither call leaves the certificate in
    // place.
    return error.find("use_certificate_chain_file") != std::string::npos ||
           error.find("use_private_key_file") != std::string::npos;
}

bool FileExists(const std::string& path)
{
    // The error_code form makes a missing file or an unreadable folder count as false instead of
    // throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

} // namespace

CWebServerThread::CWebServerThread() : CThread("Web Server Thread") {}

// Defined here and not in the header, because the unique_ptr members need the complete types of
// CHttpServer and CBaseApiResource, which the header only declares.
CWebServerThread::~CWebServerThread() = default;

void CWebServerThread::BuildResourceTable()
{
    // m_resources owns the objects and m_paths holds plain pointers to them. Moving the unique_ptr
    // or growing the vector does not move the object itself, so the pointers stay valid until
    // Thread clears both lists.
    auto add = [this](std::unique_ptr<CBaseApiResource> resource, std::initializer_list<const char*> paths) {
        for (const char* path : paths)
            m_paths.emplace_back(path, resource.get());
        m_resources.push_back(std::move(resource));
    };
    add(std::make_unique<CAuthenticationApiResource>(), {"/api/v1/authentication"});
    add(std::make_unique<CSystemStatusApiResource>(), {"/api/v1/status/system"});
    add(std::make_unique<CActivityLogApiResource>(), {"/api/v1/status/activitylog"});
    add(std::make_unique<CDebugLogApiResource>(), {"/api/v1/status/debuglog"});
    add(std::make_unique<CSystemConfigApiResource>(), {"/api/v1/config/system"});
    add(std::make_unique<CSystemListApiResource>(), {"/api/v1/config/systemlist"});
    add(std::make_unique<CUserInterfaceSettingsApiResource>(), {"/api/v1/config/userinterface"});
    add(std::make_unique<CQgConfigApiResource>(), {"/api/v1/config/qg"});
    add(std::make_unique<CForceFailoverApiResource>(), {"/api/v1/action/forcefailover"});
    add(std::make_unique<CSystemRestartApiResource>(), {"/api/v1/action/systemrestart"});
    add(std::make_unique<CClientStatisticsResetApiResource>(), {"/api/v1/action/clientstatisticsreset"});
    add(std::make_unique<CActionPlaySoundApiResource>(), {"/api/v1/action/playsound"});
    add(std::make_unique<CActionSelectorApiResource>(), {"/api/v1/action/selector"});
    add(std::make_unique<CActionDialApiResource>(), {"/api/v1/action/dial"});
    add(std::make_unique<CVoiceActivityApiResource>(), {"/api/v1/status/voiceactivity"});
    add(std::make_unique<CSipRegistrationsApiResource>(), {"/api/v1/status/sipregistrations"});
    add(std::make_unique<CVideoStreamingApiResource>(), {"/api/v1/status/videostreaming"});
    add(std::make_unique<CSelectorActivityApiResource>(), {"/api/v1/status/selectoractivity"});
    add(std::make_unique<CPartylineActivityApiResource>(), {"/api/v1/status/partylineactivity"});
    add(std::make_unique<CClientStatisticsApiResource>(), {"/api/v1/status/clientstatistics"});
    add(std::make_unique<CClientConnectionStateApiResource>(), {"/api/v1/status/clientconnectionstate"});
    add(std::make_unique<CCallNotificationStateApiResource>(), {"/api/v1/status/callnotification"});
    add(std::make_unique<CClientPositioningApiResource>(), {"/api/v1/status/clientpositioning"});
    add(std::make_unique<CKelvoTelephoneInterfaceApiResource>(), {"/api/v1/tif"});
    add(std::make_unique<CResourcesApiResource>(), {"/api/v1/resources"});
    add(std::make_unique<CRedirectResource>(),
        {"/Updates", "/updates", "/config", "/downloads", "/avatars", "/geotiles", "/ssl"});

    // The pages present when the thread begins; style sheets and libraries stay cacheable files.
    const std::string root = GetApplication().GetWebRootFolder();
    // One object serves all pages. The paths found on disk take its address before the move below
    // hands over ownership. A page added later is registered when the thread is next run, not by a
    // restart request, which reuses this table.
    auto pages = std::make_unique<CNoCacheResource>(root);
    for (const std::string& page : FindNamedDirectories(root, {"bower_components", "css", "fonts"}, "html"))
        m_paths.emplace_back(page, pages.get());
    add(std::move(pages), {"/", "/ControlPanel/", "/Pembcon/"});
    add(std::make_unique<CSslApiResource>(), {"/api/v1/ssl"});
    add(std::make_unique<CLabelsApiResource>(), {"/api/v1/config/labels"});
    add(std::make_unique<CClientsApiResource>(), {"/api/v1/config/clients"});
    add(std::make_unique<CPartyLinesApiResource>(), {"/api/v1/config/partylines"});
    add(std::make_unique<CFixedGroupsApiResource>(), {"/api/v1/config/fixedgroups"});
}

WebServerConfiguration CWebServerThread::BuildConfiguration()
{
    WebServerConfiguration configuration;
    const std::string root = GetApplication().GetWebRootFolder();
    std::error_code error;
    // An existing folder is no error here. If it cannot be created, documentRoot is not assigned
    // and the start goes on without it.
    std::filesystem::create_directories(root, error);
    if (error)
        Log::Error("***ERROR***: Unable to create 'Web Resources' sub-directory");
    else
        configuration.documentRoot = root;
    std::filesystem::create_directories(GetApplication().GetAvatarFolder(), error);
    // No upload arrives before the server listens: what one left behind a killed run goes now.
    const CApplication& application = GetApplication();
    if (const int removed = SweepUploadLeftovers(ProgramFolderPath(kArrivingUploadsFolder),
                                                 {application.GetSoundFolder(), application.GetGraphicsFolder(),
                                                  application.GetAvatarFolder()}))
        Log::Info("[Web Server]: %d files of uploads that did not end removed", removed);
    // Both ports are copied under one lock, so they come from the same state of the options. This
    // is the one place that fills the port members, so a port changed while the server runs takes
    // effect at the next start.
    if (CConfigurationData* data = GetConfigurationData()) {
        std::lock_guard lock(data->GetExchangeLock());
        m_httpPort = data->GetSystemOptions().webServerHttpPort;
        m_httpsPort = data->GetSystemOptions().webServerHttpsPort;
    }
    configuration.httpPort = m_httpPort;
    // Cleared before the checks, so that each early return below leaves HTTPS reported as off.
    // Port 0 means HTTPS is not wanted and is no error.
    m_httpsActive.store(false, std::memory_order_release);
    if (m_httpsPort == 0)
        return configuration;
    m_certificateFolder = GetApplication().GetCertificateFolder();
    TlsServerFiles& tls = configuration.tls;
    tls.certificateFile = InFolder(m_certificateFolder, kCertificateFile);
    tls.privateKeyFile = InFolder(m_certificateFolder, kPrivateKeyFile);
    tls.dhParametersFile = InFolder(m_certificateFolder, kDhParametersFile);
    tls.passPhrase = GetServerKeyPassPhrase();
    // A missing certificate, key, parameter file or cipher list is logged and ends the TLS setup,
    // but not the start: httpsPort is assigned only after the last check, and the HTTP port is
    // already set.
    if (!FileExists(tls.certificateFile)) {
        Log::Error("***ERROR***: Unable to open HTTPS Server Certificate file ... File: %s", tls.certificateFile);
        return configuration;
    }
    if (!FileExists(tls.privateKeyFile)) {
        Log::Error("***ERROR***: Unable to open HTTPS Server Private Key file ... File: %s", tls.privateKeyFile);
        return configuration;
    }
    if (!FileExists(tls.dhParametersFile)) {
        Log::Error("***ERROR***: Unable to open HTTPS Diffie-Hellman file ... File: %s", tls.dhParametersFile);
        return configuration;
    }
    tls.cipherList = GetCipherList();
    if (tls.cipherList.empty()) {
        Log::Error("***ERROR***: Unable to create Cipher List");
        return configuration;
    }
    configuration.httpsPort = m_httpsPort;
    // Set ahead of the actual start. TurnStart takes it back when HTTP comes up without HTTPS, and
    // TurnStop does so when the start fails altogether.
    m_httpsActive.store(true, std::memory_order_release);
    return configuration;
}

static void WakeWebServerThread(void* thread)
{
    // The pointer must come from a CWebServerThread pointer, as Thread passes it, because a cast
    // back from void to another type than the original would not adjust the address.
    static_cast<CWebServerThread*>(thread)->Wake();
}

void CWebServerThread::Thread()
{
    CConfigurationData::AddSystemOptionsWake(&WakeWebServerThread, this);
    // A client's label or credentials changed (-1: the master's): the sweep ends the sessions whose rights went at once.
    CConfigurationData::SetClientLabelChangeWake([](int client) {
        // With no live session, or none of this client, the sweep would have nothing to end for
        // it, so the thread is left asleep.
        if (GetApiSessionLiveCount() > 0 && HasClientApiSession(int16_t(client)))
            GetWebServerThread().Wake();
    });
    m_server = std::make_unique<CHttpServer>();
    // Built once, outside the loop: TurnStart registers these same objects at each start and
    // TurnStop removes their paths.
    BuildResourceTable();
    ServerState state = STATE_IDLE;
    while (state != STATE_EXIT) {
        switch (state) {
        case STATE_IDLE:
            state = TurnIdle();
            break;
        case STATE_START:
            state = TurnStart();
            break;
        case STATE_RUNNING:
            state = TurnRunning();
            break;
        default:
            state = TurnStop();
            break;
        }
    }
    // The hooks go first, so that option and label changes no longer wake a thread that is tearing
    // down its members.
    CConfigurationData::SetClientLabelChangeWake(nullptr);
    CConfigurationData::RemoveSystemOptionsWake(this);
    Log::Info("CWebServerThread::Thread(): exit: eServerState: %d", int(STATE_EXIT));
    // The server was given plain pointers to the resources, so it is destroyed before them. The
    // resources then go in reverse order of creation.
    m_server.reset();
    m_paths.clear();
    while (!m_resources.empty())
        m_resources.pop_back();
}

CWebServerThread::ServerState CWebServerThread::TurnIdle()
{
    // The stop request is tested first and so wins over a pending restart or a set port. A running
    // server gets here by way of TurnStop, so it is already stopped when the thread exits.
    if (IsStopRequested()) {
        SleepMs(kTurnMs);
        return STATE_EXIT;
    }
    // The restart flag is consumed here, after the stop it caused and before the next
    // configuration is read. A request that arrives during the following start stays set, and
    // TurnRunning then restarts once more.
    if (m_restartRequested.exchange(false, std::memory_order_acq_rel)) {
        SleepMs(kTurnMs);
        return STATE_IDLE;
    }
    // One port is enough: HTTP 0 with HTTPS 443 starts the server, while 0 for both lets the
    // thread sleep. The lock is released before any sleep.
    bool portSet = false;
    if (CConfigurationData* data = GetConfigurationData()) {
        std::lock_guard lock(data->GetExchangeLock());
        portSet = data->GetSystemOptions().webServerHttpPort != 0 || data->GetSystemOptions().webServerHttpsPort != 0;
    }
    if (portSet) {
        SleepMs(kTurnMs);
        return STATE_START;
    }
    // A change of the system options, a restart or a stop wakes it.
    SleepUntilWoken(kNoDeadlineMs);
    return STATE_IDLE;
}

CWebServerThread::ServerState CWebServerThread::TurnStart()
{
    const WebServerConfiguration configuration = BuildConfiguration();
    m_server->SetConfiguration(configuration);
    for (const auto& [path, resource] : m_paths)
        m_server->AddResource(resource, path);
    // Done before the listeners open, so that no login from an earlier run is accepted by the new
    // one.
    ClearApiSessions();
    std::string error;
    // A failed start goes to TurnStop, which removes the paths registered above; idle then leads
    // to another attempt as long as a port is set.
    ServerState next = STATE_STOP;
    m_httpsRetryAtMs = -1;
    if (m_server->Start(error)) {
        const std::string address = GetApplication().GetLocalServerAddressText();
        // Start can succeed with HTTPS down, and error then holds the TLS reason. If no HTTPS port
        // was configured, this is not a failure and no retry is scheduled.
        if (configuration.httpsPort != 0 && !m_server->IsHttpsServing()) {
            // HTTP serves on; HTTPS is tried again slowly, and at once after a new certificate.
            m_httpsActive.store(false, std::memory_order_release);
            HttpsFailed(error);
        }
        if (configuration.httpPort != 0)
            WriteLogLine("Server ready for HTTP connections ...  IP Address: %s:%d", address, int(configuration.httpPort));
        if (IsHttpsActive())
            WriteLogLine("Server ready for HTTPS connections ...  IP Address: %s:%d", address, int(configuration.httpsPort));
        next = STATE_RUNNING;
    } else if (!error.empty()) {
        Log::Error("[Web Server]: ***ERROR**** Failed to start ... Reason %s", error);
        // With the certificate renamed, the next start finds no certificate file in
        // BuildConfiguration and comes up without HTTPS instead of failing on the same file again.
        if (IsCertificateFailure(error))
            SetAsideInvalidCertificate();
    } else {
        Log::Error("[Web Server]: ***ERROR**** Failed to start ... Reason Unknown");
        SleepMs(kUnknownFailureWaitMs);
    }
    SleepMs(kTurnMs);
    return next;
}

void CWebServerThread::HttpsFailed(const std::string& error)
{
    // A negative time means that no retry is pending, so this is the first failure since the
    // start. Later ones find the time set below and stay silent, which is why the test must come
    // before the assignment.
    if (m_httpsRetryAtMs < 0)
        Log::Error("[Web Server]: ***ERROR**** HTTPS not started, HTTP serves alone ... Reason %s", error);
    if (IsCertificateFailure(error))
        SetAsideInvalidCertificate();
    // A failure at 5000 ms on the monotonic clock sets the next attempt to 65000 ms; changes of
    // the wall clock do not shift it.
    m_httpsRetryAtMs = int64_t(MonotonicMs64()) + kHttpsRetryMs;
}

void CWebServerThread::SetAsideInvalidCertificate()
{
    // The certificate is the file renamed even when the key failed to load. An earlier ".invalid"
    // file is replaced by the rename.
    const std::string certificate = InFolder(m_certificateFolder, kCertificateFile);
    std::error_code error;
    // Kept beside, not deleted: the operator can still see what was installed.
    std::filesystem::rename(certificate, certificate + ".invalid", error);
    if (!error)
        WriteLogLine("[Web Server]: Invalid SSL Certificate removed");
}

CWebServerThread::ServerState CWebServerThread::TurnRunning()
{
    // The restart flag is only read, not cleared, so that it survives TurnStop and is consumed in
    // TurnIdle.
    if (IsStopRequested() || m_restartRequested.load(std::memory_order_acquire)) {
        SleepMs(kTurnMs);
        return STATE_STOP;
    }
    const bool sessionLeftBusy = SweepApiSessions(false);
    if (m_httpsRetryAtMs >= 0 && int64_t(MonotonicMs64()) >= m_httpsRetryAtMs) {
        std::string error;
        // HTTPS is added to the running server, so HTTP connections and sessions are not
        // interrupted by the attempt. Success resets the retry time, which ends the attempts.
        if (m_server->StartHttps(error)) {
            m_httpsRetryAtMs = -1;
            m_httpsActive.store(true, std::memory_order_release);
            WriteLogLine("Server ready for HTTPS connections ...  IP Address: %s:%d",
                         GetApplication().GetLocalServerAddressText(), int(m_httpsPort));
        } else {
            HttpsFailed(error);
        }
    }
    // The thread sleeps until the next session expires, a session is made, a client's label changes
    // (each wakes it), a restart, a stop or the HTTPS retry; a session due to end whose request
    // still ran is looked at again shortly.
    uint32_t waitMs = sessionLeftBusy ? kTurnMs : MsUntilApiSessionExpiry();
    // The nearer of the two times wins: with a session expiring in 300000 ms and the retry due in
    // 42000 ms, the thread sleeps 42000 ms. The clamp comes before the cast, because a retry time
    // just passed would otherwise turn from a small negative number into a huge unsigned wait.
    if (m_httpsRetryAtMs >= 0)
        waitMs = std::min(waitMs, uint32_t(std::clamp<int64_t>(m_httpsRetryAtMs - int64_t(MonotonicMs64()), 0, kHttpsRetryMs)));
    SleepUntilWoken(waitMs);
    return STATE_RUNNING;
}

CWebServerThread::ServerState CWebServerThread::TurnStop()
{
    // The flag drops before the server stops, so that IsHttpsActive does not report HTTPS while
    // the listeners are closing.
    m_httpsActive.store(false, std::memory_order_release);
    m_server->Stop();
    for (const auto& [path, resource] : m_paths)
        m_server->RemoveEntryPoint(path);
    // Ends the sessions after the server has stopped, when it takes no new logins that could add
    // one behind the sweep.
    SweepApiSessions(true);
    SleepMs(kTurnMs);
    return STATE_IDLE;
}

CWebServerThread& GetWebServerThread()
{
    // Constructed on the first call, which C++ guards against concurrent callers. The label hook
    // in Thread reaches the object through this function because its lambda captures nothing.
    static CWebServerThread thread;
    return thread;
}
