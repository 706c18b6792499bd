/*
 * Checks and sanitizes configuration records held as raw bytes. Two functions decide from the
 * length and the stored count whether a variable-length list is whole, without looking at its
 * entries. The SanitizeTexts overloads rewrite text fields in place and leave numeric fields
 * alone.
 */
#include "common/configurationrecords.h"

#include <cstring>

bool IsSelectorAssignmentsAcceptable(const void* record, size_t length)
{
    if (record == nullptr || length < kSelectorAssignmentsHeaderSize || length > sizeof(SelectorAssignments))
        return false;
    // Copied out because record may have any alignment; the header test above guarantees that
    // bytes 24 and 25 exist.
    int16_t count;
    std::memcpy(&count, static_cast<const uint8_t*>(record) + offsetof(SelectorAssignments, entryCount), sizeof count);
    // The sign test matters: a count of -1 would wrap the computed size to 18 bytes and pass.
    // Three entries need 28 + 30 = 58 bytes, and a longer buffer is accepted too.
    return count >= 0 && count <= kMaxSelectorAssignments && SelectorAssignmentsSize(count) <= length;
}

bool IsSelectorVolumeGainsAcceptable(const void* record, size_t length)
{
    if (record == nullptr || length < sizeof(int16_t) || length > sizeof(SelectorVolumeGains))
        return false;
    int16_t count;
    std::memcpy(&count, record, sizeof count);
    // Five gains need 2 + 20 = 22 bytes; unused pairs may follow, up to the full 82.
    return count >= 0 && count <= kMaxSelectorVolumeGains && SelectorVolumeGainsSize(count) <= length;
}

void SanitizeTexts(LabelInfo& label)
{
    label.description.Sanitize();
    label.selectorName.Sanitize();
    label.selectorNameListenOnly.Sanitize();
    label.externalNameLong.Sanitize();
    label.externalNameShort.Sanitize();
}

void SanitizeTexts(LoginCredentials& credentials)
{
    credentials.loginName.Sanitize();
    credentials.loginPassword.Sanitize();
}

// The layout must match the client's device type: the union's members overlap, so the wrong one
// could alter numeric fields.
void SanitizeTexts(ClientOptions& options, ClientOptionsLayout layout)
{
    switch (layout) {
    case ClientOptionsLayout::Panel:
        break;   // the panel layout holds no text
    case ClientOptionsLayout::Sip:
        options.sip.automaticDialSequence.Sanitize();
        options.sip.ringToneFileName.Sanitize();
        options.sip.answerSoundFileName.Sanitize();
        options.sip.targetUserName.Sanitize();
        options.sip.targetPrimaryHost.Sanitize();
        options.sip.targetSecondaryHost.Sanitize();
        options.sip.autoAnswerAccessCode.Sanitize();
        break;
    case ClientOptionsLayout::Video:
        options.video.rtspUri.Sanitize();
        break;
    }
}

void SanitizeTexts(SystemOptions& options)
{
    options.sipDomainName.Sanitize();
    options.geoMappingMissionName.Sanitize();
    options.pbxPrimaryHostName.Sanitize();
    options.pbxSecondaryHostName.Sanitize();
    // Covers every slot whatever dialPlanCount says, so raising the count later exposes no
    // unterminated text.
    for (auto& plan : options.dialPlans)
        plan.Sanitize();
    options.videoMediaServerHostName.Sanitize();
    options.iceServerHostName.Sanitize();
}

void SanitizeTexts(UserInterfaceSettings& settings)
{
    settings.selectorWindowBackgroundFileName.Sanitize();
    settings.selectorBackgroundFileName.Sanitize();
    settings.logoFileName.Sanitize();
}

void SanitizeTexts(SystemInfo& system)
{
    system.systemName.Sanitize();
}
