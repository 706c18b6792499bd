/*
 * Fills a configuration with a broad set of fixed values and helps tests check the text written
 * from it. PopulateConfiguration runs the system, remote system, template, label and client steps,
 * which are tied together by the label IDs in the fixture namespace and by client indexes: a
 * label's labelIndex says which client, party line or group it belongs to. On the reading side,
 * ImageLines turns a UTF-16 image into lines, SectionLines cuts one section out of them, and
 * KeyLine builds a line to compare with. Changing a value here changes what such a test must
 * expect.
 */
#include "support/configurationfixture.h"

#include "platform/text.h"

#include <cmath>
#include <cstring>

namespace {

// Packs the first octet into the lowest byte, the order an IPv4 address has in memory on a
// little-endian machine: Address(1, 2, 3, 4) gives 0x04030201. The octets are widened before the
// shift because a last octet of 128 or more, shifted by 24, would not fit an int.
constexpr uint32_t Address(int a, int b, int c, int d)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

// The label ID is narrowed to 16 signed bits, so IDs must stay at or below 32767; negative values
// are free for entries without a label. Fields not passed stay 0.
SelectorAssignment Entry(int label, uint8_t mode, uint8_t flags = 0, uint8_t hotKey = 0, uint8_t modifiers = 0,
                         uint8_t receiveGain = 0)
{
    SelectorAssignment entry{};
    entry.label = static_cast<int16_t>(label);
    entry.mode = mode;
    entry.flags = flags;
    entry.hotKey = hotKey;
    entry.hotKeyModifiers = modifiers;
    entry.receiveGain = receiveGain;
    return entry;
}

/** Replaces a list's entries (index -1: the default list), keeping its header. */
void StoreSelectors(CConfigurationData& config, int index, std::initializer_list<SelectorAssignment> entries,
                    int splitScreenPosition = 0)
{
    SelectorAssignments list;
    // The whole old list is copied so that header fields not set here survive. Old entries past
    // the new count stay in the local copy; the size passed to the store is computed from count
    // and not from the whole struct.
    std::memcpy(&list, config.GetSelectorAssignmentsBlock(index), sizeof list);
    int count = 0;
    for (const SelectorAssignment& entry : entries)
        list.entries[count++] = entry;
    list.entryCount = static_cast<int16_t>(count);
    list.splitScreenPosition = static_cast<int16_t>(splitScreenPosition);
    config.StoreSelectorAssignments(index, &list, SelectorAssignmentsSize(count), false);
}

void StoreLabel(CConfigurationData& config, const LabelInfo& label)
{
    config.StoreLabelInfo(label.labelId, &label, sizeof label);
}

constexpr uint8_t kTalkListen = SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;
// An entry with this label points at no label. Its mode is then one of the numbers 0, 1, 2 and 4
// in the lists below, not a set of talk and listen bits.
constexpr int kLayout = -1;

void PopulateSystemSettings(CConfigurationData& config)
{
    SystemOptions& s = config.GetSystemOptions();
    config.GetCredentials(-1)->loginName.Set(u"master");
    config.GetCredentials(-1)->loginPassword.Set(u"s3cret");
    s.audioMixSampleRate = 48000;
    config.SetPrimaryServerIpAddress(Address(10, 200, 0, 1));
    s.primaryServerNatAddress = Address(192, 0, 2, 1);
    s.rtpAudioPortBase = 20000;
    s.failoverInterfaceAddress = Address(10, 200, 0, 11);
    s.secondaryServerAddress = Address(10, 200, 0, 2);
    s.secondaryServerNatAddress = Address(192, 0, 2, 2);
    s.secondaryServerAudioPort = 0;   // left out of the file
    s.trunkMasterAddress = Address(10, 200, 0, 20);
    s.trunkMasterBackupAddress = Address(10, 200, 0, 21);
    s.zebTrunkingIntercomSize = 64;
    s.systemFlags |= SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS | SYSTEM_FLAG_ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF;
    s.delecInterfaceAddress = Address(10, 200, 0, 30);
    // Slots 1 and 4 are filled and the ones between are not touched here, so the slots set are not
    // consecutive. The last octet is 31 plus the slot number: 32 and 35. Of the two, slot 1 alone
    // gets a data port.
    s.delecAddress[1] = Address(10, 200, 0, 32);
    s.delecDataPort[1] = 6552;
    s.delecAddress[4] = Address(10, 200, 0, 35);
    s.geoMappingServerAddress = Address(10, 200, 0, 40);
    config.SetGeoMappingMissionName("Harbour");
    config.SetPbxHostName(0, "pbx1.example.org");
    config.SetGlissardAddress(Address(10, 200, 0, 50));
    config.SetGlissardRtspPort(8555);
    s.webServerWsPort = 8081;
    s.webServerWssPort = 8444;
    config.SetVideoMediaServerHostName("media.example.org");
    config.SetVideoMediaServerWsPort(9888);
    config.SetTifMasterAddress(false, Address(10, 200, 0, 60), 27416);
    config.SetTifMasterInterfaceAddress(Address(10, 200, 0, 61));
    config.AddDialPlan("9*");
    config.AddDialPlan("123");
    config.AddDialPlan("X");
    config.SetDialPlanTimeout(4000);
    config.SetVoiceActivityIndicationTextColor(0xFFFFFF00);
    config.SetVoiceActivityIndicationBackgroundColor(0xFF000080);
    config.SetSystemAudioOutputLevelGainStep(2);
    config.SetSipDomainName("sip.example.org");
    config.SetSipDomainAuthentication(false);
    config.SetFailoverActivationDelay(30);
    config.SetFailoverAutomaticFailbackType(2);
    config.SetFailoverAutomaticFailbackTime(2, 5);
    config.SetConfigurationArchiveInterval(12);
    config.SetBatteryLevelMessage(0, true);
    config.SetBatteryLevelMessage(5, true);

    config.SetUserInterfaceColor(0, 0xFF102030);
    config.SetUserInterfaceColor(8, 0xFF405060);
    config.GetUserInterfaceSettings().selectorVerticalSpacing = 6;
    config.SetUserInterfaceFileName(2, u"Logo.png", 0);
}

void PopulateRemoteSystems(CConfigurationData& config)
{
    config.SetSystemName(SYSTEM_TYPE_KELVO, 3, u"Studio A");
    config.SetSystemName(SYSTEM_TYPE_KELVO, 11, u"Gone");
    config.SetSystemName(SYSTEM_TYPE_KELVO, 7, u"");            // no name: no section
    config.SetSystemName(SYSTEM_TYPE_DELEC, 1, u"Delec One");   // named by index only
    config.SetSystemName(SYSTEM_TYPE_TOLVANIC, 2, u"Remote Server");
    config.SetSystemName(SYSTEM_TYPE_KELVO, 9, u"Studio A");    // a second section of the same name
    // Comes last: a system named after the removal could be put into the freed record and close
    // the gap.
    config.RemoveSystem(SYSTEM_TYPE_KELVO, 11);                  // leaves a free record among the used ones
}

// Index -1 addresses the defaults. Later steps override some of them: client 0 gets codec 5 over
// 2, timeout 3500 over 5000 and 6 selectors per row over 8, and client 2 gets transport 0 over 1.
void PopulateTemplates(CConfigurationData& config)
{
    config.SetAudioCodec(-1, 2);
    config.SetConnectionTimeout(-1, 5000);
    config.SetClientButtonEnabled(-1, 0, true);
    config.SetSipTransportProtocol(-1, 1);
    config.SetSelectorsPerRow(-1, 8);
    config.SetDefaultSelectorAssignmentsToLatchDisable(-1, true);
    // The two label IDs go in before PopulateLabels creates their labels, so the list makes sense
    // once the whole population has run.
    StoreSelectors(config, -1,
                   {Entry(fixture::kPartyLine, kTalkListen), Entry(kLayout, 0), Entry(fixture::kPlainPanel, SELECTOR_MODE_LISTEN)});
}

void PopulateLabels(CConfigurationData& config)
{
    using namespace fixture;
    // The client indexes run from 0 to 5 and then jump to 9, which leaves clients 6 to 8 without a
    // label and puts the last panel into the second byte of a membership bit map.
    StoreLabel(config, MakeFixtureLabel(kPanel, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 0, 19));
    StoreLabel(config, MakeFixtureLabel(kPlainPanel, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 1, 10));
    StoreLabel(config, MakeFixtureLabel(kSipPhone, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 2, 103));
    StoreLabel(config, MakeFixtureLabel(kFourWire, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 3, 50));
    StoreLabel(config, MakeFixtureLabel(kVideoSource, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 4, 150));
    StoreLabel(config, MakeFixtureLabel(kVideoUri, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 5, 151));
    StoreLabel(config, MakeFixtureLabel(kHighestPanel, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 9, 12));
    StoreLabel(config, MakeFixtureLabel(kPartyLine, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, 0));
    StoreLabel(config, MakeFixtureLabel(kPlainPartyLine, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, 1));
    StoreLabel(config, MakeFixtureLabel(kFixedGroup, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_FIXED_GROUP, 0));
    StoreLabel(config, MakeFixtureLabel(kEmptyFixedGroup, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_FIXED_GROUP, 1));
    StoreLabel(config, MakeFixtureLabel(kRemoteClient, SYSTEM_TYPE_TOLVANIC, 2, CATEGORY_CLIENT, 5, 10));
    StoreLabel(config, MakeFixtureLabel(kRemotePartyLine, SYSTEM_TYPE_TOLVANIC, 2, CATEGORY_PARTY_LINE, 0));
    StoreLabel(config, MakeFixtureLabel(kRemoteFixedGroup, SYSTEM_TYPE_TOLVANIC, 2, CATEGORY_FIXED_GROUP, 1));
    StoreLabel(config, MakeFixtureLabel(kMatrixPort, SYSTEM_TYPE_KELVO, 3, 0, 17));
    StoreLabel(config, MakeFixtureLabel(kMatrixPartyLine, SYSTEM_TYPE_KELVO, 3, 1, 2));
    StoreLabel(config, MakeFixtureLabel(kMatrixIfbWithAuto, SYSTEM_TYPE_KELVO, 3, 8, 5));
    StoreLabel(config, MakeFixtureLabel(kDelecKey, SYSTEM_TYPE_DELEC, 1, 4, 12));

    // Names and label flags.
    config.SetLabelDescription(kPanel, u"Director's desk");
    config.SetLabelSelectorName(kPanel, 1, u"DIRECTOR");
    config.SetLabelSelectorName(kPanel, 2, u"DIR-L");
    config.SetLabelExternalNameLong(kPanel, u"Director Desk");
    config.SetLabelExternalNameShort(kPanel, u"DIR");
    config.SetLabelAssignmentRestriction(kPanel, 0, true);
    config.SetLabelAssignmentRestriction(kPanel, 2, true);
    config.SetSelectorTextColors(kPanel, 0xFFFF0000, 0);
    config.GetImageName(kPanel)->Set(u"panel.png");
    // The same setter serves panels, party lines and groups, and its meaning follows the category:
    // the two notes below name different options for a party line and a fixed group.
    config.SetPartyLineOperation(kPanel, true);
    config.SetIfbDestination(kPanel, true);
    config.SetIsoDestination(kPanel, true);
    config.SetAllowMemberAssignmentToMultiplePartyLines(kPanel, true);
    config.SetAdministrationPrivilegeLevel(kPanel, 2);
    config.SetLabelSelectorName(kPlainPanel, 3, u"PRODUCER");
    config.SetLatchDisable(kPlainPanel, true);
    config.SetAdministrationPrivilegeLevel(kPlainPanel, 1);
    config.SetLabelSelectorName(kSipPhone, 1, u"Phone 1");
    config.SetAssociatedFourWire(kSipPhone, kFourWire);
    config.SetLabelAlphaFunctionType(kSipPhone, 2);
    config.SetLabelAlphaFunctionIndex(kSipPhone, 4);
    config.SetLabelSelectorName(kFourWire, 1, u"4W Line");
    // Three references that MakeFixtureLabel left at -1 now hold the label ID of kPlainPanel, so
    // this label names another panel as its template for these settings.
    config.SetSelectorAssignmentsTemplate(kFourWire, kPlainPanel);
    config.SetAudioSettingsTemplate(kFourWire, kPlainPanel);
    config.SetClientOptionsTemplate(kFourWire, kPlainPanel);
    config.SetLabelDisabled(kFourWire, true);
    config.SetAllowAnonymousLogin(kFourWire, true);
    config.SetUseDomainAuthentication(kFourWire, true);
    config.SetShowSelectorWhenOffline(kFourWire, true);
    config.SetLabelSelectorName(kVideoSource, 1, u"Camera 1");
    config.SetLabelSelectorName(kVideoUri, 1, u"Stream");
    config.SetLabelSelectorName(kHighestPanel, 1, u"GALLERY");
    config.SetLabelSelectorName(kPartyLine, 1, u"PL A");
    config.SetLabelDescription(kPartyLine, u"Production A");
    config.SetPartyLineOperation(kPartyLine, true);   // APPEND_DESCRIPTION_TO_MEMBER_SELECTOR_NAME
    config.SetPlaySelectorActivationSound(kPartyLine, 1);
    config.SetSelectorTextColors(kPartyLine, 0xFF00FF00, 0xFF000000);
    config.SetLabelSelectorName(kFixedGroup, 1, u"ALL CREW");
    config.SetPartyLineOperation(kFixedGroup, true);   // SHOW_SELECTOR_NAME_OF_TALKING_GROUP_MEMBER
    config.SetLabelDescription(kRemoteClient, u"Remote panel");
    config.SetLabelAssignmentRestriction(kRemoteClient, 0, true);
    config.SetLabelAssignmentRestriction(kRemoteClient, 2, true);
    config.SetPartyLineOperation(kRemoteClient, true);
    config.SetLabelSelectorName(kMatrixPort, 1, u"MX17");
    config.SetLabelExternalNameShort(kMatrixPort, u"MX17");
    config.SetLabelSelectorName(kMatrixIfbWithAuto, 1, u"IFB AUTO");
    config.SetLabelSelectorName(kDelecKey, 1, u"Delec 4.12");
}

void PopulateClientRecords(CConfigurationData& config)
{
    using namespace fixture;
    // Client 0, a control panel of its own.
    config.SetClientLoginName(0, u"director");
    config.SetClientLoginPassword(0, u"d1r");
    config.SetLastConnectTime(0, kPanelLastConnectTime);
    config.SetAudioCodec(0, 5);
    config.SetAudioInputLevelGainStep(0, -1);
    config.SetAudioOutputLevelGainStep(0, 2);
    config.SetAudioJitterBufferAutomatic(0, true);
    config.SetAudioEncryptionMethod(0, 1);
    config.SetSpeakerDimReductionStep(0, 3);
    // Ten entries, five for labels and five for layout. Layout entries stand alone between labels
    // as well as in pairs (modes 1 and 4, then 0 and 2), and one of them carries a hot key. The
    // final 3 is the split-screen position.
    StoreSelectors(config, 0,
                   {Entry(kPartyLine, kTalkListen, SELECTOR_FLAG_LATCH_DISABLE | SELECTOR_FLAG_IFB_DESTINATION, 0x70, 0x02),
                    Entry(kPlainPanel, SELECTOR_MODE_TALK,
                          SELECTOR_FLAG_NO_SPEAKER_DIM | SELECTOR_FLAG_ALWAYS_ON_VISIBLE | SELECTOR_FLAG_ALWAYS_ON_INVISIBLE),
                    Entry(kLayout, 4),
                    Entry(kMatrixPort, SELECTOR_MODE_LISTEN,
                          SELECTOR_FLAG_ISO_DESTINATION | SELECTOR_FLAG_ALWAYS_ON_INVISIBLE, 0, 0, 0x0E),
                    Entry(kLayout, 1), Entry(kLayout, 4, 0, 0x71, 0x05), Entry(kDelecKey, kTalkListen),
                    Entry(kLayout, 0), Entry(kLayout, 2), Entry(kMatrixIfbWithAuto, kTalkListen)},
                   3);
    config.SetSelectorsPerRow(0, 6);
    config.SetSelectorVolumeGain(0, kPartyLine, 2);
    config.SetSelectorVolumeGain(0, kPlainPanel, -3);
    config.SetSelectorVolumeGain(0, kMatrixPort, 1);
    config.SetForcedListen(0, 0, true);
    config.SetForcedListen(0, 9, true);
    config.SetBlockedListen(0, 2, true);
    config.SetNearbyListen(0, 1, true);
    config.SetHideSelectorLegends(0, true);
    config.SetAssignTalkSelectorOnCallNotification(0, false);
    // Both coordinates are exact in binary floating point, 103/2 and -1/8, so they can be compared
    // without a rounding margin; the second also covers a negative sign.
    config.SetGeoMappingLatitude(0, 51.5);
    config.SetGeoMappingLongitude(0, -0.125);
    config.SetClientButtonEnabled(0, 1, true);
    config.SetClientButtonEnabled(0, 6, true);
    config.SetPlaySelectorActivationMessages(0, true);
    config.SetConnectionTimeout(0, 3500);
    config.SetAdministratorPrivileges(0, true);
    config.SetAutoAnswerRingCount(0, 2);

    // Client 1 keeps the templates.
    config.SetClientLoginName(1, u"producer");
    config.SetClientLoginPassword(1, u"pr0d");

    // Client 2, a SIP phone.
    config.SetClientLoginName(2, u"phone1");
    config.SetRtpAudioPort(2, 20004);
    config.SetSipInboundSessionActivation(2, 2);
    config.SetSipAutomaticDialSequence(2, "9,5551234");
    config.SetVoiceActivityDetectionTime(2, 250);
    config.SetAutoAnswerDelayTime(2, 1500);
    config.SetSipTargetUserName(2, "alice");
    config.SetSipTargetHost(2, 0, "pbx.example.org");
    config.SetSipServerIpAddress(2, Address(10, 200, 0, 5));
    config.SetStunServerIpAddress(2, Address(10, 200, 0, 6));
    config.SetStunServerPort(2, 3479);
    config.SetRingToneFileName(2, u"Ring.wav");
    config.SetUse16KhzForG722Timestamp(2, true);
    config.SetInternalSipClientUserNamePrefix(2, '#');
    config.SetRtpKeepAliveMethod(2, 0);
    config.SetRtpKeepAlivePayloadType(2, 100);
    config.SetSipTransportProtocol(2, 0);
    config.SetAutoAnswerAccessCode(2, "1234");
    config.SetDigitToSendOnInterfaceActivation(2, '5');
    config.SetDigitToSendOnInterfaceDeactivation(2, '6');
    config.SetSelectorActivation(2, 1, static_cast<int16_t>(kPanel));
    StoreSelectors(config, 2, {Entry(kPanel, kTalkListen), Entry(kPlainPartyLine, SELECTOR_MODE_TALK)});

    // Client 3, a device interface activated by voice.
    config.SetSelectorActivation(3, 2, -1);
    config.SetAudioEchoCancellation(3, true);

    // Client 9 hides the button that the panel template shows.
    config.SetClientButtonEnabled(9, 0, false);

    // Clients 4 and 5, video.
    config.SetRtspStreamingMethod(4, 2);
    config.SetRtspUri(4, "rtsp://10.200.0.7/stream");
    config.SetRtspUri(5, "https://video.example.org/live");
    config.SetClientLoginName(5, u"camera");

    // Fixed group 0: clients 0, 2 and 9.
    uint8_t members[125] = {};
    // Bit n of byte b is client 8 * b + n: 0x05 is clients 0 and 2, and 0x02 in byte 1 is client
    // 9.
    members[0] = 0x05;
    members[1] = 0x02;
    config.StoreFixedGroupMembership(0, members, sizeof members);
    // Fixed group 1 of this server has a member, which the remote group 1 must not show.
    uint8_t other[125] = {};
    // 0x02 in byte 0 is client 1. The local and the remote group share index 1, so a lookup by
    // index alone would show client 1 for the remote one.
    other[0] = 0x02;
    config.StoreFixedGroupMembership(1, other, sizeof other);
}

}  // namespace

LabelInfo MakeFixtureLabel(int labelId, int systemType, int systemIndex, int category, int objectIndex,
                           uint8_t deviceType)
{
    LabelInfo label{};
    label.labelId = static_cast<uint16_t>(labelId);
    label.systemType = static_cast<uint8_t>(systemType);
    label.systemIndex = static_cast<uint8_t>(systemIndex);
    label.labelCategory = static_cast<uint8_t>(category);
    label.labelIndex = static_cast<int16_t>(objectIndex);
    label.labelType = deviceType;
    // Value-initialisation left these at 0; -1, and 0xFF in the unsigned byte, say that the label
    // refers to nothing. A caller that wants a reference sets it afterwards, as PopulateLabels
    // does for kFourWire.
    label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
    label.associatedFourWire = label.alphaFunctionIndex = -1;
    label.alphaFunctionType = 0xFF;
    return label;
}

void PopulateConfiguration(CConfigurationData& config)
{
    PopulateSystemSettings(config);
    PopulateRemoteSystems(config);
    PopulateTemplates(config);
    PopulateLabels(config);
    PopulateClientRecords(config);
}

// Expects a UTF-16LE byte order mark. Without one the result is empty, which a caller cannot tell
// from an image that holds nothing but the mark.
std::vector<std::string> ImageLines(const uint8_t* bytes, size_t size)
{
    std::vector<std::string> lines;
    if (size < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE)
        return lines;
    // An odd last byte is dropped: 7 bytes give (7 - 2) / 2 = 2 units. The bytes are copied as
    // they are, which relies on a little-endian host.
    std::u16string text((size - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes + 2, 2 * text.size());
    size_t start = 0;
    // Splits at CR LF and keeps empty lines: A, CR LF, CR LF, B has breaks at 1 and 3, so the
    // lines are A, an empty one and, from the step after the loop, B. Text that ends in CR LF gets
    // no extra empty line.
    for (size_t end; (end = text.find(u"\r\n", start)) != std::u16string::npos; start = end + 2)
        lines.push_back(Utf16ToUtf8(std::u16string_view(text).substr(start, end - start)));
    if (start < text.size())
        lines.push_back(Utf16ToUtf8(std::u16string_view(text).substr(start)));
    return lines;
}

// The header must match a whole line, brackets included. It is the first line of the result, and
// an unknown header gives an empty result.
std::vector<std::string> SectionLines(const std::vector<std::string>& lines, std::string_view header)
{
    std::vector<std::string> section;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != header)
            continue;
        section.push_back(lines[i]);
        // The section runs to the next line that starts with '[', so blank lines before that next
        // header belong to it.
        for (++i; i < lines.size() && (lines[i].empty() || lines[i][0] != '['); ++i)
            section.push_back(lines[i]);
        // Stops at the first match: of two sections with the same header, the second is not
        // returned.
        break;
    }
    return section;
}

std::string KeyLine(std::string_view key, std::string_view value)
{
    std::string line(key);
    // Pads the key so that '=' stands at offset 50: a key of 10 characters gets 40 spaces. A key
    // of 50 or more is kept whole and '=' follows it directly.
    if (line.size() < 50)
        line.resize(50, ' ');
    line += "= ";
    line += value;
    return line;
}

std::string TestDataPath(std::string_view relativePath)
{
    return std::string(HALLISTO_TESTS_SOURCE_DIR) + "/" + std::string(relativePath);
}
