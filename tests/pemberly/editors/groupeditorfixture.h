#pragma once
// The group and remote-label editors against the real hallisto program, started on the group
// fixture configuration (support/groupconfiguration.h), with the helpers that read what the server
// made of the edits: a client's selectors of a label, from the stored file or from a console's
// ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST.

#include "editorfixture.h"

#include "support/groupconfiguration.h"

#include <vector>

class GroupEditorTest : public EditorTest {
protected:
    void StartGroupServer()
    {
        ASSERT_TRUE(groupfixture::WriteGroupConfiguration(server.Folder()));
        ASSERT_TRUE(server.Start());
        ASSERT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    }

    /** Ticks the session while `tick` runs, until the condition holds. */
    bool PumpWith(const std::function<void()>& tick, const std::function<bool()>& condition)
    {
        return Pump([&] {
            tick();
            return condition();
        });
    }

    /** The modes of a client's selectors that name the label, in list order. */
    static std::vector<int> SelectorModes(const SelectorAssignments& list, int labelId)
    {
        std::vector<int> modes;
        for (int i = 0; i < list.entryCount && i < kMaxSelectorAssignments; ++i)
            if (list.entries[i].label == labelId)
                modes.push_back(list.entries[i].mode);
        return modes;
    }
    static std::vector<int> StoredModes(CConfigurationDataFile& file, int client, int labelId)
    {
        const SelectorAssignments* list = file.GetSelectorAssignmentsBlock(client);
        return list ? SelectorModes(*list, labelId) : std::vector<int>{};
    }

    /** What a console's 6015 request for the client answers, as modes of its selectors of the label. */
    static std::vector<int> ReportedModes(SecondConsole& console, int client, int labelId)
    {
        const Ticket ticket = console.connection.Request(ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST, uint16_t(client), {},
                                                         CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, int16_t(client));
        TicketReply reply;
        if (!console.Until([&] { return console.connection.Poll(ticket, &reply) == TicketStatus::Answered; }))
            return {-1};
        SelectorAssignments list{};
        std::memcpy(&list, reply.payload.data(), std::min(reply.payload.size(), sizeof list));
        return SelectorModes(list, labelId);
    }
};
