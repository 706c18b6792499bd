/*
 * Starts and stops the server's trunking, SIP, WebSocket, web, Kurento and RTSP relay threads,
 * each hook handling the group that belongs to one stage of the application's life. The Kelvo
 * telephone interface and Delec threads are allocated here and published through global setters,
 * and the stop hook fetches them back to stop and delete them; the others are reached through
 * accessors or start and stop functions. The Kelvo trunking thread can also be restarted around a
 * caller's change, and m_trunkingLock with m_trunkingRunning keeps that from overlapping the start
 * or the final stop.
 */
#include "hallisto/server/serverservices.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/core/clients/webrtcpeerthreads.h"
#include "hallisto/media/webrtc/fakeaudiocapturemodule.h"
#include "hallisto/media/video/kurentothread.h"
#include "hallisto/media/sip/repro.h"
#include "hallisto/media/video/rtspthread.h"
#include "hallisto/media/sip/sipclient.h"
#include "hallisto/media/sip/sipconnectionthread.h"
#include "hallisto/media/webrtc/webrtcpeerthread.h"
#include "hallisto/media/websocketthread.h"
#include "hallisto/trunking/delectrunkingthread.h"
#include "hallisto/trunking/kelvotelephoneinterfacethread.h"
#include "hallisto/trunking/kelvotrunkingthread.h"
#include "hallisto/web/servercertificate.h"
#include "hallisto/web/webserverthread.h"

void CServerServices::StartUp()
{
    EnsureServerCertificate();
}

void CServerServices::Prepare(uint32_t audioMixSampleRate)
{
    // Browser peers made from here on take their frames at this rate.
    FakeAudioCaptureModule::SetFrameFormat(audioMixSampleRate);
    WebrtcPeerThreads().SetDefaultFactory(&GetWebrtcPeerThreadFactory());
}

void CServerServices::StartBeforeListener()
{
    {
        // The thread and the flag change together under the lock, so a concurrent RestartTrunking
        // sees trunking either down or up, not half started.
        std::lock_guard lock(m_trunkingLock);
        StartKelvoTrunkingThread();
        m_trunkingRunning = true;
    }

    // The global pointer owns the object from here on; it is set before Start so that code on the
    // new thread can already find it.
    auto* telephoneInterface = new CKelvoTelephoneInterfaceThread("Kelvo Telephone Interface");
    SetKelvoTelephoneInterfaceThread(telephoneInterface);
    telephoneInterface->Start();
    auto* delec = new CDelecTrunkingThread();
    SetDelecTrunkingThread(delec);
    delec->Start();
}

void CServerServices::StartAfterListener()
{
    GetSipConnectionThread().Start();
    GetWebSocketThread().Start();
    GetWebServerThread().Start();
    DebugPrint("[-]: Kurento Server thread start initiated ...");
    GetKurentoThread().Start();
    DebugPrint("[-]: Kurento Server Thread started.");
    if (IsRtspRelayEnabled())
        GetRTSPThread().Start();
}

// The SIP thread, though started in the same hook as these, is left running here and stops in
// StopAfterSessions.
void CServerServices::StopBeforeListener()
{
    const CDebugFilter& filter = GetDebugFilter();
    if (IsRtspRelayEnabled())
        GetRTSPThread().Stop();
    DebugPrint("[-]: Kurento Server thread stop initiated ...");
    GetKurentoThread().Stop();
    DebugPrint("[-]: Kurento Server Thread stopped.");
    DebugPrintWarning(filter, DEBUG_ID_WEB_SERVER, "[-]: Web Server thread stop initiated ...");
    GetWebServerThread().Stop();
    DebugPrintWarning(filter, DEBUG_ID_WEB_SERVER, "[-]: Web Server Thread stop complete.");
    DebugPrintWarning(filter, DEBUG_ID_WEBSOCKET, "[-]: Web Socket thread stop initiated ...");
    GetWebSocketThread().Stop();
    DebugPrintWarning(filter, DEBUG_ID_WEBSOCKET, "[-]: Web Socket Thread stop complete.");
    // The sessions have ended; peer threads that outlasted their stop get one more bounded wait.
    WebrtcPeerThreads().StopAll();
}

void CServerServices::StopAfterSessions()
{
    const CDebugFilter& filter = GetDebugFilter();
    DebugPrint("[-]: SIP Server Thread stop initiated ...");
    GetSipConnectionThread().Stop();
    DebugPrint("[-]: SIP Server Thread stop complete.");

    // Null when the thread was not created or is already gone, which skips the block. The global
    // is cleared before the delete, so a later getter call yields null and not a dangling pointer.
    if (CDelecTrunkingThread* delec = GetDelecTrunkingThread()) {
        delec->Stop();
        SetDelecTrunkingThread(nullptr);
        delete delec;
    }
    DebugPrintInfo(filter, DEBUG_ID_DELEC_TRUNKING, "[Delec] Trunking Thread Stopped");
    if (CKelvoTelephoneInterfaceThread* telephoneInterface = GetKelvoTelephoneInterfaceThread()) {
        telephoneInterface->Stop();
        SetKelvoTelephoneInterfaceThread(nullptr);
        delete telephoneInterface;
    }
    DebugPrintUnfiltered(filter, DEBUG_ID_TELEPHONE_INTERFACE_THREAD, "Kelvo Telephone Interface Thread Stopped");
    {
        std::lock_guard lock(m_trunkingLock);
        // A restart waiting for the lock then finds trunking down and only applies its change,
        // instead of starting the thread again during shutdown.
        m_trunkingRunning = false;
        StopKelvoTrunkingThread();
    }
}

void CServerServices::End()
{
    StopAllSipClientThreads();
    CleanUpRepro();
}

void CServerServices::RestartTrunking(const std::function<void()>& change)
{
    // Held over stop, change and start, so restarts run one after another. The mutex is not
    // recursive: the change must not call RestartTrunking itself.
    std::lock_guard lock(m_trunkingLock);
    if (!m_trunkingRunning) {
        change();
        return;
    }
    StopKelvoTrunkingThread();
    change();
    StartKelvoTrunkingThread();
}
