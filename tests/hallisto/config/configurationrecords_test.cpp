/*
 * Pins the byte layout of the configuration records and the checks applied to records received as
 * raw bytes. BytesOf copies a record out and the ReadU helpers pick little-endian values from
 * given offsets, so a moved or resized field fails at its offset. The other tests cover fixed-size
 * texts, which are cut, terminated and stripped of control characters, and the length checks of
 * lists with a count. Client options have several layouts over the same bytes, so the device type
 * has to choose the layout before their texts are cleaned.
 */
#include "common/configurationrecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

template <typename Record>
std::vector<uint8_t> BytesOf(const Record& record)
{
    // The copy takes the whole record, so an index into the vector is an offset from the start of
    // the record.
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t offset)
{
    // The top byte is cast before the shift because it would otherwise be an int, and 0xFF << 24
    // does not fit a signed 32-bit int. The colour 0xFF00FF00 below has such a top byte.
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | uint32_t(bytes[offset + 3]) << 24;
}

uint16_t ReadU16(const std::vector<uint8_t>& bytes, size_t offset)
{
    // Putting the value together from single bytes needs no alignment; many offsets here are odd,
    // such as 25.
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

// Fields are written through the structs and found, little-endian, at the offsets of the wire form.
TEST(ConfigurationRecordsTest, FieldsLandAtTheirWireOffsets)
{
    SystemOptions system{};
    system.secondaryServerAudioPort = 0x1234;
    system.primaryServerSipPort = 0x5678;
    system.failoverAutomaticFailbackHour = 0xABCD;
    system.glissardAddress = 0x0A0B0C0D;
    system.tifMasterInterfaceAddress = 0x01020304;
    system.clientConnectSoundChecksum = 0xBEEF;
    system.delecDataPort[5] = 6551;
    system.dialPlans[9].Set("9*");
    system.iceServerHostName.Set("stun:1");
    auto s = BytesOf(system);
    EXPECT_EQ(ReadU16(s, 25), 0x1234);
    EXPECT_EQ(ReadU16(s, 27), 0x5678);
    EXPECT_EQ(ReadU16(s, 121), 0xABCD);
    EXPECT_EQ(ReadU32(s, 125), 0x0A0B0C0Du);
    EXPECT_EQ(ReadU32(s, 157), 0x01020304u);
    EXPECT_EQ(ReadU16(s, 183), 0xBEEF);
    // Ports take two bytes each, so element 5 at offset 234 puts the start of the array at 224.
    EXPECT_EQ(ReadU16(s, 234), 6551);
    // Each dial plan takes 25 bytes, 24 characters and the terminator, so plan 9 starts at 366 +
    // 225 = 591. Three bytes are compared to include the terminator.
    EXPECT_EQ(std::memcmp(&s[366 + 9 * 25], "9*", 3), 0);
    EXPECT_EQ(std::memcmp(&s[673], "stun:1", 7), 0);

    ClientOptions options{};
    options.sip.sipServerPort = 0x13C4;
    options.sip.stunServerAddress = 0xC0A80001;
    options.sip.ringToneFileName.Set(u"Ring");
    options.sip.answerSoundFileName.Set(u"A");
    options.sip.autoAnswerAccessCode.Set("1234");
    auto o = BytesOf(options);
    EXPECT_EQ(ReadU16(o, 1), 0x13C4);
    EXPECT_EQ(ReadU32(o, 39), 0xC0A80001u);
    EXPECT_EQ(ReadU16(o, 47), u'R');
    // The fourth character stands at 47 + 3 * 2 = 53 and the terminator at 55. The field has 21
    // units, 42 bytes, which puts the next name at 89.
    EXPECT_EQ(ReadU16(o, 53), u'g');
    EXPECT_EQ(ReadU16(o, 55), 0);
    EXPECT_EQ(ReadU16(o, 89), u'A');
    EXPECT_EQ(std::memcmp(&o[433], "1234", 5), 0);

    // The layouts share their bytes, so the SIP values have to be cleared before the panel fields
    // are written.
    options = ClientOptions{};
    options.panel.geoMappingLatitude = 1.5;
    options.panel.connectionTimeout = 3500;
    o = BytesOf(options);
    double latitude;
    // Offset 201 is not aligned for a double, so the value is copied out instead of being read
    // through a pointer.
    std::memcpy(&latitude, &o[201], sizeof latitude);
    EXPECT_EQ(latitude, 1.5);
    EXPECT_EQ(ReadU16(o, 26), 3500);
    // Copied to a local first, since EXPECT_EQ takes its arguments by reference and this field is
    // not aligned.
    double sipLatitude = options.sip.geoMappingLatitude;   // the same bytes in every layout
    EXPECT_EQ(sipLatitude, 1.5);

    LabelInfo label{};
    label.labelId = 10001;
    label.externalNameShort.Set(u"SHORT");
    label.selectorTextBackgroundColor = 0xFF00FF00;
    label.alphaFunctionType = 0xFF;
    auto l = BytesOf(label);
    EXPECT_EQ(ReadU16(l, 0), 10001);
    EXPECT_EQ(ReadU16(l, 242), u'S');
    EXPECT_EQ(ReadU32(l, 268), 0xFF00FF00u);
    EXPECT_EQ(l[292], 0xFF);
}

TEST(ConfigurationRecordsTest, FixedTextsAreCutAndTerminated)
{
    FixedText16<9> shortName;
    // The fill pattern makes sure that the zeros found later were written by Set.
    std::memset(&shortName, 0xAA, sizeof shortName);
    shortName.Set(u"ABCDEFGHIJK");
    EXPECT_EQ(shortName.Get(), u"ABCDEFGH");
    EXPECT_EQ(shortName.At(8), 0);
    shortName.Set(u"AB");
    EXPECT_EQ(shortName.Length(), 2u);
    EXPECT_EQ(shortName.At(5), 0);   // the rest is zeroed, nothing of the old text travels
    // The 8-bit text is read as UTF-8: the five bytes become three UTF-16 units.
    shortName.Set(std::string("\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(shortName.Get(), u"\u00E9t\u00E9");

    FixedText8<26> digits;
    digits.Set(std::string(40, '7'));
    EXPECT_EQ(digits.Length(), 25u);
    EXPECT_EQ(digits.chars[25], 0);

    // A text received without terminator ends inside its field once terminated.
    std::memset(&digits, '1', sizeof digits);
    // Without a terminator the length stops at the field's 26 bytes; Terminate then gives up the
    // last byte, leaving 25.
    EXPECT_EQ(digits.Length(), 26u);
    digits.Terminate();
    EXPECT_EQ(digits.Length(), 25u);
}

TEST(ConfigurationRecordsTest, ControlCharactersNeverReachARecordText)
{
    // A line break in a text would start a new line of the configuration file.
    FixedText16<21> name;
    name.Set(u"Desk\r\n[EOF]\t\u0085x");
    EXPECT_EQ(name.Get(), u"Desk[EOF]x");
    name.Set(u"\nABCDEFGHIJKLMNOPQRSTUVWXYZ");   // a dropped character leaves room for one more
    // Twenty letters fit, A to T. Had the dropped line break used up a place, the text would end
    // at S.
    EXPECT_EQ(name.Get(), u"ABCDEFGHIJKLMNOPQRST");
    FixedText8<26> digits;
    digits.Set("12\r\n34\x7F\xC3\xA9");   // UTF-8 bytes stay
    EXPECT_EQ(digits.View(), "1234\xC3\xA9");

    // A field received whole is cleaned in place; a clean field keeps every byte.
    LabelInfo label{};
    const char16_t raw[] = u"A\rB\nC";
    // Copying raw bytes goes around Set, so the control characters do get into the field, as they
    // would in a received record.
    std::memcpy(label.selectorName.bytes, raw, sizeof raw);
    // The record was zeroed, so this text ends at byte 0 and the pattern lies behind its end;
    // cleaning must leave it there.
    std::memset(label.description.bytes + 10, 0x55, 20);   // bytes after the terminator
    LabelInfo clean = label;
    SanitizeTexts(label);
    EXPECT_EQ(label.selectorName.Get(), u"ABC");
    EXPECT_EQ(std::memcmp(&label.description, &clean.description, sizeof clean.description), 0);
}

TEST(ConfigurationRecordsTest, SelectorListChecks)
{
    SelectorAssignments list{};
    // The header takes 28 bytes and an entry 10, so 3 entries need 28 + 30 = 58 bytes, and the
    // full 1100 give 11028.
    struct Case {
        int count;
        size_t length;
        bool accepted;
    };
    const Case cases[] = {
        {0, 28, true},
        {3, 58, true},
        {3, 57, false},                   // entries beyond the received bytes
        {0, 27, false},                   // header cut short
        {1100, 11028, true},
        {1101, 11028, false},             // count above the capacity
        {-1, 28, false},
        {0, 11029, false},                // longer than the record
    };
    for (const Case& c : cases) {
        list.entryCount = static_cast<int16_t>(c.count);
        EXPECT_EQ(IsSelectorAssignmentsAcceptable(&list, c.length), c.accepted) << c.count << " " << c.length;
    }
}

TEST(ConfigurationRecordsTest, SelectorVolumeGainChecks)
{
    SelectorVolumeGains gains{};
    // The count takes 2 bytes and a gain 4, so 2 gains need 10 bytes and the full 20 need 82.
    struct Case {
        int count;
        size_t length;
        bool accepted;
    };
    const Case cases[] = {
        {0, 2, true}, {2, 10, true}, {2, 9, false}, {20, 82, true}, {21, 82, false}, {-3, 2, false}, {0, 1, false}, {0, 83, false},
    };
    for (const Case& c : cases) {
        gains.count = static_cast<int16_t>(c.count);
        EXPECT_EQ(IsSelectorVolumeGainsAcceptable(&gains, c.length), c.accepted) << c.count << " " << c.length;
    }
}

TEST(ConfigurationRecordsTest, SanitizeTextsTouchesOnlyTheTextsOfTheLayout)
{
    ClientOptions options;
    // No field has a terminator now, so each text that is cleaned shows as one character shorter
    // than its field, and untouched bytes still hold 'x'.
    std::memset(&options, 'x', sizeof options);
    ClientOptions panel = options;
    SanitizeTexts(panel, ClientOptionsLayout::Panel);
    // The panel layout has no texts, so not one byte may change.
    EXPECT_EQ(std::memcmp(&panel, &options, sizeof options), 0);

    ClientOptions sip = options;
    SanitizeTexts(sip, ClientOptionsLayout::Sip);
    EXPECT_EQ(sip.sip.automaticDialSequence.Length(), 25u);
    EXPECT_EQ(sip.sip.ringToneFileName.Length(), 20u);
    EXPECT_EQ(sip.sip.targetSecondaryHost.Length(), 60u);
    EXPECT_EQ(sip.sip.autoAnswerAccessCode.Length(), 10u);
    // The access code starts at 433 and takes 10 characters and a terminator, so 444 is the first
    // byte behind it.
    EXPECT_EQ(sip.bytes[444], 'x');   // the digit after the access code is no text

    ClientOptions video = options;
    SanitizeTexts(video, ClientOptionsLayout::Video);
    EXPECT_EQ(video.video.rtspUri.Length(), 180u);
    EXPECT_EQ(video.bytes[184], 'x');

    SystemOptions system;
    std::memset(&system, 'y', sizeof system);
    SanitizeTexts(system);
    EXPECT_EQ(system.sipDomainName.Length(), 50u);
    EXPECT_EQ(system.dialPlans[3].Length(), 24u);
    EXPECT_EQ(system.iceServerHostName.Length(), 50u);
    EXPECT_EQ(system.reserved724[0], 'y');
}

TEST(ConfigurationRecordsTest, OptionsLayoutFollowsDeviceClass)
{
    // Types 100 to 149 use the SIP layout and 150 and 151 the video one, tested at both ends; the
    // other types tried, 152 among them, fall to the panel layout.
    EXPECT_EQ(ClientOptionsLayoutOf(10), ClientOptionsLayout::Panel);
    EXPECT_EQ(ClientOptionsLayoutOf(50), ClientOptionsLayout::Panel);
    EXPECT_EQ(ClientOptionsLayoutOf(100), ClientOptionsLayout::Sip);
    EXPECT_EQ(ClientOptionsLayoutOf(149), ClientOptionsLayout::Sip);
    EXPECT_EQ(ClientOptionsLayoutOf(150), ClientOptionsLayout::Video);
    EXPECT_EQ(ClientOptionsLayoutOf(151), ClientOptionsLayout::Video);
    EXPECT_EQ(ClientOptionsLayoutOf(152), ClientOptionsLayout::Panel);
}

}  // namespace
