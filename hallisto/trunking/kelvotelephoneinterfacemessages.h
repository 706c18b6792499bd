#pragma once
// The messages between this server, as a telephone interface, and the master controller of the
// maker's matrices: one ID byte after the link header, then the payload. Numbers are big-endian
// except the capability word and the function-type masks. The builders return whole payloads; the
// parsers refuse a payload too short for its layout, so no handler reads beyond what arrived.

#include "hallisto/core/serviceseams.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Master controller → server.
enum TelephoneInterfaceRequestId : uint8_t {
    MC2TIF_STATUS_MESSAGE = 0,
    MC2TIF_DIAL_DROP_REQUEST_MESSAGE = 1,
    MC2TIF_MC_CAPABILITIES_MESSAGE = 2,
    MC2TIF_ALPHA_CHANGE_COUNTERS_MESSAGE = 3,
    MC2TIF_ALPHAS_MESSAGE = 4,
};

// Server → master controller.
enum TelephoneInterfaceReportId : uint8_t {
    TIF2MC_NUMBER_OF_SIP_LINES_MESSAGE = 0,
    TIF2MC_SIP_LINE_STATUS_MESSAGE = 1,
    TIF2MC_SIP_LINE_NAMES_MESSAGE = 2,
    TIF2MC_QUERY_ALPHA_CHANGE_COUNTERS_MESSAGE = 3,
    TIF2MC_QUERY_ALPHAS_MESSAGE = 4,
};

/** Entries of one TIF2MC_SIP_LINE_NAMES_MESSAGE. */
constexpr size_t kSipLineNamesPerMessage = 40;
/** Entries of a line status message: its count is one byte. */
constexpr size_t kSipLineStatusPerMessage = 255;
/** Characters of a line name on the link. */
constexpr size_t kSipLineNameChars = 16;
/** Alpha function types whose change counters the server follows (0, 1 and 2). */
constexpr int kCountedAlphaFunctionTypes = 3;

struct SipLineStatusEntry {
    uint16_t line;
    uint8_t state;
};

struct SipLineNameEntry {
    uint16_t line;
    std::u16string name;
};

/** The name as it goes on the link: blank-padded to 16 characters, cut after 16. */
std::u16string SipLineNameField(const std::u16string& name);

std::vector<uint8_t> BuildNumberOfSipLines(const std::vector<uint16_t>& lines);
std::vector<uint8_t> BuildSipLineStatus(const std::vector<SipLineStatusEntry>& entries);
/** At most 40 entries; the caller splits longer lists. */
std::vector<uint8_t> BuildSipLineNames(const std::vector<SipLineNameEntry>& entries);
std::vector<uint8_t> BuildQueryAlphaChangeCounters(uint8_t sizeRequest);
std::vector<uint8_t> BuildQueryAlphas(uint8_t sizeRequest, uint8_t functionType, uint16_t functionIndex);

struct DialDropRequest {
    uint16_t line;
    std::vector<uint8_t> characters;
};
/** Refused: fewer than 3 bytes, or fewer dial characters than the count announces. */
std::optional<DialDropRequest> ParseDialDropRequest(const uint8_t* payload, size_t size);

/** The capability word; refused below 2 bytes. */
std::optional<uint16_t> ParseCapabilities(const uint8_t* payload, size_t size);

struct AlphaChangeCounters {
    uint8_t alphaSizes;
    uint16_t functionTypeMask;
    std::array<std::optional<uint16_t>, kCountedAlphaFunctionTypes> counters; // set for each mask bit 0-2
};
/** Refused: shorter than 3 bytes and a counter for every mask bit 0-2 that is set. */
std::optional<AlphaChangeCounters> ParseAlphaChangeCounters(const uint8_t* payload, size_t size);

struct AlphaElement {
    uint16_t functionIndex;
    std::u16string text; // up to its first NUL
};
struct Alphas {
    uint8_t sizeCode;
    uint8_t functionType;
    uint8_t announced; // elements the message says it holds
    std::vector<AlphaElement> elements; // those that lie within the payload
};
/** Element size for an alpha size code 0-3; 0 for any other code. */
size_t AlphaElementSize(uint8_t sizeCode);
/** Refused: fewer than 3 bytes or a size code above 3. */
std::optional<Alphas> ParseAlphas(const uint8_t* payload, size_t size);
