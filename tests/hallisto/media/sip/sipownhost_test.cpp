// Where the proxy's hops lead: a device on the server's own host is reached at the contact it
// registered from its own address there; every other contact or hop into the host is refused. On
// the test namespace's host: 10.200.0.1/24 and loopback (10.200.0.2 stands for another host).

#include "hallisto/media/sip/sipownhost.h"

#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class SipOwnHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_users.AddDomain("10.200.0.1");
        m_users.AddUser("bob", "10.200.0.1", "bob-pw", "Bob", {}, {"*bob"});
        m_users.AddUser("carol", "10.200.0.1", "carol-pw", "Carol");
        // One of the server's lines holds a socket.
        m_registrar.LineSocketBound("sip:10.200.0.1:5090");
    }

    /** Registers the contact for the address of record as a REGISTER from `source` ("UDP 127.0.0.1:5072") would. */
    void Register(const std::string& addressOfRecord, const std::string& contact, const std::string& source,
                  uint32_t expires = 60)
    {
        SipContactUpdate update;
        update.uri = contact;
        update.expires = expires;
        update.source = source;
        ASSERT_EQ(m_registrar.Register(addressOfRecord, "call-" + contact, ++m_cseq, false, {update}, MonotonicMs64() / 1000),
                  CSipRegistrar::Result::Ok);
        m_host.DeviceRegistered(addressOfRecord, {update});
    }

    CSipUserStore m_users;
    CSipRegistrar m_registrar;
    CSipOwnHost m_host{m_users, m_registrar, 5060};
    uint32_t m_cseq = 0;
};

TEST_F(SipOwnHostTest, AContactOnTheHostIsTheDevicesOnlyFromThatVeryAddressAndNeverAServersPort)
{
    const struct {
        const char* contact;
        const char* source;
        bool namesServer;
    } cases[] = {
        // The device registers its own address, over either transport, however IPv4 is written.
        {"sip:bob@10.200.0.1:5070", "10.200.0.1", false},
        {"sip:bob@127.0.0.1:5072", "127.0.0.1", false},
        {"sip:bob@127.0.0.1:5072;transport=tcp", "127.0.0.1", false},
        {"sip:bob@[::ffff:7f00:1]:5072", "127.0.0.1", false},
        {"sip:bob@[::ffff:127.0.0.1]:5072", "127.0.0.1", true},   // which the stack does not read as an address
        {"sip:bob@127.0.0.1:5072", "::ffff:127.0.0.1", false},
        {"sip:bob@127.9.9.9:5072", "127.9.9.9", false},
        {"sip:bob@[::1]:5072", "::1", false},
        // Another host's contact, from wherever.
        {"sip:bob@10.200.0.2:5070", "10.200.0.2", false},
        {"sip:bob@10.200.0.2:5070", "127.0.0.1", false},
        // From another host, or another address of this one.
        {"sip:bob@10.200.0.1:5070", "10.200.0.2", true},
        {"sip:bob@127.0.0.1:5072", "10.200.0.2", true},
        {"sip:bob@127.0.0.2:5072", "127.0.0.1", true},
        {"sip:bob@10.200.0.1:5070", "127.0.0.1", true},
        {"sip:bob@127.0.0.1:5072", "10.200.0.1", true},
        {"sip:bob@[::1]:5072", "127.0.0.1", true},
        {"sip:bob@127.0.0.1:5072", "::1", true},
        {"sip:bob@[::127.0.0.1]:5072", "127.0.0.1", true},
        {"sip:bob@10.200.0.1:5070", "", true},   // a request that looped through the proxy
        // Addresses no packet proves a sender at.
        {"sip:bob@0.0.0.0:5072", "0.0.0.0", true},
        {"sip:bob@[::]:5072", "::", true},
        {"sip:bob@10.200.0.255:5072", "10.200.0.255", true},
        {"sip:bob@10.200.0.0:5072", "10.200.0.0", true},
        {"sip:bob@127.255.255.255:5072", "127.255.255.255", true},
        {"sip:bob@224.0.0.1:5072", "224.0.0.1", true},
        // The proxy's port and a line's socket, on any address of the host; a line's user; a name;
        // a maddr elsewhere.
        {"sip:bob@10.200.0.1", "10.200.0.1", true},
        {"sip:bob@10.200.0.1:5060", "10.200.0.1", true},
        {"sip:bob@127.0.0.1:5060;transport=tcp", "127.0.0.1", true},
        {"sip:bob@10.200.0.1:5090", "10.200.0.1", true},
        {"sip:bob@127.0.0.1:5090", "127.0.0.1", true},
        {"sip:*bob@127.0.0.1:5072", "127.0.0.1", true},
        {"sip:*bob@10.200.0.2:5072", "10.200.0.2", true},
        {"sip:bob@localhost:5072", "127.0.0.1", true},
        {"sip:bob@127.0.0.1:5072;maddr=10.200.0.1", "127.0.0.1", true},
        {"sip:bob@127.0.0.1:5072;maddr=127.0.0.1", "127.0.0.1", false},
        {"not a uri", "127.0.0.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_host.NamesServer(c.contact, c.source), c.namesServer) << c.contact << " from " << c.source;
}

TEST_F(SipOwnHostTest, AHopIntoTheHostGoesOnlyToADevicesContactWhileItIsRegisteredFromThere)
{
    Register("bob@10.200.0.1", "sip:bob-1@127.0.0.1:5072", "UDP 127.0.0.1:5072");
    Register("carol@10.200.0.1", "sip:carol@10.200.0.1:5074;transport=tcp", "TCP 10.200.0.1:40000");
    // A contact on the host that another host registered (the address became the host's later).
    Register("carol@10.200.0.1", "sip:carol@10.200.0.1:7000", "UDP 10.200.0.2:5070");

    const struct {
        const char* hop;
        bool intoServer;
    } hops[] = {
        {"sip:bob-1@127.0.0.1:5072", false},
        {"sip:anyone@127.0.0.1:5072;transport=udp", false},   // the device's contact in a dialog
        {"sip:bob-1@127.0.0.1:5072;transport=tcp", true},     // another socket of the address
        {"sip:bob-1@127.0.0.1:5073", true},
        {"sip:bob-1@127.0.0.2:5072", true},
        {"sip:carol@10.200.0.1:5074;transport=tcp", false},
        {"sip:carol@10.200.0.1:5074", true},
        {"sip:carol@10.200.0.1:7000", true},
        {"sip:x@10.200.0.2:7000", false},
    };
    for (const auto& h : hops)
        EXPECT_EQ(m_host.LeadsIntoServer(h.hop, false), h.intoServer) << h.hop;
    EXPECT_TRUE(m_host.LeadsIntoServer("sip:x@10.200.0.1:5060", false));
    EXPECT_FALSE(m_host.LeadsIntoServer("sip:x@10.200.0.1:5060", true)) << "the proxy itself, where that may be reached";

    // A line's socket on the device's port is the server's; the device's registration ending ends its reach.
    m_registrar.LineSocketBound("sip:10.200.0.1:5074");
    EXPECT_TRUE(m_host.LeadsIntoServer("sip:carol@10.200.0.1:5074;transport=tcp", false));
    Register("bob@10.200.0.1", "sip:bob-1@127.0.0.1:5072", "UDP 127.0.0.1:5072", 0);
    EXPECT_TRUE(m_host.LeadsIntoServer("sip:bob-1@127.0.0.1:5072", false));
}

} // namespace
