#pragma once
// The console's session against the real hallisto program in the test's network namespace (server
// 10.200.0.1, console 10.200.0.2), on a profile of its own and a clock the test moves.

#include "common/administrationmessages.h"
#include "pemberly/shell/consoleconfiguration.h"
#include "pemberly/shell/consoleprofile.h"
#include "pemberly/shell/serverconnection.h"
#include "platform/clock.h"
#include "platform/registrystore.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testconsole.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

constexpr const char* kServerAddress = "10.200.0.1";
constexpr const char* kConsoleAddress = "10.200.0.2";
constexpr const char* kServerRunning = "[-]: Kurento Server Thread started.";

/** The hallisto program on a data folder of the test's. */
class TestHallisto {
public:
    explicit TestHallisto(const std::string& folder) : m_folder(folder) {}
    bool Start()
    {
        m_process = std::make_unique<ServerProcess>();
        return m_process->Start({"--folder", m_folder}) && m_process->WaitForErrors(kServerRunning);
    }
    ServerProcess& Process() { return *m_process; }
    const std::string& Folder() const { return m_folder; }

private:
    std::string m_folder;
    std::unique_ptr<ServerProcess> m_process;
};

/** A session whose retries and time-outs follow `clockMs`. */
class SessionTest : public ::testing::Test {
protected:
    SessionTest()
    {
        profile.SelectConsoleRegistryProfile("");
        profile.WriteString(kConsoleValueServerIpAddress, kServerAddress);
        profile.WriteString(kConsoleValueClientIpAddress, kConsoleAddress);
    }

    /** Ticks the session every millisecond until the condition holds; false after the real-time bound. */
    bool Pump(const std::function<bool()>& condition, uint32_t timeoutMs = 30000)
    {
        const uint64_t end = MonotonicMs64() + timeoutMs;
        while (MonotonicMs64() < end) {
            connection.Tick();
            if (condition())
                return true;
            SleepMs(1);
        }
        return condition();
    }

    /** Starts a login and runs it to its end, waiting for it up to the bound; the final state. */
    ServerConnectionState Login(const std::u16string& name = u"admin", const std::u16string& password = u"",
                                uint32_t timeoutMs = 60000)
    {
        connection.RequestLogin();
        connection.StartLogin({name, password, false});
        Pump([&] { return connection.GetState() != CONNECTION_CONNECTING; }, timeoutMs);
        return connection.GetState();
    }

    /** A test console logged in as the master administrator. */
    std::unique_ptr<TestConsole> MasterTestConsole()
    {
        auto console = std::make_unique<TestConsole>();
        EXPECT_TRUE(console->Connect(1000, TestConsole::kApplicationId, TestConsole::kCompatibleVersion,
                                     inet_addr(kServerAddress)));
        const auto messages = console->Login(u"admin", u"");
        EXPECT_TRUE(!messages.empty() && messages.back().id == ADMIN_LOGIN_COMPLETE);
        console->StartKeepAlive();
        return console;
    }

    TempDir dir;
    TestHallisto server{dir.File("server")};
    uint64_t clockMs = 1000;
    CFileRegistryStore store{dir.File("profile")};
    CConsoleProfile profile{store};
    std::unique_ptr<ConsoleConfiguration> mirror = std::make_unique<ConsoleConfiguration>();
    CServerConnection connection{profile, *mirror, [this] { return clockMs; }};
};
