#pragma once
// A listener on a free loopback port serving its connections with the given services, and raw
// clients connected to it. Destruction closes the clients and waits until every connection
// thread has ended, so that the services may go next.

#include "common/connectionservices.h"
#include "common/listeningthread.h"
#include "support/rawtcpclient.h"

#include <cstdint>
#include <memory>
#include <vector>

class TestListener {
public:
    explicit TestListener(IConnectionServices& services);
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    /** A client connected to the listener (which may still be opening its port). */
    RawTcpClient& Connect();
    uint16_t Port() const { return m_port; }

private:
    uint16_t m_port;
    std::unique_ptr<CListeningThread> m_listener;
    std::vector<std::unique_ptr<RawTcpClient>> m_clients;
};
