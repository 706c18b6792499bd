// The received request's Via headers lose their maddr parameters before the SIP stack reads them.

#include "hallisto/media/sip/sipviamaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SipViaMaddrTest, EveryViaMaddrOfARequestIsDisabledAndNothingElse)
{
    // The rename changes one letter and keeps the length, so the text can be edited in place:
    // maddr becomes xaddr, MAddr becomes xAddr. Only a Via parameter of exactly that name with a
    // value counts; xmaddr, a bare maddr and a Via line behind the blank line that starts the body
    // stay.
    const struct {
        const char* what;
        std::string in, out;
        size_t disabled;
    } cases[] = {
        {"top Via", "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h:1;maddr=10.0.0.9;branch=z\r\n\r\n",
         "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h:1;xaddr=10.0.0.9;branch=z\r\n\r\n", 1},
        {"compact name, letter case, white space", "OPTIONS x SIP/2.0\r\nv : SIP/2.0/UDP h;  MAddr \t= 1.2.3.4\r\n\r\n",
         "OPTIONS x SIP/2.0\r\nv : SIP/2.0/UDP h;  xAddr \t= 1.2.3.4\r\n\r\n", 1},
        {"second Via of a comma list and of a second header, bare LF",
         "BYE x SIP/2.0\nVia: SIP/2.0/UDP a;branch=1, SIP/2.0/UDP b;maddr=c\nVIA: SIP/2.0/TCP d;maddr=e\n\n",
         "BYE x SIP/2.0\nVia: SIP/2.0/UDP a;branch=1, SIP/2.0/UDP b;xaddr=c\nVIA: SIP/2.0/TCP d;xaddr=e\n\n", 2},
        {"folded Via", "ACK x SIP/2.0\r\nVia: SIP/2.0/UDP a\r\n ;maddr=b\r\n\r\n", "ACK x SIP/2.0\r\nVia: SIP/2.0/UDP a\r\n ;xaddr=b\r\n\r\n", 1},
        {"other headers and the body keep theirs",
         "MESSAGE x SIP/2.0\r\nContact: <sip:a;maddr=b>\r\nX-Via: c;maddr=d\r\nVia: SIP/2.0/UDP e;xmaddr=f;maddr\r\n\r\nVia: g;maddr=h",
         "MESSAGE x SIP/2.0\r\nContact: <sip:a;maddr=b>\r\nX-Via: c;maddr=d\r\nVia: SIP/2.0/UDP e;xmaddr=f;maddr\r\n\r\nVia: g;maddr=h", 0},
        {"a response", "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP a;maddr=b\r\n\r\n", "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP a;maddr=b\r\n\r\n", 0},
        {"cut short", "INVITE x SIP/2.0\r\nVia: SIP/2.0/UDP a;mad", "INVITE x SIP/2.0\r\nVia: SIP/2.0/UDP a;mad", 0},
        {"nothing but a line", "INVITE", "INVITE", 0},
    };
    for (const auto& item : cases) {
        // A copy, since the function writes into the buffer it is given and the table is const.
        std::string text = item.in;
        // The return value counts the renamed parameters over all Via headers together, 2 in the
        // comma list case.
        EXPECT_EQ(DisableViaMaddr(text.data(), text.size()), item.disabled) << item.what;
        // Comparing the whole text also catches a change outside the Via headers.
        EXPECT_EQ(text, item.out) << item.what;
    }
}

} // namespace
