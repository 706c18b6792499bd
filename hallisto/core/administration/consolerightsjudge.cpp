/*
 * Judges label and credential changes requested by a console session, and whether an earlier login
 * still carries its rights. The three judging methods first reject an index of the wrong kind, for
 * master sessions too, and only then ask whether the change touches a master client or the master
 * administrator. They change nothing themselves: the caller acts on the verdict, and ReasonText
 * words it.
 */
#include "hallisto/core/administration/consolerightsjudge.h"

#include "common/administrationmessages.h"
#include "hallisto/config/configurationdata.h"

namespace {

bool IsMasterClient(const LabelInfo& label)
{
    // Only the low four bits hold the level; the upper bits are masked off so that they cannot
    // hide a master label from the comparison.
    return IsLocalClientLabel(label) && (label.privileges & 0x0F) == MASTER_PRIVILEGES;
}

/** A label ID, or a client index standing for that client's label. */
bool NamesALabel(int label)
{
    return IsLabelId(label) || IsClientIndex(label);
}

} // namespace

ConsoleVerdict CConsoleRightsJudge::JudgeLabelUpdate(int label, const void* record, size_t length) const
{
    if (!NamesALabel(label))
        return ConsoleVerdict::NotALabel;
    if (m_masterSession)
        return ConsoleVerdict::Allowed;
    const int labelId = m_configuration.NormalizeLabelId(label);
    // A client index without a label stores nothing.
    if (labelId < 0)
        return ConsoleVerdict::Allowed;
    // Both states count: the stored label stops a change or demotion of an existing master client,
    // the merged result stops a promotion. Testing one alone would let the other through.
    if (IsStoredMasterClient(labelId) || IsMasterClient(m_configuration.LabelAsStored(labelId, record, length)))
        return ConsoleVerdict::ReservedToMaster;
    return ConsoleVerdict::Allowed;
}

ConsoleVerdict CConsoleRightsJudge::JudgeLabelDelete(int label) const
{
    if (!NamesALabel(label))
        return ConsoleVerdict::NotALabel;
    // The stored label is enough here, as a deletion brings no new record to judge.
    if (!m_masterSession && IsStoredMasterClient(label))
        return ConsoleVerdict::ReservedToMaster;
    return ConsoleVerdict::Allowed;
}

ConsoleVerdict CConsoleRightsJudge::JudgeCredentialsUpdate(int index) const
{
    if (index != kMasterAdministrator && !IsClientIndex(index))
        return ConsoleVerdict::NotACredentialsIndex;
    if (!m_masterSession && (index == kMasterAdministrator || IsStoredMasterClient(index)))
        return ConsoleVerdict::ReservedToMaster;
    return ConsoleVerdict::Allowed;
}

bool CConsoleRightsJudge::LoginHolds(const CConfigurationData& configuration, const ConsoleLogin& login)
{
    // Checked first because it applies to every account; for the master administrator, who has no
    // label to compare, it is the whole test.
    if (configuration.GetCredentialsGeneration(login.userIndex) != login.credentialsGeneration)
        return false;
    if (login.userIndex == kMasterAdministrator)
        return true;
    // The label is found again from the client's address, so a client that now has another label
    // fails the comparison of IDs below.
    const int labelId = configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, login.userIndex);
    const LabelInfo* label = configuration.GetLabelInfo(labelId);
    if (!label || labelId != login.labelId || configuration.IsLabelDisabled(labelId))
        return false;
    const uint8_t level = label->privileges & 0x0F;
    // A master login needs the master level still. A lower login needs only some level, so it
    // survives a promotion but does not gain master rights from it.
    return level != NO_PRIVILEGES && (login.privilege != MASTER_PRIVILEGES || level == MASTER_PRIVILEGES);
}

const char* CConsoleRightsJudge::ReasonText(ConsoleVerdict verdict)
{
    switch (verdict) {
    case ConsoleVerdict::Allowed:
        return "allowed";
    case ConsoleVerdict::NotALabel:
        return "it names neither a label nor a client";
    case ConsoleVerdict::NotACredentialsIndex:
        return "it names neither a client nor the master administrator";
    // Leaves the switch for the final return, which also gives a text for a value outside the
    // enumeration.
    case ConsoleVerdict::ReservedToMaster:
        break;
    }
    return "it needs master administrator privileges";
}

bool CConsoleRightsJudge::IsStoredMasterClient(int label) const
{
    const LabelInfo* stored = m_configuration.GetLabelInfo(label);
    return stored && IsMasterClient(*stored);
}
