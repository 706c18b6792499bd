// The Via the proxy writes for a request it passes on: a later hop of this proxy reads the request's
// sender there, so no received or rport the sender wrote may stay.

#include "hallisto/media/sip/sipmessages.h"

#include <gtest/gtest.h>

namespace {

TEST(SipMessagesTest, APassedOnViaNamesTheRealSourceAndKeepsNoneTheSenderWrote)
{
    struct Case {
        const char* what;
        const char* via;
        const char* written;
    };
    const Case cases[] = {
        {"none written", "SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bKa", "SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bKa"},
        {"rport asked", "SIP/2.0/UDP 10.0.0.5:5080;rport;branch=z9hG4bKa", "SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bKa"},
        {"a forged source", "SIP/2.0/UDP 10.0.0.5:5080;received=10.200.0.1;branch=z9hG4bKa;rport=5060",
         "SIP/2.0/UDP 10.0.0.5:5080;branch=z9hG4bKa"},
        {"in other case, white space around the name", "SIP/2.0/UDP 10.0.0.5:5080;RECEIVED=10.200.0.1; Rport =5060;ttl=3",
         "SIP/2.0/UDP 10.0.0.5:5080;ttl=3"},
        {"names that only begin alike", "SIP/2.0/UDP 10.0.0.5:5080;receivedx=1;rports",
         "SIP/2.0/UDP 10.0.0.5:5080;receivedx=1;rports"},
        {"a sent-by that reads like a parameter", "received=10.200.0.1", "received=10.200.0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WithSource(c.via, "198.51.100.7", 40000), std::string(c.written) + ";received=198.51.100.7;rport=40000")
            << c.what;
}

} // namespace
