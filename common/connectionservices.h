#pragma once
// What a TCP connection meets besides its handler: the application-update service, which sees
// every received message first, and the handler factory, which chooses the session's handler
// from the application ID the peer announces. A listener hands its one services object to every
// connection it accepts; that object outlives them all.

#include <cstdint>

class CConnectionThread;

class IConnectionServices {
public:
    virtual ~IConnectionServices() = default;
    /** Every received message except keep-alives, before the handler; on the connection thread. */
    virtual void OnApplicationMessage(CConnectionThread& connection, uint16_t messageId, const uint8_t* payload,
                                      uint32_t length) = 0;
    /**
     * Admits and attaches the handler for the connection's stored application ID, or refuses the
     * connection; called by CConnectionThread::CreateHandler while no handler exists.
     */
    virtual void CreateHandler(CConnectionThread& connection) = 0;
    /**
     * A peer this side configured (the pinned failover partner on the failover port): until its
     * connection names an application, its debug lines are not strangers'. On the accepting thread.
     */
    virtual bool IsConfiguredPeer(uint32_t address) const
    {
        (void)address;
        return false;
    }
};
