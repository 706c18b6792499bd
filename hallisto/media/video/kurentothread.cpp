#include "hallisto/media/video/kurentothread.h"

#include "common/debuglog.h"
#include "common/fixedtext.h"
#include "common/lograte.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/mainwindow.h"
#include "platform/childprocess.h"
#include "platform/clock.h"
#include "platform/files.h"

#include <mutex>
#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char* kWorkingFolder = "Web Resources/Kurento";
constexpr const char* kKeyFolder = "Web Resources/Kurento/Keys";
constexpr const char* kCertificateSource = "server-crt.pem";
constexpr const char* kKeySource = "server-private.pem";
constexpr const char* kCertificateCopy = "server.crt";
constexpr const char* kKeyCopy = "server.key";
// The key copy is readable by the server's user alone, like the folder that holds it.
constexpr unsigned kKeyFolderMode = 0700;
constexpr unsigned kKeyMode = 0600;
constexpr unsigned kCertificateMode = 0644;

bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

/** Prints an error line once while `flag` stays set. */
template <typename... Args>
void ReportOnce(bool& flag, const char* format, const Args&... args)
{
    if (!flag)
        DebugPrint(format, args...);
    flag = true;
}

} // namespace

CKurentoThread::CKurentoThread() : CThread("Kurento Thread") {}

static void WakeKurentoThread(void* thread)
{
    static_cast<CKurentoThread*>(thread)->Wake();
}

void CKurentoThread::Thread()
{
    CConfigurationData::AddSystemOptionsWake(&WakeKurentoThread, this);
    // The configuration file and the key copies are replaced whole: a crash may have cut one short.
    for (const char* folder : {kWorkingFolder, kKeyFolder})
        RemoveDeadWritersReplacementFiles(ProgramFolderPath(folder));
    ChildProcess process;
    Reported reported;
    State state = STATE_IDLE;
    while (state != STATE_EXIT) {
        const State turned = state;
        // The last catch of the thread: a turn that raised is logged, a started application is
        // ended, and the next turns start it again.
        try {
            switch (state) {
            case STATE_IDLE:
                state = TurnIdle(reported);
                break;
            case STATE_START:
                state = TurnStart(process);
                break;
            case STATE_RUNNING:
                state = TurnRunning(process);
                break;
            case STATE_STOP:
                process.Terminate();
                state = STATE_IDLE;
                break;
            case STATE_EXIT:
                break;
            }
        } catch (const std::exception& error) {
            state = LogTurnFailure(state, error.what());
        } catch (...) {
            state = LogTurnFailure(state, "unknown exception");
        }
        // Without a host there is nothing to do until the system options change, a restart or a stop.
        if (state == STATE_IDLE && m_noHost)
            SleepUntilWoken(kNoDeadlineMs);
        else if (turned == STATE_RUNNING && state == STATE_RUNNING)
            continue; // the turn waited for the process's end, a restart or a stop
        else if (state != STATE_EXIT)
            Pause(kTurnMs);
    }
    CConfigurationData::RemoveSystemOptionsWake(this);
}

CKurentoThread::State CKurentoThread::LogTurnFailure(State state, const char* what)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        DebugPrint("***ERROR*** Video Application Server turn failed: %s (%u more held back)", LoggableText8(what),
                   heldBack);
    return state == STATE_RUNNING || state == STATE_START ? STATE_STOP : STATE_IDLE;
}

CKurentoThread::State CKurentoThread::TurnIdle(Reported& reported)
{
    m_noHost = false;
    if (IsStopRequested())
        return STATE_EXIT;
    if (m_bRestartRequest.exchange(false, std::memory_order_acq_rel))
        return STATE_IDLE;
    CConfigurationData* config = GetConfigurationData();
    if (!config)
        return STATE_IDLE;
    {
        // Consoles, the REST API and the failover link change the options under this lock.
        std::lock_guard lock(config->GetExchangeLock());
        if (config->GetVideoMediaServerHostName()[0] == '\0') {
            m_noHost = true;
            return STATE_IDLE;
        }
    }
    return Prepare(reported) ? STATE_START : STATE_IDLE;
}

CKurentoThread::State CKurentoThread::TurnStart(ChildProcess& process)
{
    // A start that keeps failing must not keep the server's stop waiting.
    if (IsStopRequested())
        return STATE_STOP;
    const std::string workingFolder = ProgramFolderPath(kWorkingFolder);
    DebugPrint("[-]: Starting Video Application Server: %s %s in \"%s\"", m_programPath, kScript, workingFolder);
    if (process.Start(m_programPath, {kScript}, workingFolder) && process.GetExitCode() == ChildProcess::kStillActive) {
        int port = 8443;
        if (CConfigurationData* config = GetConfigurationData()) {
            std::lock_guard lock(config->GetExchangeLock());
            port = config->GetVideoApplicationServerWssPort();
        }
        DebugPrint("Server ready for Video Application Server connections ... IP Address: %s:%d",
                   GetApplication().GetLocalServerAddressText(), port);
        return STATE_RUNNING;
    }
    DebugPrint("***ERROR *** Failed to start Video Application Server");
    // A process that ended by the time it was tested is reaped here, not kept across attempts.
    process.Terminate();
    return STATE_START;
}

CKurentoThread::State CKurentoThread::TurnRunning(ChildProcess& process)
{
    // Armed before the last look: a restart or stop asked meanwhile ends the wait at once.
    m_runningWake.Arm();
    if (IsStopRequested() || m_bRestartRequest.load(std::memory_order_acquire)) {
        m_runningWake.Disarm();
        return STATE_STOP;
    }
    if (process.GetExitCode() == ChildProcess::kStillActive) {
        // Without an exit descriptor (an older kernel) the process is looked at every turn.
        const int exited = process.GetExitDescriptor();
        m_runningWake.Wait(exited, exited >= 0 ? kNoDeadlineMs : kTurnMs);
        return STATE_RUNNING;
    }
    m_runningWake.Disarm();
    DebugPrint("***ERROR *** Video Application Server unexpectedly terminated!");
    Pause(kRestartPauseMs);
    return STATE_STOP;
}

bool CKurentoThread::Prepare(Reported& reported)
{
    const std::string workingFolder = ProgramFolderPath(kWorkingFolder);
    if (!WriteConfigFile(workingFolder, reported) || !InstallKeys(reported))
        return false;

    // Without the program or the script a start could only fail and be retried forever.
    m_programPath = ChildProcess::FindProgram(kProgram);
    if (m_programPath.empty()) {
        ReportOnce(reported.missingProgram,
                   "***ERROR*** Cannot start Video Application Server due to missing program \"%s\"", kProgram);
        return false;
    }
    if (reported.missingProgram)
        DebugPrint("[-]: Video Application Server program: %s", m_programPath);
    reported.missingProgram = false;
    const std::string script = JoinPath(workingFolder, kScript);
    if (!FileExists(script)) {
        ReportOnce(reported.missingScript, "***ERROR*** Cannot start Video Application Server due to missing script \"%s\"",
                   script);
        return false;
    }
    reported.missingScript = false;
    return true;
}

bool CKurentoThread::WriteConfigFile(const std::string& workingFolder, Reported& reported)
{
    CConfigurationData* config = GetConfigurationData();
    Json::Value root(Json::objectValue);
    {
        std::lock_guard lock(config->GetExchangeLock());
        root["IP_PORT_FOR_VIDEO_APPLICATION_SERVER_WSS"] = config->GetVideoApplicationServerWssPort();
        root["HOSTNAME_FOR_VIDEO_MEDIA_SERVER"] = std::string(config->GetVideoMediaServerHostName());
        root["IP_PORT_FOR_VIDEO_MEDIA_SERVER_WS"] = config->GetVideoMediaServerWsPort();
        root["IP_PORT_FOR_VIDEO_MEDIA_SERVER_WSS"] = config->GetVideoMediaServerWssPort();
    }
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    const std::string text = Json::writeString(builder, root) + "\n";

    const std::string path = JoinPath(workingFolder, kConfigFile);
    // The script must never start on a stale or missing file.
    if (!CreateDirectories(workingFolder) || WriteFileReplacing(path, text) != WriteResult::Written) {
        const int error = errno;
        ReportOnce(reported.configFile,
                   "***ERROR*** Cannot start Video Application Server due to configuration file failure ... File: %s, Error: %s (%d)",
                   path, std::strerror(error), error);
        return false;
    }
    reported.configFile = false;
    return true;
}

bool CKurentoThread::InstallKeys(Reported& reported)
{
    const std::string certificateFolder = GetApplication().GetCertificateFolder();
    const std::string keyFolder = ProgramFolderPath(kKeyFolder);

    const std::string certificate = JoinPath(certificateFolder, kCertificateSource);
    if (!FileExists(certificate)) {
        ReportOnce(reported.missingCertificate, "***ERROR*** Cannot start Video Application Server due to missing SSL Certficate");
        return false;
    }
    reported.missingCertificate = false;
    int error = CreateDirectories(keyFolder) ? SetFileMode(keyFolder, kKeyFolderMode) : (errno ? errno : EIO);
    if (error == 0)
        error = CopyFileReplacing(certificate, JoinPath(keyFolder, kCertificateCopy), kCertificateMode);
    if (error != 0) {
        ReportOnce(reported.certificateCopy,
                   "***ERROR*** Cannot start Video Application Server due to SSL Certficate installation failure ... Error: %s (%d)",
                   std::strerror(error), error);
        return false;
    }
    reported.certificateCopy = false;

    const std::string key = JoinPath(certificateFolder, kKeySource);
    if (!FileExists(key)) {
        DebugPrint("***ERROR*** Cannot start Video Application Server due to missing SSL Private Key");
        return false;
    }
    error = CopyFileReplacing(key, JoinPath(keyFolder, kKeyCopy), kKeyMode);
    if (error != 0) {
        DebugPrint("***ERROR*** Cannot start Video Application Server due to SSL Private Key installation failure ... Error: %s (%d)",
                   std::strerror(error), error);
        return false;
    }
    return true;
}

void CKurentoThread::Pause(uint32_t ms)
{
    const uint64_t due = MonotonicMs64() + ms;
    for (uint64_t now = MonotonicMs64(); now < due; now = MonotonicMs64())
        if (!SleepUnlessStopped(uint32_t(due - now)))
            return;
}

CKurentoThread& GetKurentoThread()
{
    static CKurentoThread thread;
    return thread;
}
