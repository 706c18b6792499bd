// What a browser peer holds lives no longer than its panel's session: the real server, two web
// control panels whose pages log in, bind a WebSocket, send real offers and candidates and end
// their sessions while those are still being handled; then the server's threads and descriptors.

#include "hallisto/config/configurationdatafile.h"
#include "platform/clock.h"
#include "support/clientsessionserver.h"
#include "support/inprocessserver.h"
#include "support/processcpu.h"
#include "support/websocketclient.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using webfixture::kHttpPort;

constexpr int kP2Client = webfixture::kClientCount;

/** A page's audio offer: Opus among its codecs, its own ICE credentials; candidates follow. */
std::string OfferText(const std::string& ufrag)
{
    const std::string sdp =
        "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n"
        "a=group:BUNDLE 0\\r\\na=msid-semantic: WMS page\\r\\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\\r\\nc=IN IP4 0.0.0.0\\r\\na=rtcp:9 IN IP4 0.0.0.0\\r\\n"
        "a=ice-ufrag:" + ufrag + "\\r\\na=ice-pwd:asd88fgpdd777uzjYhagZg7sF\\r\\na=ice-options:trickle\\r\\n"
        "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\\r\\n"
        "a=setup:actpass\\r\\na=mid:0\\r\\na=sendrecv\\r\\na=msid:page microphone\\r\\na=rtcp-mux\\r\\n"
        "a=rtpmap:111 opus/48000/2\\r\\na=fmtp:111 minptime=10;useinbandfec=1\\r\\na=rtpmap:0 PCMU/8000\\r\\n"
        "a=ssrc:1001 cname:page\\r\\n";
    return "{\"type\":\"offer\",\"sdp\":\"" + sdp + "\"}";
}

std::string CandidateText(int port)
{
    return "{\"candidate\":\"candidate:1 1 udp 2122260223 10.200.0.2 " + std::to_string(port) +
           " typ host generation 0\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}";
}

struct PanelPage {
    const char* name;
    const char* password;
};

class BrowserPeerLifetimeTest : public ::testing::Test {
protected:
    static WebFixtureOptions Options()
    {
        WebFixtureOptions options;
        options.configure = [](CConfigurationDataFile& c) {
            AddTestClient(c, {kP2Client, 10, u"p2", u"p2", u"pw2"});
            // No STUN server: the test network reaches no other.
            c.GetSystemOptions().iceServerHostName.Set("");
        };
        return options;
    }

    /**
     * One cycle of a page: its login, the bound socket, an offer and a candidate, then by turns
     * nothing more, the wait for the answer, or a reload's second offer with new credentials (a
     * new connection); and the session's end, with most of that still being handled.
     */
    static ::testing::AssertionResult Cycle(const PanelPage& page, int cycle)
    {
        WebClient web(kHttpPort);
        const LoginAnswer login = PostLogin(web, page.name, page.password, "PLQ");
        if (login.status != 200)
            return ::testing::AssertionFailure() << page.name << " login " << login.status << " " << login.body;
        ::testing::AssertionResult result = ::testing::AssertionSuccess();
        {
            ApiSessionKeeper keeper(login.token);
            WebSocketClient socket;
            if (!socket.Open(81, ServerTestAddress(), "/x?Authorization=" + login.token))
                result = ::testing::AssertionFailure() << page.name << " socket not opened";
            const std::string ufrag = std::string(page.name) + "c" + std::to_string(cycle);
            socket.Send(OfferText(ufrag));
            socket.Send(CandidateText(40000 + cycle));
            if (cycle % 3 == 1) {
                std::string text;
                bool answered = false;
                for (uint64_t until = MonotonicMs64() + 30000; !answered && MonotonicMs64() < until;)
                    answered = socket.Receive(text, 1000) && text.find("\"answer\"") != std::string::npos;
                if (!answered)
                    result = ::testing::AssertionFailure() << page.name << " got no answer";
            } else if (cycle % 3 == 2) {
                socket.Send(OfferText(ufrag + "r"));
                socket.Send(CandidateText(45000 + cycle));
            }
        }
        // A sanitized server on a busy machine, still busy with the page's offers, may answer the
        // logout later than a plain request's bound.
        const HttpAnswer logout = web.Request("DELETE", "/api/v1/authentication", {{"Authorization", login.token}}, {}, 60000);
        if (logout.status != 200)
            return ::testing::AssertionFailure() << page.name << " logout " << logout.status;
        return result;
    }

    /** Both pages cycle side by side. */
    static void RunCycles(int cycles)
    {
        std::vector<std::thread> pages;
        for (const PanelPage page : {PanelPage{"p1", "pw1"}, PanelPage{"p2", "pw2"}})
            pages.emplace_back([page, cycles] {
                for (int cycle = 0; cycle < cycles; ++cycle)
                    EXPECT_TRUE(Cycle(page, cycle)) << "cycle " << cycle;
            });
        for (std::thread& page : pages)
            page.join();
    }

    size_t Entries(const char* folder) { return ProcessEntries(m_server.Process().Pid(), folder); }

    WebTestServer m_server{Options()};
};

TEST_F(BrowserPeerLifetimeTest, PanelsEndingTheirSessionsWhileOffersAreHandledLeaveNoThreadOrDescriptorBehind)
{
    ASSERT_TRUE(m_server.Start());
    // The first cycles make what the media library keeps for the whole process (its pools).
    RunCycles(3);
    const size_t threads = Entries("task");
    const size_t descriptors = Entries("fd");
    ASSERT_GT(threads, 0u);

    RunCycles(30);
    // A peer left behind holds three descriptors at least (in this network), most often threads too;
    // the pools' idle threads leave within seconds.
    EXPECT_TRUE(WaitUntil([&] { return Entries("task") <= threads + 2; }, 60000))
        << threads << " threads before the cycles, " << Entries("task") << " after";
    EXPECT_TRUE(WaitUntil([&] { return Entries("fd") <= descriptors + 2; }, 60000))
        << descriptors << " descriptors before the cycles, " << Entries("fd") << " after";
}

} // namespace
