/*
 * Packs levels, connection states and descriptions into message payloads and decides by version
 * who gets descriptions. The two list builders clip the count first and use it for the buffer
 * size, the leading count field and the loop, so the three agree; an empty list gives a payload of
 * just a zero count.
 */
#include "hallisto/trunking/quorvanemessages.h"

#include "common/messageframe.h"
#include "common/softwareversion.h"

#include <algorithm>
#include <cstring>

std::vector<uint8_t> BuildPhoneLineAudioSignalLevels(const std::vector<PhoneLineLevels>& lines)
{
    const size_t count = std::min(lines.size(), kQuorvaneMaxEntries);
    // Two lines give 4 + 2 * 20 = 44 bytes.
    std::vector<uint8_t> bytes(4 + count * sizeof(QuorvaneLevelEntry));
    WriteLe32(bytes.data(), uint32_t(count));
    for (size_t k = 0; k < count; ++k) {
        const PhoneLineLevels& line = lines[k];
        const QuorvaneLevelEntry entry{line.phoneLine, 0, line.lineAverageDb, line.linePeakDb, line.fourWireAverageDb,
                                       line.fourWirePeakDb};
        // Copied as it lies in memory, so the fields go out in the host's byte order, which must
        // be little-endian to match the count.
        std::memcpy(bytes.data() + 4 + k * sizeof entry, &entry, sizeof entry);
    }
    return bytes;
}

std::vector<uint8_t> BuildPhoneLineConnectionStates(const std::array<bool, kQuorvaneStateClients>& connected)
{
    std::vector<uint8_t> bytes(kQuorvaneStateClients);
    for (size_t client = 0; client < kQuorvaneStateClients; ++client)
        bytes[client] = connected[client] ? 1 : 0;
    return bytes;
}

std::vector<uint8_t> BuildPhoneLineDescriptions(const std::vector<PhoneLineDescription>& lines)
{
    const size_t count = std::min(lines.size(), kQuorvaneMaxEntries);
    // Three lines give 2 + 3 * 86 = 260 bytes.
    std::vector<uint8_t> bytes(2 + count * sizeof(QuorvaneDescriptionEntry));
    WriteLe16(bytes.data(), uint16_t(count));
    for (size_t k = 0; k < count; ++k) {
        QuorvaneDescriptionEntry entry{};
        entry.phoneLine = lines[k].phoneLine;
        entry.name.Set(std::u16string_view(lines[k].name));
        entry.number.Set(std::u16string_view(lines[k].number));
        std::memcpy(bytes.data() + 2 + k * sizeof entry, &entry, sizeof entry);
    }
    return bytes;
}

bool IsQuorvaneDescriptionPeer(uint32_t packedVersion)
{
    CSoftwareVersion version;
    version.Decode(packedVersion);
    // 4.0.1, 4.1.0 and 5.0.0 pass; 4.0.0 and 3.9.9 do not.
    return version.m_major > 4 || (version.m_major == 4 && (version.m_minor != 0 || version.m_sub != 0));
}
