#pragma once
// Accepts TCP connections on one address and port and hands each to the connection pool.

#include "common/connectionservices.h"
#include "common/lograte.h"
#include "common/thread.h"
#include "platform/wakesignal.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CIpSocket;

class CListeningThread : public CThread {
public:
    /** Pause after a connection that cannot be taken, and between attempts to open the port. */
    static constexpr uint32_t kAcceptWaitMs = 100;
    /** The longest single wait for a connection: the thread otherwise sleeps until one or a stop. */
    static constexpr uint32_t kLongestWaitMs = 60000;
    static constexpr uint32_t kReopenWaitMs = 1000;
    /**
     * Connections one address may hold on these ports: panels behind one router, and the test
     * tools' thousand panels, share an address; those not logged in have a far smaller cap.
     */
    static constexpr int kConnectionsPerAddress = 1200;

    /**
     * Listens on the address (network order, 0 = any) and port; every accepted connection is
     * served with the services, which must outlive all of them.
     */
    CListeningThread(uint32_t address, uint16_t port, IConnectionServices* services, const char* description = nullptr);

    /**
     * Waits until the thread has made its first attempt to open the port (true), at most `ms`:
     * a peer that connects once the server says it runs is then not refused.
     */
    bool WaitForFirstOpen(uint32_t ms);

protected:
    void Thread() override;
    void WakeForStop() override { m_stopSignal.Signal(); }

private:
    bool OpenWhenDue(CIpSocket& listener, uint32_t& waitedMs);
    void StartConnection(CIpSocket& listener);

    uint32_t m_address;
    uint16_t m_port;
    IConnectionServices* m_pServices;
    CLogRate m_budgetRefusals;
    CAddressLogRates m_budgetRefusalsByAddress;
    CWakeSignal m_stopSignal;
    std::mutex m_openLock;
    std::condition_variable m_opened;
    bool m_firstOpenTried = false;
};
