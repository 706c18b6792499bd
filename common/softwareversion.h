#pragma once
// A program's version as its peers see it: one packed 32-bit value in the application ID,
// compatibility and login messages, decoded for display and for the per-version rules.

#include <cstdint>
#include <string>

enum SoftwarePlatform : int32_t {
    PLATFORM_WINDOWS_X86 = 0,
    PLATFORM_WINDOWS_CE = 1,
    PLATFORM_IOS = 2,
    PLATFORM_ANDROID = 3,
    PLATFORM_MAC = 4,
    PLATFORM_LINUX = 5,
    PLATFORM_WINDOWS_X64 = 6,
    PLATFORM_NONE = 15,
};

enum SoftwareReleaseType : int32_t {
    RELEASE_TYPE_FINAL = 0,
    RELEASE_TYPE_DEBUG = 1,
    RELEASE_TYPE_PRE_RELEASE = 2,
    RELEASE_TYPE_PRIVATE_BUILD = 3,
    RELEASE_TYPE_SPECIAL_BUILD = 4,
    RELEASE_TYPE_INFO_INFERRED = 5,
};

/** The sub or build value that makes a comparison ignore that part and the ones after it. */
constexpr uint16_t kAnyVersionPart = 0xFFFF;

class CSoftwareVersion {
public:
    uint16_t m_major = 0;
    uint16_t m_minor = 0;
    uint16_t m_sub = 0;
    uint16_t m_build = 0;
    int32_t m_platform = PLATFORM_NONE;
    int32_t m_releaseType = RELEASE_TYPE_FINAL;

    /** Fills the fields from a packed value; values up to 0x0FFFFFFF are of the older layout. */
    void Decode(uint32_t packed);
    /** Major, minor, sub (4 bits each), build (12), platform (4), release type (4); wider values are cut. */
    uint32_t Pack() const;

    /**
     * Reads major, minor, sub and build and the release type from a Windows program file's version
     * resource; platform 15. False when the file has none.
     */
    bool ReadFromFile(const std::string& path);

    /** "%d.%d.%d-%d (%s)" with the platform's name; empty for platform 15, which has none. */
    std::string Format() const;

    /** False for another platform; else whether this version is at least the given one. */
    bool IsAtLeast(int32_t platform, uint16_t major, uint16_t minor, uint16_t sub, uint16_t build) const;
    /** Whether this version is below the given one, whatever the platform. */
    bool IsOlderThan(uint16_t major, uint16_t minor, uint16_t sub, uint16_t build) const;

private:
    /** <0, 0 or >0; a sub or build of 0xFFFF ends the comparison as equal. */
    int Compare(uint16_t major, uint16_t minor, uint16_t sub, uint16_t build) const;
};

/** The name of a platform: the seven known ones, "Unknown" for 7 to 14, empty for 15. */
const char* SoftwarePlatformName(int32_t platform);

/** Whether a client of that application and packed version handles the encrypted login and audio. */
bool IsEncryptionSupported(uint32_t applicationId, uint32_t packedVersion);

/**
 * The version this build announces: the build's numbers with platform 6, which is what peers test
 * for a server (and a console) of the current generation.
 */
const CSoftwareVersion& ServerSoftwareVersion();
