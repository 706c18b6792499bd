#pragma once
// A server seeded for the monitors and command files: a control panel "desk" (client 0), two
// four-wire interfaces "wire" and "wire2" (clients 1 and 2) and party lines 0 and 1, written by a
// test console logged in as the master administrator.

#include "monitorlabels.h"
#include "sessionfixture.h"

#include "support/inprocessserver.h"

#include <cstdio>

class MonitorServerTest : public SessionTest {
protected:
    static constexpr int kDesk = 0, kWire = 1, kWire2 = 2;

    /** Starts the server, seeds it and logs the session in with a complete mirror. */
    void StartSeeded()
    {
        ASSERT_TRUE(server.Start());
        seeder = MasterTestConsole();
        AddClient(kDesk, 10, u"desk");
        AddClient(kWire, 50, u"wire");
        AddClient(kWire2, 50, u"wire2");
        for (int line = 0; line < 2; ++line) {
            const LabelInfo label = MonitorLabel(11000 + line, CATEGORY_PARTY_LINE, line, 0, line ? u"Line B" : u"Line A");
            seeder->SendRecord(ADMIN_CLIENT_INFO_UPDATE, label.labelId, label);
        }
        seeder->Send(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0});
        seeder->ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE);
        ASSERT_EQ(Login(), CONNECTION_LOGGED_IN);
        ASSERT_TRUE(Pump([&] { return mirror->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, 1) != -1; }));
    }

    void AddClient(int index, int deviceType, const std::u16string& name)
    {
        const LabelInfo label = MonitorLabel(10000 + index, CATEGORY_CLIENT, index, deviceType, name);
        seeder->SendRecord(ADMIN_CLIENT_INFO_UPDATE, label.labelId, label);
        LoginCredentials credentials{};
        credentials.clientIndex = int16_t(index);
        credentials.loginName.Set(name);
        credentials.loginPassword.Set(name + u"-pass");
        seeder->SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, credentials);
    }

    /** Stops the server with SIGTERM; the configuration file's text. */
    std::string StoppedConfiguration()
    {
        // A round trip: everything sent before has been applied.
        const Ticket ticket = connection.Request(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0}, ADMIN_GET_DEBUG_FILTER_RESPONSE);
        EXPECT_TRUE(Pump([&] { return connection.Poll(ticket) == TicketStatus::Answered; }));
        connection.Disconnect();
        seeder.reset();
        server.Process().Signal(SIGTERM);
        EXPECT_EQ(server.Process().WaitForExit(), 0);
        return ReadUtf16File(server.Folder() + "/SystemConfiguration.txt");
    }

    /** The lines of a section ("[_client.0_]") up to the next section. */
    static std::string Section(const std::string& text, const std::string& name)
    {
        const size_t start = text.find("[" + name + "]");
        if (start == std::string::npos)
            return {};
        const size_t end = text.find("\n[", start + 1);
        return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }

    std::unique_ptr<TestConsole> seeder;
};
