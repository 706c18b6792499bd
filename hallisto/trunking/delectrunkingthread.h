#pragma once
// The thread of the Delec Oratis trunk: it reads the Delec settings, gives each local client with
// a Delec trunk client one emulated key panel (CDelecConnectionHandler) on a channel of a
// configured matrix, reports whether any connection is up, and restarts the panels when the
// settings change. The application thread creates it with the service threads and deletes it
// when they stop.

#include "common/intervaltimer.h"
#include "common/thread.h"
#include "hallisto/trunking/delecmapping.h"

#include <atomic>
#include <cstdint>

struct TrunkingStatusValues;

class CDelecTrunkingThread : public CThread {
public:
    static constexpr uint32_t kShutdownDelayMs = 10000;
    /**
     * The thread sleeps until a connection starts or ends, a stop or the shutdown delay; until
     * connected it reads the settings again this often (a change restarts the panels).
     */
    static constexpr uint32_t kSettingsReadMs = 1000;

    enum State : int { STATE_CONFIGURE = 0, STATE_CONNECTING = 1, STATE_CONNECTED = 2 };

    CDelecTrunkingThread();

    /** Announces the start in the debug log, as every service thread does. */
    bool Start();

    /** 1 when no system has both an address and a port, 3 while connected, else 2. */
    uint8_t GetTrunkingStatus() const;
    int GetState() const { return m_state.load(std::memory_order_acquire); }

protected:
    void Thread() override;

private:
    uint32_t NextTurnDueMs() const;
    void Configure();
    void WatchConnecting();
    void WatchConnected();
    void StartConnectionThreads();
    /** Makes every panel end and waits until none runs. */
    void StopAllPanels();

    std::atomic<int> m_state{STATE_CONFIGURE};
    DelecSystems m_systems{};
    CIntervalTimer m_shutdownDelay;
};

/** The published Delec thread; null while none runs. */
CDelecTrunkingThread* GetDelecTrunkingThread();
void SetDelecTrunkingThread(CDelecTrunkingThread* thread);

/** Whether the client has a panel of its own on a Delec matrix. */
bool HasDelecConnection(int client);
/** Talk or listen on or off (crosspoint type 0-3) from a client to a Delec key; needs the client's panel. */
void SetDelecCrosspoint(int client, int type, int labelId);

/**
 * The address (network order) the panels connect from: the Delec interface address, else the
 * primary server's; when that is not this machine's, the first network card's, if any.
 */
uint32_t ResolveDelecInterfaceAddress(uint32_t interfaceAddress, uint32_t primaryServerAddress);

/** The Delec status, open connections and running panels (low byte) of the status record. */
void FillDelecTrunkingStatus(TrunkingStatusValues& values);
