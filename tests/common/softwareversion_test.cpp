/*
 * Checks a software version that travels as one 32-bit number: decoding two layouts, packing,
 * formatting, comparing, and reading it from a program file. Most tests are tables of packed
 * values run through a fresh object, with the packed value in the failure message. The layout is
 * chosen by the top four bits, which is why a major number of 0 cannot be carried in the newer
 * one. The file tests write generated program files to a temporary directory and read them back.
 */
#include "common/softwareversion.h"

#include "support/programfile.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
    uint32_t packed;
    uint16_t major, minor, sub, build;
    int32_t platform, releaseType;
    const char* text;
};

TEST(SoftwareVersion, DecodesBothLayoutsAndFormats)
{
    // In the newer layout the hex digits read off as fields: 0x56100D62 is major 5, minor 6, sub
    // 1, build 0x00D = 13, platform 6, release type 2. Values up to 0x0FFFFFFF use the older one,
    // so 0x040203FF is 4, 2, 3 and build byte 255.
    const DecodeCase cases[] = {
        {0x56100D62, 5, 6, 1, 13, PLATFORM_WINDOWS_X64, RELEASE_TYPE_PRE_RELEASE, "5.6.1-13 (Windows x64)"},
        {0x10000000, 1, 0, 0, 0, PLATFORM_WINDOWS_X86, RELEASE_TYPE_FINAL, "1.0.0-0 (Windows x86)"},
        {0xFFFFFFFF, 15, 15, 15, 4095, PLATFORM_NONE, 15, ""},
        {0x4230A133, 4, 2, 3, 161, PLATFORM_ANDROID, 3, "4.2.3-161 (Droid)"},
        {0x20000190, 2, 0, 0, 1, 9, RELEASE_TYPE_FINAL, "2.0.0-1 (Unknown)"},
        // The older layout: one byte per part, no platform, the release type from the build byte.
        {0x04020300, 4, 2, 3, 0, PLATFORM_NONE, RELEASE_TYPE_PRIVATE_BUILD, ""},
        {0x040203FF, 4, 2, 3, 255, PLATFORM_NONE, RELEASE_TYPE_FINAL, ""},
        {0x0FFFFF07, 15, 255, 255, 7, PLATFORM_NONE, RELEASE_TYPE_PRE_RELEASE, ""},
    };
    for (const auto& c : cases) {
        CSoftwareVersion version;
        version.Decode(c.packed);
        SCOPED_TRACE(testing::Message() << std::hex << c.packed);
        EXPECT_EQ(version.m_major, c.major);
        EXPECT_EQ(version.m_minor, c.minor);
        EXPECT_EQ(version.m_sub, c.sub);
        EXPECT_EQ(version.m_build, c.build);
        EXPECT_EQ(version.m_platform, c.platform);
        EXPECT_EQ(version.m_releaseType, c.releaseType);
        EXPECT_EQ(version.Format(), c.text);
        // Older values are left out of the round trip: they carry no platform, and parts such as
        // 255 do not fit the four-bit fields that Pack writes.
        if (c.packed > 0x0FFFFFFF) {
            EXPECT_EQ(version.Pack(), c.packed);
        }
    }
}

TEST(SoftwareVersion, PackingCutsEachPartToItsField)
{
    const CSoftwareVersion version{5, 6, 1, 13, PLATFORM_WINDOWS_X64, RELEASE_TYPE_PRE_RELEASE};
    EXPECT_EQ(version.Pack(), 0x56100D62u);
    // The build field has 12 bits, so 0x1001 is cut to 0x001 and the other fields stay as they
    // were.
    const CSoftwareVersion wide{5, 6, 1, 0x1001, PLATFORM_WINDOWS_X64, RELEASE_TYPE_PRE_RELEASE};
    EXPECT_EQ(wide.Pack(), 0x56100162u) << "a build over 4095 must not spill into the sub field";
}

// The packed value is the version under test; the platform and the four parts are the minimum it
// is held against.
struct CompareCase {
    uint32_t packed;
    int32_t platform;
    uint16_t major, minor, sub, build;
    bool atLeast, older;
};

TEST(SoftwareVersion, ComparesWithWildcardsAndThePlatformRule)
{
    constexpr uint16_t any = kAnyVersionPart;
    // Parts are compared from major down, and the first difference decides: 6.1.0-1 passes a
    // minimum of 5.15.15-4095. A wildcard part accepts what is there, so 5.6.0 meets 5.6 but is
    // older than 5.6.1. The two answers are not opposites: IsOlderThan takes no platform, so a
    // platform mismatch gives false for both.
    const CompareCase cases[] = {
        {0x56000D62, PLATFORM_WINDOWS_X64, 5, 6, any, any, true, false},   // 5.6.0 for a minimum of 5.6
        {0x56000D62, PLATFORM_WINDOWS_X64, 5, 6, 1, any, false, true},
        {0x56100D62, PLATFORM_WINDOWS_X64, 5, 6, 1, 13, true, false},
        {0x56100D62, PLATFORM_WINDOWS_X64, 5, 6, 1, 14, false, true},
        {0x56100D62, PLATFORM_WINDOWS_X64, 5, 6, 1, any, true, false},
        {0x56100D62, PLATFORM_WINDOWS_X64, 5, 7, 0, 0, false, true},
        {0x56100D62, PLATFORM_WINDOWS_X64, 4, 9, 9, 999, true, false},
        {0x61000162, PLATFORM_WINDOWS_X64, 5, 15, 15, 4095, true, false},
        {0x56100D62, PLATFORM_ANDROID, 5, 0, 0, 0, false, false},          // another platform is never enough
        {0x04020300, PLATFORM_NONE, 4, 2, 3, 0, true, false},              // older layout, no platform
        {0x04020300, PLATFORM_WINDOWS_X64, 4, 2, 3, 0, false, false},
        {0x04020300, PLATFORM_NONE, 4, 2, 3, 1, false, true},
    };
    for (const auto& c : cases) {
        CSoftwareVersion version;
        version.Decode(c.packed);
        SCOPED_TRACE(testing::Message() << std::hex << c.packed << std::dec << " vs " << c.major << '.' << c.minor << '.' << c.sub
                                        << '-' << c.build << " on " << c.platform);
        EXPECT_EQ(version.IsAtLeast(c.platform, c.major, c.minor, c.sub, c.build), c.atLeast);
        EXPECT_EQ(version.IsOlderThan(c.major, c.minor, c.sub, c.build), c.older);
    }
}

TEST(SoftwareVersion, EncryptionDependsOnTheApplicationAndItsVersion)
{
    // The packed number alone does not decide. The first application is refused at 4.0.0-0 and
    // accepted at 4.0.0-1, others are accepted with values of the older layout, and an unlisted id
    // is refused even at 5.6.1-13.
    const struct {
        uint32_t applicationId, packed;
        bool supported;
    } cases[] = {
        {0x1277B497, 0x40000062, false}, {0x1277B497, 0x40000162, true}, {0x7F6B5873, 0x3FFFFF62, false},
        {0x658AAD6D, 0x04000001, true},  {0x473E983B, 0x50000000, true}, {0x32166370, 0x40000000, true},
        {0x8071C6ED, 0x3FFFFF62, false}, {0xF1A9ACDC, 0x04000000, true}, {0x12345678, 0x56100D62, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsEncryptionSupported(c.applicationId, c.packed), c.supported) << std::hex << c.applicationId << ' ' << c.packed;
}

TEST(SoftwareVersion, TheServerAnnouncesTheBuildVersionOnWindowsX64)
{
    const CSoftwareVersion& own = ServerSoftwareVersion();
    EXPECT_EQ(own.m_platform, PLATFORM_WINDOWS_X64);
    // A version meets itself as the minimum, so equality in all four parts counts as enough.
    EXPECT_TRUE(own.IsAtLeast(PLATFORM_WINDOWS_X64, own.m_major, own.m_minor, own.m_sub, own.m_build));
    EXPECT_GT(own.Pack(), 0x0FFFFFFFu) << "a packed value of major 0 would decode by the older layout";
    CSoftwareVersion decoded;
    decoded.Decode(own.Pack());
    EXPECT_EQ(decoded.Format(), own.Format());
    EXPECT_NE(own.Format().find("(Windows x64)"), std::string::npos);
}

TEST(SoftwareVersion, ReadsTheVersionResourceOfAProgramFile)
{
    TempDir dir;
    // Where several flag bits are set, one wins: 0x02 alone is a pre-release, but 0x03 adds the
    // debug bit and reads as debug. The last three rows settle such ties for the other types.
    const struct {
        uint32_t flags;
        int32_t releaseType;
    } flagCases[] = {{0x00, RELEASE_TYPE_FINAL}, {0x03, RELEASE_TYPE_DEBUG},       {0x02, RELEASE_TYPE_PRE_RELEASE},
                     {0x28, RELEASE_TYPE_PRIVATE_BUILD}, {0x30, RELEASE_TYPE_SPECIAL_BUILD}, {0x14, RELEASE_TYPE_INFO_INFERRED}};
    for (const auto& c : flagCases) {
        // Each 32-bit word holds two parts, high half first: 0x00050006 is 5 and 6, 0x0001000D is
        // 1 and 13. The same file is overwritten on each turn.
        WriteWholeFile(dir.File("client.exe"), MakeProgramFile(0x00050006, 0x0001000D, c.flags));
        CSoftwareVersion version;
        ASSERT_TRUE(version.ReadFromFile(dir.File("client.exe")));
        EXPECT_EQ(version.m_major, 5);
        EXPECT_EQ(version.m_minor, 6);
        EXPECT_EQ(version.m_sub, 1);
        EXPECT_EQ(version.m_build, 13);
        // The resource gives no platform, so a version read from a file fails a minimum that names
        // one.
        EXPECT_EQ(version.m_platform, PLATFORM_NONE);
        EXPECT_EQ(version.m_releaseType, c.releaseType) << c.flags;
    }
}

TEST(SoftwareVersion, FilesWithoutAVersionResourceAreRefused)
{
    TempDir dir;
    const std::string whole = MakeProgramFile(0x00050006, 0x0001000D, 0);
    std::string badSignature = whole;
    badSignature[0x200 + 0x58 + 40] = 0;
    // Besides a program built without the resource, these are files cut at 0x270 and 0x100 bytes,
    // one with a single byte zeroed, a script and an empty file. Each must end in a plain false,
    // however early the data stops.
    const std::string files[] = {MakeProgramFile(0x00050006, 0x0001000D, 0, false), whole.substr(0, 0x200 + 0x70),
                                 whole.substr(0, 0x100), badSignature, "#!/bin/sh\nexit 0\n", ""};
    for (const auto& bytes : files) {
        WriteWholeFile(dir.File("component"), bytes);
        CSoftwareVersion version;
        EXPECT_FALSE(version.ReadFromFile(dir.File("component"))) << bytes.size();
    }
    CSoftwareVersion version;
    EXPECT_FALSE(version.ReadFromFile(dir.File("missing.exe")));
}

} // namespace
