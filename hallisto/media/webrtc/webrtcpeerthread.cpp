#include "hallisto/media/webrtc/webrtcpeerthread.h"

#include "common/peerlogtext.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/media/webrtc/conductor.h"
#include "hallisto/media/webrtc/peerconnectionclient.h"
#include "hallisto/media/webrtc/peerthreadmessage.h"
#include "hallisto/media/webrtc/peertextsender.h"
#include "hallisto/media/webrtc/webrtclog.h"

#include <glib.h>

#include <exception>

CWebrtcPeerThread::CWebrtcPeerThread(int16_t client) : CWebrtcPeerThread(client, GetWebSocketPeerTextSender())
{
}

CWebrtcPeerThread::CWebrtcPeerThread(int16_t client, IPeerTextSender& sender)
    : CThread("WebRTC Peer Thread"), m_client(client), m_sender(sender), m_queue(std::make_shared<CPeerThreadQueue>())
{
}

CWebrtcPeerThread::~CWebrtcPeerThread()
{
    Stop();
    std::lock_guard lock(m_conductorLock);
    m_conductor.reset();
}

std::shared_ptr<Conductor> CWebrtcPeerThread::GetConductor() const
{
    std::lock_guard lock(m_conductorLock);
    return m_conductor;
}

size_t CWebrtcPeerThread::QueuedMessages() const
{
    return m_queue->Size();
}

void CWebrtcPeerThread::PostPeerMessage(const std::string& text)
{
    WebrtcLog::Detail("[WebRTC - %d] Received Message from Remote Peer", m_client);
    // A text that arrives while the thread makes its conductor waits in the queue: the page sends
    // its offer as soon as its login is answered, and the thread's start may still be under way.
    if (!GetConductor() && !IsRunning()) {
        WebrtcLog::Error("[WebRTC - %d] Webrtc Peer Thread not initialized", m_client);
        return;
    }
    // A closed queue belongs to a thread that stops: its texts go unremarked.
    if (!m_queue->PostPeerText(text) && !m_queue->IsClosed()) {
        uint32_t heldBack = 0;
        if (m_failureLog.Allow(heldBack))
            WebrtcLog::Error("[WebRTC - %d] ***ERROR*** %zu texts of the browser wait already: text dropped (%u more held back)",
                             m_client, CPeerThreadQueue::kMaxPeerTexts, heldBack);
    }
}

void CWebrtcPeerThread::WakeForStop()
{
    m_queue->Wake();
}

void CWebrtcPeerThread::Dispatch(PeerThreadMessage& message, Conductor& conductor)
{
    // The last catch of the thread: what raised is dropped with its message, the peer goes on.
    try {
        if (message.message == PEER_THREAD_MESSAGE)
            conductor.HandleThreadMessage(message.wParam, message);
        else if (message.work)
            message.work();
    } catch (const std::exception& error) {
        LogDispatchFailure(error.what());
    } catch (...) {
        LogDispatchFailure("unknown exception");
    }
}

void CWebrtcPeerThread::LogDispatchFailure(const char* what)
{
    uint32_t heldBack = 0;
    if (m_failureLog.Allow(heldBack))
        WebrtcLog::Error("[WebRTC - %d] ***ERROR*** A message of the peer failed and was dropped: %s (%u more held back)",
                         m_client, PeerTextForLog(what), heldBack);
}

void CWebrtcPeerThread::Thread()
{
    // The media library attaches its sources for this peer to the thread's own main context.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    EnsureMediaLibrary();

    m_signallingClient = std::make_unique<PeerConnectionClient>();
    auto conductor = std::make_shared<Conductor>(m_queue, m_signallingClient.get(), m_sender);
    conductor->SetClientIndex(m_client);
    std::string hostName;
    if (const CConfigurationData* configuration = GetConfigurationData())
        hostName = configuration->GetSystemOptions().iceServerHostName.Get();
    conductor->SetIceServerAddress(FormatIceServerAddress(hostName));
    {
        // Published only once complete; texts posted meanwhile wait in the queue.
        std::lock_guard lock(m_conductorLock);
        m_conductor = conductor;
    }

    // The thread sleeps in its main context until one of its sources is due or the queue (a post,
    // or the stop request) wakes it; a wake-up that comes before it sleeps makes it return at once.
    m_queue->SetWake([context] { g_main_context_wakeup(context); });
    while (!IsStopRequested()) {
        if (std::optional<PeerThreadMessage> message = m_queue->Take()) {
            Dispatch(*message, *conductor);
            continue;
        }
        g_main_context_iteration(context, TRUE);
    }

    conductor->Close();
    m_queue->Close();
    while (std::optional<PeerThreadMessage> message = m_queue->Take())
        Dispatch(*message, *conductor);

    {
        std::lock_guard lock(m_conductorLock);
        m_conductor.reset();
    }
    conductor.reset();
    m_signallingClient.reset();
    m_queue->SetWake(nullptr);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

std::string FormatIceServerAddress(const std::string& hostName)
{
    return hostName.empty() ? std::string() : "stun:" + hostName;
}

std::unique_ptr<CThread> CWebrtcPeerThreadFactory::CreatePeerThread(int16_t client)
{
    // On the login's own thread, before its answer: the first initialisation reads (on a fresh
    // machine builds, for seconds) the media library's plugin registry, which the page would
    // otherwise wait through with its offer already sent.
    EnsureMediaLibrary();
    auto thread = std::make_unique<CWebrtcPeerThread>(client);
    thread->SetStackSize(512 * 1024);
    return thread;
}

CWebrtcPeerThreadFactory& GetWebrtcPeerThreadFactory()
{
    static CWebrtcPeerThreadFactory factory;
    return factory;
}
