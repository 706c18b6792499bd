/*
 * Converts a version between its packed 32-bit value, its separate fields and text, and answers
 * which of two versions is newer. Decode accepts two bit layouts and tells them apart by the size
 * of the value, while Pack writes the newer one only. IsAtLeast and IsOlderThan both rest on
 * Compare, which looks at the four number parts and not at platform or release type.
 * IsEncryptionSupported decodes a peer's packed value and applies a minimum version chosen by
 * application ID.
 */
#include "common/softwareversion.h"

#include "platform/format.h"
#include "platform/versionresource.h"

static_assert(sizeof(CSoftwareVersion) == 16);

namespace {

// The newer layout holds the major in its top four bits, so a major of 1 or more gives at least
// 0x10000000. A version with major 0 written by Pack would therefore be decoded as the older
// layout.
constexpr uint32_t kNewestOlderLayoutValue = 0x0FFFFFFF;

// Indexed by the SoftwarePlatform values 0 to 6, so the order must follow that enum.
constexpr const char* kPlatformNames[] = {"Windows x86", "Windows CE", "iOS", "Droid", "MAC", "Linux", "Windows x64"};

// The first matching flag wins: 0x03, debug and pre-release together, gives the debug type.
int32_t ReleaseTypeFromFileFlags(uint32_t flags)
{
    constexpr uint32_t kDebug = 0x01, kPreRelease = 0x02, kPrivateBuild = 0x08, kInfoInferred = 0x10, kSpecialBuild = 0x20;
    if (flags & kDebug)
        return RELEASE_TYPE_DEBUG;
    if (flags & kPreRelease)
        return RELEASE_TYPE_PRE_RELEASE;
    if (flags & kPrivateBuild)
        return RELEASE_TYPE_PRIVATE_BUILD;
    if (flags & kSpecialBuild)
        return RELEASE_TYPE_SPECIAL_BUILD;
    if (flags & kInfoInferred)
        return RELEASE_TYPE_INFO_INFERRED;
    return RELEASE_TYPE_FINAL;
}

int CompareParts(uint16_t mine, uint16_t theirs)
{
    return mine == theirs ? 0 : mine < theirs ? -1 : 1;
}

} // namespace

void CSoftwareVersion::Decode(uint32_t packed)
{
    // For example, 0x40100160 gives 4.0.1 build 1, platform 6, release type 0.
    if (packed > kNewestOlderLayoutValue) {
        m_major = uint16_t(packed >> 28);
        m_minor = uint16_t((packed >> 24) & 0xF);
        m_sub = uint16_t((packed >> 20) & 0xF);
        m_build = uint16_t((packed >> 8) & 0xFFF);
        m_platform = int32_t((packed >> 4) & 0xF);
        m_releaseType = int32_t(packed & 0xF);
        return;
    }
    m_major = uint16_t(packed >> 24);
    m_minor = uint16_t((packed >> 16) & 0xFF);
    m_sub = uint16_t((packed >> 8) & 0xFF);
    m_build = uint16_t(packed & 0xFF);
    m_platform = PLATFORM_NONE;
    // The older layout has no release type bits, so the build stands in for them: 0x030400FF is
    // 3.4.0 build 255 and thus final.
    m_releaseType = m_build == 0 ? RELEASE_TYPE_PRIVATE_BUILD : m_build == 255 ? RELEASE_TYPE_FINAL : RELEASE_TYPE_PRE_RELEASE;
}

// The masks drop high bits without notice, so a minor of 20 is packed as 4.
uint32_t CSoftwareVersion::Pack() const
{
    return (uint32_t(m_major & 0xF) << 28) | (uint32_t(m_minor & 0xF) << 24) | (uint32_t(m_sub & 0xF) << 20) |
           (uint32_t(m_build & 0xFFF) << 8) | (uint32_t(m_platform & 0xF) << 4) | uint32_t(m_releaseType & 0xF);
}

bool CSoftwareVersion::ReadFromFile(const std::string& path)
{
    FileVersionResource resource;
    // On failure the fields keep their earlier values.
    if (!ReadFileVersionResource(path, resource))
        return false;
    m_major = uint16_t(resource.fileVersionMs >> 16);
    m_minor = uint16_t(resource.fileVersionMs & 0xFFFF);
    m_sub = uint16_t(resource.fileVersionLs >> 16);
    m_build = uint16_t(resource.fileVersionLs & 0xFFFF);
    m_platform = PLATFORM_NONE;
    m_releaseType = ReleaseTypeFromFileFlags(resource.fileFlags);
    return true;
}

std::string CSoftwareVersion::Format() const
{
    if (m_platform == PLATFORM_NONE)
        return {};
    return FormatText("%d.%d.%d-%d (%s)", m_major, m_minor, m_sub, m_build, SoftwarePlatformName(m_platform));
}

int CSoftwareVersion::Compare(uint16_t major, uint16_t minor, uint16_t sub, uint16_t build) const
{
    if (int c = CompareParts(m_major, major))
        return c;
    if (int c = CompareParts(m_minor, minor))
        return c;
    // A wildcard sub ends here as equal, so 4.0.7 counts as at least 4.0 and not as older than it.
    if (sub == kAnyVersionPart)
        return 0;
    if (int c = CompareParts(m_sub, sub))
        return c;
    if (build == kAnyVersionPart)
        return 0;
    return CompareParts(m_build, build);
}

bool CSoftwareVersion::IsAtLeast(int32_t platform, uint16_t major, uint16_t minor, uint16_t sub, uint16_t build) const
{
    return m_platform == platform && Compare(major, minor, sub, build) >= 0;
}

bool CSoftwareVersion::IsOlderThan(uint16_t major, uint16_t minor, uint16_t sub, uint16_t build) const
{
    return Compare(major, minor, sub, build) < 0;
}

const char* SoftwarePlatformName(int32_t platform)
{
    if (platform >= 0 && platform < int32_t(std::size(kPlatformNames)))
        return kPlatformNames[platform];
    return platform == PLATFORM_NONE ? "" : "Unknown";
}

bool IsEncryptionSupported(uint32_t applicationId, uint32_t packedVersion)
{
    CSoftwareVersion version;
    version.Decode(packedVersion);
    // The first group needs build 1 of 4.0.0: 0x40000000 is refused and 0x40000100 accepted. The
    // second looks at the major alone, and unlisted applications get false.
    switch (applicationId) {
    case 0x1277B497:
    case 0x658AAD6D:
    case 0x473E983B:
    case 0x7F6B5873:
        return !version.IsOlderThan(4, 0, 0, 1);
    case 0x32166370:
    case 0xF1A9ACDC:
    case 0x5F19E676:
    case 0x8071C6ED:
        return version.m_major >= 4;
    default:
        return false;
    }
}

const CSoftwareVersion& ServerSoftwareVersion()
{
    // The braces fill the fields in declaration order, so moving a member of CSoftwareVersion
    // changes what each number means here.
    static const CSoftwareVersion version{HALLISTO_VERSION_MAJOR, HALLISTO_VERSION_MINOR, HALLISTO_VERSION_SUB,
                                          HALLISTO_VERSION_BUILD, PLATFORM_WINDOWS_X64, RELEASE_TYPE_FINAL};
    return version;
}
