// The registrar and proxy's TCP connections in a full connection budget: a newcomer from another
// address ends the oldest idle connection of the address that holds most, until each holds its
// share; the budget's places come back as the connections close.

#include "common/connectionbudget.h"
#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/siplog.h"
#include "hallisto/media/sip/sipproxyserver.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

/** The registrar and proxy on 10.200.0.1:5060 on a loop of its own, in this process. */
class InProcessProxy {
public:
    bool Start()
    {
        m_thread = std::thread([this] {
            CSipUserStore users;
            CSipRegistrar registrar;
            CSipLog log;
            SipProxySettings settings;
            settings.serverAddress = "10.200.0.1";
            settings.recordRouteUri = "sip:10.200.0.1:5060";
            CSipProxyServer server(settings, users, registrar, log);
            if (!m_loop.Open() || !server.Start()) {
                m_state = -1;
                m_loop.Close();
                return;
            }
            m_state = 1;
            m_loop.Run();
            server.Close();
            m_loop.Close();
        });
        return WaitUntil([this] { return m_state.load() != 0; }, 10000) && m_state.load() == 1;
    }
    ~InProcessProxy()
    {
        if (m_thread.joinable()) {
            WaitUntil([this] { return m_state.load() != 1 || m_loop.Cancel(); }, 10000);
            m_thread.join();
        }
    }

private:
    CLibreLoop m_loop;
    std::atomic<int> m_state{0};
    std::thread m_thread;
};

TEST(SipTcpConnectionsTest, AFullBudgetEndsTheBusiestAddressesOldestConnectionsForANewcomerUpToItsShare)
{
    CConnectionBudget& budget = GetConnectionBudget();
    const int total = budget.GetTotal();
    budget.SetTotal(4);
    {
        InProcessProxy proxy;
        ASSERT_TRUE(proxy.Start());
        ASSERT_TRUE(AddPeerAddress("10.200.0.3"));
        auto busy = HoldConnections("10.200.0.2", 5060, 4);
        ASSERT_EQ(busy.size(), 4u);
        ASSERT_TRUE(WaitUntil([&] { return budget.GetInUse(ConnectionKind::Sip, "10.200.0.2") == 4; }, 10000));

        // Each newcomer below its share (half of 4) ends one of the busy address's connections.
        auto newcomers = HoldConnections("10.200.0.3", 5060, 2);
        ASSERT_EQ(newcomers.size(), 2u);
        EXPECT_EQ(CountClosed(busy, 2, 5000), 2);
        EXPECT_EQ(CountClosed(newcomers, 1, 300), 0);
        // At its share the newcomer is refused, and nobody else loses a connection.
        auto third = HoldConnections("10.200.0.3", 5060, 1);
        ASSERT_EQ(third.size(), 1u);
        EXPECT_EQ(CountClosed(third, 1, 5000), 1);
        EXPECT_EQ(CountClosed(busy, 3, 300), 2);
        EXPECT_EQ(budget.GetInUse(ConnectionKind::Sip, "10.200.0.2"), 2);
        EXPECT_EQ(budget.GetInUse(ConnectionKind::Sip, "10.200.0.3"), 2);

        // Connections the peers close give their places back.
        busy.clear();
        EXPECT_TRUE(WaitUntil([&] { return budget.GetInUse(ConnectionKind::Sip, "10.200.0.2") == 0; }, 10000));
    }
    EXPECT_EQ(budget.GetInUse(), 0) << "the proxy's stop gave back every place";
    budget.SetTotal(total);
}

} // namespace
