#pragma once
// The worker thread of one browser client's WebRTC peer: it owns the client's conductor and is
// its signalling thread. The client's texts arrive through PostPeerMessage, the media pipeline's
// callbacks through the same queue, so the conductor's state is touched on this thread only. The
// web control-panel login creates the thread; the end of the client's API session deletes it.

#include "common/lograte.h"
#include "common/thread.h"
#include "hallisto/core/clients/peermessagetarget.h"
#include "hallisto/core/clients/webrtcpeerthreads.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class Conductor;
class CPeerThreadQueue;
class IPeerTextSender;
class PeerConnectionClient;

class CWebrtcPeerThread : public CThread, public IPeerMessageTarget {
public:
    explicit CWebrtcPeerThread(int16_t client);
    CWebrtcPeerThread(int16_t client, IPeerTextSender& sender);
    /** Stops the thread (waiting for it) and releases the conductor. */
    ~CWebrtcPeerThread() override;

    int16_t GetClientIndex() const { return m_client; }
    /**
     * One text of the browser, copied onto the thread's queue, from the thread's start on (texts
     * that come before the conductor exists wait for it); dropped and logged while the thread does not run.
     */
    void PostPeerMessage(const std::string& text) override;
    /** The conductor once the thread has made it; null before. */
    std::shared_ptr<Conductor> GetConductor() const;
    /** Messages waiting on the queue. */
    size_t QueuedMessages() const;

protected:
    void Thread() override;
    void WakeForStop() override;

private:
    void Dispatch(struct PeerThreadMessage& message, Conductor& conductor);
    void LogDispatchFailure(const char* what);

    const int16_t m_client;
    IPeerTextSender& m_sender;
    std::shared_ptr<CPeerThreadQueue> m_queue;
    std::unique_ptr<PeerConnectionClient> m_signallingClient;
    mutable std::mutex m_conductorLock;
    std::shared_ptr<Conductor> m_conductor;
    CLogRate m_failureLog;
};

/** "stun:" and the whole host name, or empty when no ICE server is configured. */
std::string FormatIceServerAddress(const std::string& hostName);

/** Makes the browser clients' peer threads; the application installs it as the registry's default. */
class CWebrtcPeerThreadFactory : public IWebrtcPeerThreadFactory {
public:
    std::unique_ptr<CThread> CreatePeerThread(int16_t client) override;
};

CWebrtcPeerThreadFactory& GetWebrtcPeerThreadFactory();
