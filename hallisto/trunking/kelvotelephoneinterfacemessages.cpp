/*
 * Turns values into the payload bytes exchanged with the master controller and parses received
 * payloads back into structures. The builders append fields through PutU16, and the parsers test
 * the remaining length before a read and return an empty optional when they refuse. The functions
 * keep no state between calls, so they can be used in any order.
 */
#include "hallisto/trunking/kelvotelephoneinterfacemessages.h"

namespace {

void PutU16(std::vector<uint8_t>& bytes, uint16_t value)
{
    bytes.push_back(uint8_t(value >> 8));
    bytes.push_back(uint8_t(value));
}

uint16_t GetU16(const uint8_t* bytes)
{
    return uint16_t(bytes[0] << 8 | bytes[1]);
}

uint16_t GetU16LowFirst(const uint8_t* bytes)
{
    return uint16_t(bytes[1] << 8 | bytes[0]);
}

} // namespace

std::u16string SipLineNameField(const std::u16string& name)
{
    std::u16string field = name.substr(0, kSipLineNameChars);
    field.resize(kSipLineNameChars, u' ');
    return field;
}

std::vector<uint8_t> BuildNumberOfSipLines(const std::vector<uint16_t>& lines)
{
    std::vector<uint8_t> bytes;
    // The count travels in 16 bits ahead of the lines, so an empty list still gives a valid
    // payload of two zero bytes.
    PutU16(bytes, uint16_t(lines.size()));
    for (uint16_t line : lines)
        PutU16(bytes, line);
    return bytes;
}

std::vector<uint8_t> BuildSipLineStatus(const std::vector<SipLineStatusEntry>& entries)
{
    // The count is a single byte: 256 entries would announce 0 with all the entries still
    // following, so callers have to split at kSipLineStatusPerMessage.
    std::vector<uint8_t> bytes{uint8_t(entries.size())};
    for (const SipLineStatusEntry& entry : entries) {
        PutU16(bytes, entry.line);
        bytes.push_back(entry.state);
    }
    return bytes;
}

std::vector<uint8_t> BuildSipLineNames(const std::vector<SipLineNameEntry>& entries)
{
    std::vector<uint8_t> bytes{uint8_t(entries.size())};
    for (const SipLineNameEntry& entry : entries) {
        PutU16(bytes, entry.line);
        for (char16_t c : SipLineNameField(entry.name))
            PutU16(bytes, uint16_t(c));
    }
    return bytes;
}

std::vector<uint8_t> BuildQueryAlphaChangeCounters(uint8_t sizeRequest)
{
    return {sizeRequest, 0x07, 0x00};
}

std::vector<uint8_t> BuildQueryAlphas(uint8_t sizeRequest, uint8_t functionType, uint16_t functionIndex)
{
    std::vector<uint8_t> bytes{sizeRequest, functionType};
    PutU16(bytes, functionIndex);
    bytes.insert(bytes.end(), {0x00, 0x01, 0x01});
    return bytes;
}

std::optional<DialDropRequest> ParseDialDropRequest(const uint8_t* payload, size_t size)
{
    // The size is tested against 3 first because size - 3 is unsigned and would wrap to a huge
    // number for a shorter payload.
    if (size < 3 || size - 3 < payload[2])
        return std::nullopt;
    return DialDropRequest{GetU16(payload), std::vector<uint8_t>(payload + 3, payload + 3 + payload[2])};
}

std::optional<uint16_t> ParseCapabilities(const uint8_t* payload, size_t size)
{
    if (size < 2)
        return std::nullopt;
    return GetU16LowFirst(payload);
}

std::optional<AlphaChangeCounters> ParseAlphaChangeCounters(const uint8_t* payload, size_t size)
{
    if (size < 3)
        return std::nullopt;
    AlphaChangeCounters counters{payload[0], GetU16LowFirst(payload + 1), {}};
    size_t offset = 3;
    // Counters are packed without gaps for the mask bits that are set. With mask 0x0005 the
    // counter of type 0 is at offset 3 and that of type 2 at offset 5, while counters[1] stays
    // empty.
    for (int type = 0; type < kCountedAlphaFunctionTypes; ++type) {
        if (!(counters.functionTypeMask & (1u << type)))
            continue;
        if (size - offset < 2)
            return std::nullopt;
        counters.counters[type] = GetU16(payload + offset);
        offset += 2;
    }
    return counters;
}

size_t AlphaElementSize(uint8_t sizeCode)
{
    static constexpr size_t kSizes[] = {6, 8, 10, 18};
    return sizeCode < 4 ? kSizes[sizeCode] : 0;
}

std::optional<Alphas> ParseAlphas(const uint8_t* payload, size_t size)
{
    if (size < 3 || payload[0] > 3)
        return std::nullopt;
    Alphas alphas{payload[0], payload[1], payload[2], {}};
    const size_t elementSize = AlphaElementSize(alphas.sizeCode);
    // Stops at the announced count or at the last whole element, whichever comes first. A 20-byte
    // payload with size code 0 that announces 3 elements yields two, at offsets 3 and 9, since
    // only 5 of the 6 bytes needed remain at offset 15.
    for (size_t k = 0, offset = 3; k < alphas.announced && size - offset >= elementSize; ++k, offset += elementSize) {
        const uint8_t* element = payload + offset;
        AlphaElement parsed{GetU16(element), {}};
        // Size code 3 carries eight 16-bit characters after the index; the smaller codes carry 4,
        // 6 or 8 single-byte ones.
        if (alphas.sizeCode == 3) {
            for (size_t i = 0; i < 8 && GetU16(element + 2 + 2 * i) != 0; ++i)
                parsed.text.push_back(char16_t(GetU16(element + 2 + 2 * i)));
        } else {
            for (size_t i = 0; i < elementSize - 2 && element[2 + i] != 0; ++i)
                parsed.text.push_back(char16_t(element[2 + i]));
        }
        alphas.elements.push_back(std::move(parsed));
    }
    return alphas;
}
