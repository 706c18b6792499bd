#pragma once
// The trunking thread ("Kelvo Trunking") that links this server to the maker's matrices through
// the trunk master: it reads the link settings, starts and supervises the links, drives the
// periodic work while connected, and keeps the trunk state for a shutdown delay of 10,000 ms after
// the connection is lost. Started and stopped from any thread (the application thread, the REST
// API's intercom-size change); other threads reach it only under the trunking lock.

#include "common/intervaltimer.h"
#include "hallisto/trunking/kelvoremotealphas.h"
#include "hallisto/trunking/linksupervisorthread.h"
#include "hallisto/trunking/trunkmasterlinks.h"

#include <cstdint>

class CKelvoTrunkingThread : public CLinkSupervisorThread {
public:
    static constexpr uint32_t kShutdownDelayMs = 10000;
    static constexpr uint32_t kDisconnectDelayMs = 10000;
    static constexpr int kMatrices = 255;

    enum State : uint32_t {
        STATE_SETTINGS = LINK_STATE_SETTINGS,
        STATE_CONNECTING = LINK_STATE_CONNECTING,
        STATE_CONNECTED = LINK_STATE_CONNECTED
    };
    /** GetTrunkingStatus. */
    enum Status : uint8_t { STATUS_NOT_CONFIGURED = 1, STATUS_OFF_LINE = 2, STATUS_ON_LINE = 3 };

    CKelvoTrunkingThread();
    ~CKelvoTrunkingThread() override;

    State GetState() const { return State(GetLinkState()); }
    uint8_t GetTrunkingStatus() const;

    /** A local talk or listen change (crosspoint type 0-3) towards a label of a trunked matrix. */
    void SetRemoteCrosspoint(int client, int type, int labelId);
    /** A dial sequence towards a label of a trunked matrix; null: a panel's disconnect request. */
    void SendDialRequest(int client, int labelId, const char* sequence);

    // Disconnect delays of matrices, under the trunking lock (the link's 19 handler).
    /** (Re)starts the matrix's 10,000 ms delay; true when started. */
    bool StartDisconnectDelay(int matrixIndex);
    /** Stops the matrix's delay; true when it was running. */
    bool CancelDisconnectDelay(int matrixIndex);

protected:
    bool ReadStartSettings(RudpLinkSettings& settings) override;
    RudpLinkSettings ReadLinkSettings() const override;
    void OnLinksStarted() override;
    void TurnConnected() override;
    void OnConnectionLost() override;
    void OnConnectionEnded() override;

private:
    void RunDisconnectDelays();
    void ReleaseEverything();

    uint16_t m_intercomSize = 0;
    RemoteLabelSync m_labelSync;
    bool m_disconnectTimersRunning = false;
    CIntervalTimer m_disconnectTimers[kMatrices];
};

/** Creates the trunking thread, publishes it and starts it; nothing when one runs. Any thread. */
void StartKelvoTrunkingThread();
/**
 * Unpublishes the thread, waits until callers inside it have left, stops and deletes it. Any
 * thread that does not hold the configuration's exchange lock (the thread's last turn may need it).
 */
void StopKelvoTrunkingThread();

/** The published thread; only under the trunking lock may a caller use it. */
CKelvoTrunkingThread* GetKelvoTrunkingThreadLocked();
/** Whether a thread is published (for status displays; never dereference without the lock). */
CKelvoTrunkingThread* GetKelvoTrunkingThread();

/** The core's entry points: use the thread, when one runs, under the trunking lock. */
void SetKelvoRemoteCrosspoint(int client, int type, int labelId);
void SendKelvoDialRequest(int client, int labelId, const char* sequence);

/** Status-record bytes 19-21: trunking status, trunks in use, trunks defined. */
void GetKelvoTrunkingStatus(uint8_t& status, uint8_t& trunksInUse, uint8_t& trunksDefined);
