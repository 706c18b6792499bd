#pragma once
// The registrar and transaction-stateful proxy on libre's SIP stack, UDP and TCP on one port. It
// runs on the loop of the thread that starts it (CRepro's): REGISTER for the served domains goes to
// the registration database after a digest challenge; other requests for a served domain go to the
// user's newest live contact; a foreign host is reached only for the server's own lines, for
// requests inside a dialog this proxy record-routed, or for users who answer a 407 challenge.

#include "hallisto/media/sip/sipforwardslots.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSipLog;
class CSipRegistrar;
class CSipUserStore;

struct SipProxySettings {
    uint16_t port = 5060;
    std::vector<uint16_t> servicePorts;   // the server's other services': no contact on its host names them
    std::string serverAddress;       // the server's own address: requests from it are trusted
    std::string recordRouteUri;      // "sip:host:port"
    bool disableAuth = false;
    // Timer C and the longest ringing of a forwarded INVITE (CSipForwardSlots), shorter in tests.
    uint64_t timerCMs = CSipForwardSlots::kTimerCMs;
    uint64_t longestRingingMs = CSipForwardSlots::kLongestRingingMs;
};

class CSipProxyServer {
public:
    CSipProxyServer(const SipProxySettings& settings, CSipUserStore& users, CSipRegistrar& registrar, CSipLog& log);
    ~CSipProxyServer();
    CSipProxyServer(const CSipProxyServer&) = delete;
    CSipProxyServer& operator=(const CSipProxyServer&) = delete;

    /** On the loop's thread: listens on UDP and TCP; false (logged) when either cannot be opened. */
    bool Start();
    /** On the loop's thread: ends every transaction and closes the transports. */
    void Close();

    /** For the fuzz target, on the loop's thread: the stack without transports (answers go nowhere). */
    bool StartWithoutTransports();
    /** For the fuzz target: handles one message as if it came over UDP from `source` ("a.b.c.d:port"). */
    void HandleDatagram(const uint8_t* data, size_t size, const std::string& source);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
