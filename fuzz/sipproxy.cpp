// Feeds arbitrary bytes to the registrar and proxy as one SIP datagram, in process and without
// sockets: the message handling (parse checks, registration, line ownership, routing, stray
// responses) runs as on a received datagram; answers and forwarded requests go nowhere. The first
// byte chooses the sender (a peer, alice's registered contact, the server's line or the proxy itself) and whether
// authentication is on. A crash or a sanitizer report is a finding.

#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/siplog.h"
#include "hallisto/media/sip/sipproxyserver.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/clock.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Fixture {
    CLibreLoop loop;
    CSipUserStore users;
    CSipRegistrar registrar;
    CSipLog log;   // never opened: nothing is written
    std::unique_ptr<CSipProxyServer> servers[2];   // authentication on, off

    Fixture()
    {
        if (!loop.Open())
            std::abort();
        users.AddDomain("10.200.0.1");
        users.AddDomain("intercom.test");
        for (const char* domain : {"10.200.0.1", "intercom.test"}) {
            users.AddUser("alice-auth", domain, "alice-pw", "Alice", {"alice"}, {"*alice"});
            users.AddUser("bob", domain, "bob-pw", "Bob");
            users.AddUser("*alice-auth", domain, "alice-pw", "Internal", {"*alice"});
        }
        for (int i = 0; i < 2; ++i) {
            SipProxySettings settings;
            settings.port = 5060;
            // The server's other services, which no contact on its host may name.
            settings.servicePorts = {80, 81, 443, 444, 1000, 1001, 8080, 8554};
            settings.serverAddress = "10.200.0.1";
            settings.recordRouteUri = "sip:10.200.0.1:5060";
            settings.disableAuth = i == 1;
            servers[i] = std::make_unique<CSipProxyServer>(settings, users, registrar, log);
            if (!servers[i]->StartWithoutTransports())
                std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (size == 0)
        return 0;
    const uint8_t choice = data[0];
    // Each input meets the same registrations: alice's device and the server's line for her.
    const uint64_t now = MonotonicMs64() / 1000;
    fixture.registrar.Clear();
    fixture.registrar.Register("alice@10.200.0.1", "a", 1, false, {{"sip:alice@10.200.0.2:5070", 60, 1}}, now);
    fixture.registrar.Register("*alice@10.200.0.1", "l", 1, false,
                               {{"sip:alice@10.200.0.1:40000;transport=udp", 60, 1, true}}, now);

    // The proxy's own socket sends what it forwarded to itself.
    static const char* const kSources[] = {"10.200.0.2:5099", "10.200.0.2:5070", "10.200.0.1:40000", "198.51.100.9:5060",
                                           "10.200.0.1:5060", "10.200.0.3:5099", "127.0.0.1:5060",   "10.200.0.2:5060"};
    fixture.servers[choice & 1]->HandleDatagram(data + 1, size - 1, kSources[(choice >> 1) & 7]);
    return 0;
}
