// A browser control panel's login while the client's rights change at that moment, with the server
// in-process: whatever the order, the client ends either logged in with a live session and one
// peer thread, or with neither session, login nor peer thread, and can log in again.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/webrtcpeerthreads.h"
#include "hallisto/web/apisession.h"
#include "support/debugcapture.h"
#include "support/inprocessserver.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace panelloginracetest {

using namespace webfixture;

const std::string kP1Path = "/api/v1/config/clients/" + std::to_string(kP1Label);

class CIdlePeerThread : public CThread {
public:
    CIdlePeerThread() : CThread("Idle peer") {}

protected:
    void Thread() override
    {
        while (SleepUntilWoken(kNoDeadlineMs)) {
        }
    }
};

/** Makes idle peer threads; when asked, holds a login inside its peer thread's making until released. */
class CHoldingFactory : public IWebrtcPeerThreadFactory {
public:
    std::unique_ptr<CThread> CreatePeerThread(int16_t) override
    {
        std::unique_lock lock(m_lock);
        if (m_hold) {
            m_held = true;
            m_signal.notify_all();
            // Bounded: a test that fails leaves no login held.
            m_signal.wait_for(lock, std::chrono::seconds(60), [this] { return !m_hold; });
            m_held = false;
        }
        return std::make_unique<CIdlePeerThread>();
    }
    void Hold()
    {
        std::lock_guard lock(m_lock);
        m_hold = true;
    }
    bool WaitHeld()
    {
        std::unique_lock lock(m_lock);
        return m_signal.wait_for(lock, std::chrono::seconds(60), [this] { return m_held; });
    }
    void Release()
    {
        {
            std::lock_guard lock(m_lock);
            m_hold = false;
        }
        m_signal.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    bool m_hold = false;
    bool m_held = false;
};

class PanelLoginRaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WebrtcPeerThreads().SetFactory(&m_factory);
        WriteWebFixtureFolder(m_server.Folder());
        m_server.Start();
        ASSERT_TRUE(m_server.WaitUntilRunning());
        ASSERT_TRUE(WaitUntil([&] { return m_debug.Count("Server ready for HTTP connections") > 0; }));
    }
    void TearDown() override
    {
        m_factory.Release();
        m_server.Stop();
        WebrtcPeerThreads().SetFactory(nullptr);
    }

    /** Logged in, or still holding the claim a login takes: a logout gives it back as its last step. */
    static bool LoggedIn()
    {
        const CClientPort* port = GetClientPort(kP1Client);
        return port->IsLoggedIn() || port->GetSessionCount() > 0;
    }
    static bool HasThread() { return WebrtcPeerThreads().HasPeerThread(kP1Client); }
    static bool HasSession() { return HasClientApiSession(kP1Client); }
    static uint32_t CredentialsGeneration()
    {
        CConfigurationData& configuration = *GetConfigurationData();
        std::lock_guard lock(configuration.GetExchangeLock());
        return configuration.GetCredentialsGeneration(kP1Client);
    }
    static bool Suspended()
    {
        CConfigurationData& configuration = *GetConfigurationData();
        std::lock_guard lock(configuration.GetExchangeLock());
        return configuration.IsLabelDisabled(kP1Label);
    }

    /** The login's session works and binds the client, or nothing of it is left. */
    static bool Settled(const std::string& token)
    {
        if (!token.empty() && HasSession() && LoggedIn() && HasThread()) {
            WebClient web(kHttpPort);
            if (web.Request("GET", "/api/v1/status/system", {{"Authorization", token}}).status != 401)
                return true;
        }
        return !HasSession() && !LoggedIn() && !HasThread();
    }

    int Put(const std::string& adminToken, const std::string& body)
    {
        WebClient web(kHttpPort);
        return web.Request("PUT", kP1Path, {{"Authorization", adminToken}, {"Content-Type", "application/json"}}, body)
            .status;
    }

    DebugCapture m_debug;
    CHoldingFactory m_factory;
    InProcessServer m_server;
};

TEST_F(PanelLoginRaceTest, ARightsChangeDuringThePanelsLoginLeavesNoLoginWithoutASession)
{
    WebClient admin(kHttpPort);
    const LoginAnswer administrator = PostLogin(admin, "admin", "");
    ASSERT_EQ(administrator.status, 200) << administrator.body;
    ApiSessionKeeper keep(administrator.token);

    constexpr int kRounds = 40;
    std::string password = "pw1";
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Half the rounds hold the login inside its work, where the change lands for certain; the
        // others race freely. Password changes and label suspensions take turns.
        const bool held = round % 2 == 0;
        const bool suspend = round % 4 >= 2;
        const std::string next = "pw" + std::to_string(round + 2);
        const std::string change = suspend ? R"({"LABEL_DISABLED":"ON"})" : R"({"LOGIN_PASSWORD":")" + next + "\"}";
        if (held)
            m_factory.Hold();

        LoginAnswer login;
        std::thread panel([&] {
            WebClient web(kHttpPort);
            login = PostLogin(web, "p1", password, "PLQ");
        });
        const bool reachedHold = !held || m_factory.WaitHeld();
        // The held login goes on once the change is stored and any session of the client it ended is gone.
        const uint32_t generation = CredentialsGeneration();
        const int changed = Put(administrator.token, change);
        EXPECT_TRUE(WaitUntil([&] {
            return (suspend ? Suspended() : CredentialsGeneration() != generation) && !HasSession();
        }));
        m_factory.Release();
        panel.join();
        ASSERT_TRUE(reachedHold) << "the login made no peer thread";
        ASSERT_EQ(changed, 204);
        if (!suspend)
            password = next;
        ASSERT_TRUE(login.status == 200 || !held) << login.body;

        EXPECT_TRUE(WaitUntil([&] { return Settled(login.token); }))
            << "session " << HasSession() << ", logged in " << LoggedIn() << ", peer thread " << HasThread();

        // Whatever happened, the client logs out and can log in afresh, not "already logged on".
        if (!login.token.empty()) {
            WebClient web(kHttpPort);
            web.Request("DELETE", "/api/v1/authentication", {{"Authorization", login.token}});
        }
        ASSERT_TRUE(WaitUntil([&] { return !HasSession() && !LoggedIn() && !HasThread(); }))
            << "session " << HasSession() << ", logged in " << LoggedIn() << ", peer thread " << HasThread();
        if (suspend) {
            ASSERT_EQ(Put(administrator.token, R"({"LABEL_DISABLED":"OFF"})"), 204);
        }
        WebClient web(kHttpPort);
        // A free round's login may have failed on the old password: the delay after failures is waited out.
        LoginAnswer fresh;
        WaitUntil([&] { return (fresh = PostLogin(web, "p1", password, "PLQ")).status != 429; });
        ASSERT_EQ(fresh.status, 200) << fresh.body;
        EXPECT_TRUE(HasThread());
        ASSERT_EQ(web.Request("DELETE", "/api/v1/authentication", {{"Authorization", fresh.token}}).status, 200);
        ASSERT_TRUE(WaitUntil([&] { return !HasSession() && !LoggedIn() && !HasThread(); }));
    }
}

} // namespace panelloginracetest
