#pragma once
// Party-line membership as a console or an administrator's panel edits it: the members a session
// was last shown, and the removals and additions that an update makes against that list.

#include "common/configurationrecords.h"

#include <cstdint>
#include <string>
#include <vector>

class CConfigurationData;

class CPartyLineMembershipEditor {
public:
    /** The session prints its edits under its own debug ID. */
    explicit CPartyLineMembershipEditor(uint32_t debugId) : m_debugId(debugId) {}

    /** ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE's payload; the members become the list updates are compared with. */
    std::vector<uint8_t> Read(const CConfigurationData& configuration, int partyLine);

    /**
     * ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE: members of the list that the update lacks lose their
     * entry, members it adds gain one. What the peer sent is then its view of the membership.
     * True when a member's entry was removed or added.
     */
    bool Update(CConfigurationData& configuration, int partyLine, const uint8_t* payload, uint32_t length,
                const std::string& sessionName);

private:
    /** Each true when it changed the client's selector list. */
    static bool RemoveMember(CConfigurationData& configuration, int partyLine, int client);
    static bool AddMember(CConfigurationData& configuration, int partyLine, int client, uint8_t mode);

    uint32_t m_debugId;
    std::vector<PartyLineMember> m_members;
};
