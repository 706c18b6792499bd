#pragma once
// The client editors against the real hallisto program, started on the editors' configuration
// (support/editorconfiguration.h); a second console to see what the server made of the edits;
// and the configuration file read back after SIGTERM.

#include "pemberly/shell/sessionfixture.h"
#include "support/configurationfixture.h"
#include "support/editorconfiguration.h"
#include "support/scriptedprompts.h"

#include <csignal>
#include <cstring>

/** A console logged in to the server, for what other consoles see. */
struct SecondConsole {
    explicit SecondConsole(const std::string& folder) : store(folder)
    {
        profile.SelectConsoleRegistryProfile("");
        profile.WriteString(kConsoleValueServerIpAddress, kServerAddress);
        profile.WriteString(kConsoleValueClientIpAddress, kConsoleAddress);
    }
    bool Login(const std::u16string& name = u"admin", const std::u16string& password = u"")
    {
        connection.RequestLogin();
        connection.StartLogin({name, password, false});
        return Until([&] { return connection.GetState() != CONNECTION_CONNECTING; }, 20000) &&
               connection.GetState() == CONNECTION_LOGGED_IN;
    }
    bool Until(const std::function<bool()>& condition, uint32_t timeoutMs = 10000)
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

    CFileRegistryStore store;
    CConsoleProfile profile{store};
    std::unique_ptr<ConsoleConfiguration> mirror = std::make_unique<ConsoleConfiguration>();
    CServerConnection connection{profile, *mirror};
};

class EditorTest : public SessionTest {
protected:
    /** Writes the fixture configuration, starts the server and logs in. */
    void StartAndLogin(const std::u16string& name = u"admin", const std::u16string& password = u"")
    {
        ASSERT_TRUE(editorfixture::WriteEditorConfiguration(server.Folder()));
        ASSERT_TRUE(server.Start());
        ASSERT_EQ(Login(name, password), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    }

    /** SIGTERM, the server's exit, and its configuration file read back. */
    std::unique_ptr<CConfigurationDataFile> StopAndRead()
    {
        server.Process().Signal(SIGTERM);
        EXPECT_EQ(server.Process().WaitForExit(), 0);
        auto file = editorfixture::ReadConfiguration(server.Folder());
        EXPECT_NE(file, nullptr);
        return file;
    }

    std::string ConfigurationText() { return editorfixture::FileText(server.Folder() + "/SystemConfiguration.txt"); }

    ScriptedPrompts prompts;
};
