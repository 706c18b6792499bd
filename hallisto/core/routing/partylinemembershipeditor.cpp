/*
 * Turns the difference between two member lists of a party line into edits of the clients'
 * selector lists. Read fetches the current members, keeps them in m_members and encodes them for
 * the peer. Update decodes the peer's list, removes what it lacks against m_members, adds what is
 * new in it, and keeps it for the next comparison. m_members does not record its party line, so an
 * Update has to follow a Read of the same one.
 */
#include "hallisto/core/routing/partylinemembershipeditor.h"

#include "common/debugfilter.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "common/administrationmessages.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Client and mode must both match, so a changed mode counts as a different member: with {5, 1}
// shown and {5, 2} received, Update removes client 5 and then adds it again with mode 2.
bool HoldsMember(const std::vector<PartyLineMember>& members, const PartyLineMember& member)
{
    return std::any_of(members.begin(), members.end(), [&](const PartyLineMember& m) {
        return m.client == member.client && m.mode == member.mode;
    });
}

std::string LabelName(const CConfigurationData& configuration, int label)
{
    return Utf16ToUtf8(configuration.LabelDisplayName(label, 0, true));
}

} // namespace

std::vector<uint8_t> CPartyLineMembershipEditor::Read(const CConfigurationData& configuration, int partyLine)
{
    auto members = std::make_unique<PartyLineMembers>();
    configuration.GetPartyLineMembers(partyLine, *members);
    m_members.assign(members->members, members->members + members->count);
    const PartyLineMembershipHead head{static_cast<uint16_t>(partyLine), static_cast<uint16_t>(members->count)};
    std::vector<uint8_t> reply(sizeof head + m_members.size() * sizeof(PartyLineMembershipEntry));
    std::memcpy(reply.data(), &head, sizeof head);
    for (size_t i = 0; i < m_members.size(); ++i) {
        PartyLineMembershipEntry entry{};
        entry.client = m_members[i].client;
        entry.mode = m_members[i].mode;
        std::memcpy(reply.data() + sizeof head + i * sizeof entry, &entry, sizeof entry);
    }
    return reply;
}

bool CPartyLineMembershipEditor::Update(CConfigurationData& configuration, int partyLine, const uint8_t* payload,
                                        uint32_t length, const std::string& sessionName)
{
    PartyLineMembershipHead head{};
    // A payload shorter than the head fills what it can and leaves the rest 0; carried is then 0
    // too, so no entry is read beyond its end.
    std::memcpy(&head, payload, std::min<size_t>(length, sizeof head));
    const size_t carried = length > sizeof head ? (length - sizeof head) / sizeof(PartyLineMembershipEntry) : 0;
    // The count the peer states is capped by the whole entries that arrived and by the member
    // limit: a head saying 5 with 3 entries behind it yields 3.
    const size_t count = std::min<size_t>({head.count, carried, kMaxPartyLineMembers});
    std::vector<PartyLineMember> received;
    for (size_t i = 0; i < count; ++i) {
        PartyLineMembershipEntry entry;
        std::memcpy(&entry, payload + sizeof head + i * sizeof entry, sizeof entry);
        received.push_back({entry.client, entry.mode});
    }
    const std::string lineName = LabelName(configuration, partyLine);
    bool changed = false;
    // Removals run before additions because RemoveMember is given no mode: after an addition it
    // could hit the new entry of a client whose mode changed.
    for (const PartyLineMember& member : m_members)
        if (!HoldsMember(received, member)) {
            DebugPrintDetail(GetDebugFilter(), m_debugId, "[%s]: Party Line Membership Removed or Changed for '%s' ... Member: %s, Type: 0x%02x",
                             sessionName, lineName, LabelName(configuration, member.client), member.mode);
            changed |= RemoveMember(configuration, partyLine, member.client);
        }
    for (const PartyLineMember& member : received)
        if (!HoldsMember(m_members, member)) {
            DebugPrintDetail(GetDebugFilter(), m_debugId, "[%s]: Party Line Membership Added or Changed for '%s' ... Member: %s, Type: 0x%02x",
                             sessionName, lineName, LabelName(configuration, member.client), member.mode);
            changed |= AddMember(configuration, partyLine, member.client, member.mode);
        }
    // What the peer sent is now what it believes: a further update is compared with it, so that
    // members it added are not added a second time.
    m_members = std::move(received);
    return changed;
}

bool CPartyLineMembershipEditor::RemoveMember(CConfigurationData& configuration, int partyLine, int client)
{
    int position = -1;
    uint8_t mode = 0;
    if (configuration.FindNextSelector(client, position, partyLine, mode) < 0 ||
        !configuration.DeleteSelector(client, position))
        return false;
    uint32_t foreground = 0, background = 0;
    // Undoes the colors that AddMember may have copied from the party line; nothing is written
    // when both are already 0.
    if (configuration.GetSelectorTextColors(client, foreground, background) && (foreground != 0 || background != 0))
        configuration.SetSelectorTextColors(client, 0, 0);
    return true;
}

bool CPartyLineMembershipEditor::AddMember(CConfigurationData& configuration, int partyLine, int client, uint8_t mode)
{
    const LabelInfo* label = IsClientIndex(client) ? configuration.GetLabelInfo(client) : nullptr;
    if (!label)
        return false;
    bool changed = false;
    const bool onePartyLineOnly = !(label->optionFlags & LABEL_OPTION_ALLOW_MEMBER_ASSIGNMENT_TO_MULTIPLE_PARTY_LINES);
    if (onePartyLineOnly) {
        // A deletion moves the next selector into the same position, so position advances only
        // when nothing was deleted. With party lines at 1 and 2, deleting 1 brings the second one
        // to 1, where the next pass finds it. A failed deletion also advances, which keeps the
        // loop finite.
        for (int position = 0; position < configuration.GetSelectorCount(client);) {
            LabelAddress address{};
            const int selector = configuration.GetSelectorLabel(client, position);
            const bool partyLineSelector = configuration.GetLabelAddress(selector, address) &&
                                           IsLocalAddress(address.systemType, address.systemIndex) &&
                                           address.category == CATEGORY_PARTY_LINE;
            if (partyLineSelector && configuration.DeleteSelector(client, position))
                changed = true;
            else
                ++position;
        }
    }
    int position = -1;
    // Party lines may already have been deleted above, so a failed insertion still reports that
    // change.
    if (configuration.InsertSelector(client, position, partyLine, mode) < 0)
        return changed;
    uint32_t foreground = 0, background = 0;
    // A client limited to one party line takes that line's colors, zeros included, in place of
    // those it had.
    if (onePartyLineOnly && configuration.GetSelectorTextColors(partyLine, foreground, background))
        configuration.SetSelectorTextColors(client, foreground, background);
    return true;
}
