#pragma once
// Accepts TCP connections on one address and port and starts a connection thread for each.

#include "common/connectionservices.h"
#include "common/lograte.h"
#include "common/thread.h"

#include <cstdint>

class CIpSocket;

class CListeningThread : public CThread {
public:
    /** Period of the accept loop while nothing is waiting, and between attempts to open the port. */
    static constexpr uint32_t kAcceptWaitMs = 100;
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

protected:
    void Thread() override;

private:
    bool OpenWhenDue(CIpSocket& listener, uint32_t& waitedMs);
    void StartConnection(CIpSocket& listener);

    uint32_t m_address;
    uint16_t m_port;
    IConnectionServices* m_pServices;
    CLogRate m_budgetRefusals;
};
