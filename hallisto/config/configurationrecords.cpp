/*
 * Guards the edges of stored configuration records: raw bytes are tested before they are taken as
 * selector lists or volume gains, and fixed-size texts are terminated record by record. The two
 * checks turn down a record whose entry count does not fit the bytes given. The TerminateTexts
 * overloads call Terminate on text fields only, so numbers and flags in the same records are not
 * touched.
 */
#include "hallisto/config/configurationrecords.h"

#include <cstring>

bool IsSelectorAssignmentsAcceptable(const void* record, size_t length)
{
    if (record == nullptr || length < kSelectorAssignmentsHeaderSize || length > sizeof(SelectorAssignments))
        return false;
    // memcpy reads the count without needing the record to be aligned.
    int16_t count;
    std::memcpy(&count, static_cast<const uint8_t*>(record) + offsetof(SelectorAssignments, entryCount), sizeof count);
    // The range test comes before the size is worked out, so no size is computed from a negative
    // or oversized count. Spare bytes after the last entry are accepted.
    return count >= 0 && count <= kMaxSelectorAssignments && SelectorAssignmentsSize(count) <= length;
}

bool IsSelectorVolumeGainsAcceptable(const void* record, size_t length)
{
    if (record == nullptr || length < sizeof(int16_t) || length > sizeof(SelectorVolumeGains))
        return false;
    // The count is read from the start of the record, which is why a length of two bytes passes
    // the test above.
    int16_t count;
    std::memcpy(&count, record, sizeof count);
    return count >= 0 && count <= kMaxSelectorVolumeGains && SelectorVolumeGainsSize(count) <= length;
}

void TerminateTexts(LabelInfo& label)
{
    label.description.Terminate();
    label.selectorName.Terminate();
    label.selectorNameListenOnly.Terminate();
    label.externalNameLong.Terminate();
    label.externalNameShort.Terminate();
}

void TerminateTexts(LoginCredentials& credentials)
{
    credentials.loginName.Terminate();
    credentials.loginPassword.Terminate();
}

// The caller must name the layout in use; the record itself is not consulted for it.
void TerminateTexts(ClientOptions& options, ClientOptionsLayout layout)
{
    switch (layout) {
    case ClientOptionsLayout::Panel:
        break;   // the panel layout holds no text
    case ClientOptionsLayout::Sip:
        options.sip.automaticDialSequence.Terminate();
        options.sip.ringToneFileName.Terminate();
        options.sip.answerSoundFileName.Terminate();
        options.sip.targetUserName.Terminate();
        options.sip.targetPrimaryHost.Terminate();
        options.sip.targetSecondaryHost.Terminate();
        options.sip.autoAnswerAccessCode.Terminate();
        break;
    case ClientOptionsLayout::Video:
        options.video.rtspUri.Terminate();
        break;
    }
}

void TerminateTexts(SystemOptions& options)
{
    options.sipDomainName.Terminate();
    options.geoMappingMissionName.Terminate();
    options.pbxPrimaryHostName.Terminate();
    options.pbxSecondaryHostName.Terminate();
    for (auto& plan : options.dialPlans)
        plan.Terminate();
    options.videoMediaServerHostName.Terminate();
    options.iceServerHostName.Terminate();
}

void TerminateTexts(UserInterfaceSettings& settings)
{
    settings.selectorWindowBackgroundFileName.Terminate();
    settings.selectorBackgroundFileName.Terminate();
    settings.logoFileName.Terminate();
}

void TerminateTexts(SystemInfo& system)
{
    system.systemName.Terminate();
}
