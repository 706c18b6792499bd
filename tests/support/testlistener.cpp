/*
 * Starts a listening thread on a free loopback port and hands out raw clients connected to it,
 * which the destructor closes before it stops the listener.
 */
#include "support/testlistener.h"

#include "common/connectionthread.h"
#include "platform/clock.h"

TestListener::TestListener(IConnectionServices& services)
    : m_port(FreeLoopbackPort()), m_listener(std::make_unique<CListeningThread>(LoopbackAddress(), m_port, &services))
{
    m_listener->Start();
    // Clients connect at once, also on a loaded machine.
    for (int i = 0; i < 20000 && !IsTcpPortListening(m_port); ++i)
        SleepMs(1);
}

TestListener::~TestListener()
{
    for (auto& client : m_clients)
        client->Close();
    m_listener->Stop();
    for (int i = 0; i < 2000 && CConnectionThread::RunningCount() != 0; ++i)
        SleepMs(1);
}

RawTcpClient& TestListener::Connect()
{
    // Clients are held by pointer, so a reference returned earlier stays valid when the vector
    // grows.
    m_clients.push_back(std::make_unique<RawTcpClient>());
    RawTcpClient& client = *m_clients.back();
    for (int i = 0; i < 1000 && !client.Connect(m_port); ++i)
        SleepMs(2);
    return client;
}
