/*
 * Turns trunk master messages into bytes and back. The builders mostly fill a zeroed record, set
 * its 16-bit fields through big-endian setters and append its raw bytes to a payload. The parsers
 * check the size before they read, and most answer a message that is too short with an empty
 * optional; lists of entries keep the complete ones and flag a cut-off tail. No function keeps
 * state between calls, and range checks on matrix numbers and function indexes are left to the
 * callers.
 */
#include "hallisto/trunking/kelvotrunkmastermessages.h"

#include "common/sha1context.h"

#include <algorithm>
#include <cstring>

namespace {

void AppendBytes(TrunkMasterPayload& payload, const void* bytes, size_t count)
{
    // resize and copy: g++ 12 misreads an insert into an empty vector as an overflow.
    const size_t at = payload.size();
    payload.resize(at + count);
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (count != 0)
        std::memcpy(payload.data() + at, bytes, count);
}

// The record's memory image is what goes on the wire, so a record type must be trivially copyable
// and free of padding.
template <typename Record>
void AppendRecord(TrunkMasterPayload& payload, const Record& record)
{
    AppendBytes(payload, &record, sizeof record);
}

// Copies instead of casting the pointer, because a record can start at any, possibly unaligned,
// offset of the message. The caller must have checked that sizeof(Record) bytes are there.
template <typename Record>
Record ReadRecord(const uint8_t* data)
{
    Record record;
    std::memcpy(&record, data, sizeof record);
    return record;
}

void AppendBigEndian16(TrunkMasterPayload& payload, uint16_t value)
{
    payload.push_back(uint8_t(value >> 8));
    payload.push_back(uint8_t(value));
}

// Takes exactly `count` characters, so padding spaces and zero bytes stay in the string.
std::string Text8(const uint8_t* data, size_t count)
{
    return std::string(reinterpret_cast<const char*>(data), count);
}

// Reads 16 bytes unconditionally; the caller has to make sure they are present.
std::u16string Unicode8(const uint8_t* data)
{
    BigEndian16 units[8];
    std::memcpy(units, data, sizeof units);
    return ReadUnicodeAlpha(units);
}

} // namespace

// The text ends at the first zero unit, or after all eight when there is none: 0x0041, 0x0042, 0
// gives "AB". Units are copied one by one, without checking surrogate pairs.
std::u16string ReadUnicodeAlpha(const BigEndian16 (&units)[8])
{
    std::u16string text;
    for (const BigEndian16& unit : units) {
        if (unit.Get() == 0)
            break;
        text.push_back(char16_t(unit.Get()));
    }
    return text;
}

TrunkMasterPayload BuildEthernetLinkState(bool primary)
{
    return {0x01, uint8_t(primary ? 0x06 : 0x03)};
}

TrunkMasterPayload BuildIntercomOptions(bool matrices255)
{
    TrunkMasterPayload payload{0x7D, 0xA0};
    // The third byte is present only when the option is on, so the payload is two or three bytes
    // long.
    if (matrices255)
        payload.push_back(0x01);
    return payload;
}

TrunkMasterPayload BuildIntercomIdentification(uint16_t intercomSize)
{
    // Fields that are not set below go out as zero, because the record is value-initialised.
    IntercomIdentificationPayload record{};
    record.intercomType = 0x10;
    record.intercomSize.Set(intercomSize);
    TrunkMasterPayload payload;
    AppendRecord(payload, record);
    return payload;
}

TrunkMasterPayload BuildLocalAlphasCrc(uint8_t functionType, uint16_t total, uint16_t start, uint16_t count, uint16_t crc)
{
    AlphasCrcPayload record{};
    record.functionType = functionType;
    record.total.Set(total);
    record.start.Set(start);
    record.count.Set(count);
    record.crc.Set(crc);
    TrunkMasterPayload payload;
    AppendRecord(payload, record);
    return payload;
}

TrunkMasterPayload BuildLocalAlphasCrcEnd()
{
    // Has the size of an ordinary CRC record, but holds only the marker in its first byte, where
    // the function type stands, and zeros after it.
    TrunkMasterPayload payload(sizeof(AlphasCrcPayload), 0);
    payload[0] = kEndOfFunctionTypes;
    return payload;
}

TrunkMasterPayload BuildResendRemoteAlphas(uint8_t matrixIndex, uint8_t functionType, uint16_t start, uint16_t count)
{
    ResendRemoteAlphasPayload record{};
    record.matrixIndex = matrixIndex;
    record.functionType = functionType;
    record.start.Set(start);
    record.count.Set(count);
    TrunkMasterPayload payload;
    AppendRecord(payload, record);
    return payload;
}

// Each entry carries its own function index, so the entries need not be consecutive. An empty list
// gives just the two leading bytes.
TrunkMasterPayload BuildLocalAlphas(uint8_t functionType, const std::vector<std::pair<uint16_t, AlphaEntryRecord>>& entries)
{
    TrunkMasterPayload payload{functionType, 0x01};
    for (const auto& [index, alpha] : entries) {
        LocalAlphaEntry entry{};
        entry.functionIndex.Set(index);
        entry.alpha = alpha;
        AppendRecord(payload, entry);
    }
    return payload;
}

// The index goes out as it is given: the caller must already have converted it to the wire's
// numbering.
TrunkMasterPayload BuildFunctionActive(uint8_t functionType, uint16_t wireFunctionIndex, bool active)
{
    FunctionActivePayload record{};
    record.functionType = functionType;
    record.functionIndex.Set(wireFunctionIndex);
    record.active = active ? 1 : 0;
    TrunkMasterPayload payload;
    AppendRecord(payload, record);
    return payload;
}

namespace {

// Shared by the allocation and deallocation requests, so that both name a local and remote pair in
// the same layout.
TrunkFunctionPair WireFunctions(const TrunkFunctions& functions)
{
    TrunkFunctionPair pair{};
    pair.localFunctionType = functions.localFunctionType;
    pair.localFunctionIndex.Set(functions.localFunctionIndex);
    pair.matrixNumber = functions.matrixNumber;
    pair.remoteFunctionType = functions.remoteFunctionType;
    pair.remoteFunctionIndex.Set(functions.remoteFunctionIndex);
    return pair;
}

} // namespace

TrunkMasterPayload BuildTrunkAllocationRequest(uint16_t trunkNumber, bool talk, bool listen, const TrunkFunctions& functions)
{
    TrunkAllocationRequestPayload record{};
    record.trunkNumber.Set(trunkNumber);
    // Bit 0 is talk, bit 1 is listen, and 0x04 is set in every request: listen alone gives 0x06,
    // both give 0x07, neither gives 0x04.
    record.flags = uint8_t((talk ? 0x01 : 0) | (listen ? 0x02 : 0) | 0x04);
    const uint8_t remoteType = functions.remoteFunctionType;
    record.ifb = (remoteType == ALPHA_IFB || remoteType == ALPHA_IFB_SPECIAL_LIST) ? 1 : 0;
    record.functions = WireFunctions(functions);
    TrunkMasterPayload payload;
    AppendRecord(payload, record);
    return payload;
}

TrunkMasterPayload BuildTrunkDeallocationRequest(uint16_t trunkNumber, const TrunkFunctions& functions)
{
    TrunkDeallocationRequestPayload record{};
    record.trunkNumber.Set(trunkNumber);
    record.functions = WireFunctions(functions);
    TrunkMasterPayload payload;
    AppendRecord(payload, record);
    return payload;
}

TrunkMasterPayload BuildTrunkQuery(uint16_t trunkPortNumber)
{
    TrunkMasterPayload payload;
    AppendBigEndian16(payload, trunkPortNumber);
    return payload;
}

// Zero means that the character cannot be dialled and BuildDialRequest leaves it out; that is why
// the digit '0' needs a code of its own, 10.
uint8_t DialCode(char c)
{
    if (c >= '1' && c <= '9')
        return uint8_t(c - '0');
    switch (c) {
    case '0':
        return 10;
    case '*':
        return 11;
    case '#':
        return 12;
    case '=':
        return 0x3D;
    default:
        return 0;
    }
}

// The sequence "12*" gives dial length 4 and then '>', 1, 2, 11. A null sequence gives length 1
// and '?', whereas an empty one gives length 1 and '>', so null and empty must not be
// interchanged.
TrunkMasterPayload BuildDialRequest(uint16_t localFunctionIndex, uint8_t matrixNumber, uint8_t remoteFunctionType,
                                    uint16_t remoteFunctionIndex, uint16_t trunkNumber, const char* sequence)
{
    // Characters without a dial code are skipped, not refused: "1-2" dials 1 and 2.
    std::vector<uint8_t> codes;
    for (const char* c = sequence; c != nullptr && *c != '\0'; ++c)
        if (const uint8_t code = DialCode(*c))
            codes.push_back(code);
    // The dial length is one byte and counts the marker.
    if (codes.size() > 254)
        codes.resize(254);
    DialRequestHead head{};
    head.localFunctionIndex.Set(localFunctionIndex);
    head.one = 0x01;
    head.matrixNumber = matrixNumber;
    head.remoteFunctionType = remoteFunctionType;
    head.remoteFunctionIndex.Set(remoteFunctionIndex);
    head.trunkNumber.Set(trunkNumber);
    head.dialLength = uint8_t(sequence == nullptr ? 1 : codes.size() + 1);
    TrunkMasterPayload payload;
    AppendRecord(payload, head);
    payload.push_back(sequence == nullptr ? '?' : '>');
    if (sequence != nullptr)
        payload.insert(payload.end(), codes.begin(), codes.end());
    return payload;
}

// Offset, bit count and bitmap are written as given; the caller keeps them consistent with each
// other.
TrunkMasterPayload BuildOutOfServiceTrunks(uint16_t byteOffset, uint16_t bitCount, const std::vector<uint8_t>& bitmap)
{
    TrunkMasterPayload payload;
    AppendBigEndian16(payload, byteOffset);
    AppendBigEndian16(payload, bitCount);
    AppendBytes(payload, bitmap.data(), bitmap.size());
    return payload;
}

// Proves knowledge of the shared text without sending it. The digest runs over the message head,
// blockB and blockC, but only blockB and the digest are sent. The receiver has to rebuild blockC
// from its own copy of the same values, so the order and length of each part must match on both
// ends.
TrunkMasterPayload BuildChallengeReply(const ChallengeContext& context, const uint8_t* challenge, uint8_t count)
{
    // The count, the challenge itself and four random bytes. The random bytes travel openly
    // because the receiver needs them to find the same stretch of shared text.
    TrunkMasterPayload blockB;
    blockB.push_back(count);
    blockB.insert(blockB.end(), challenge, challenge + count);
    blockB.insert(blockB.end(), context.random, context.random + 4);

    TrunkMasterPayload blockC(context.talkingMatrices, context.talkingMatrices + 4);
    blockC.insert(blockC.end(), context.localMatrixName, context.localMatrixName + 4);
    // The third random byte sets how many characters of shared text are used, with a minimum of 8.
    const int length = std::max<int>(context.random[2], 8);
    // The second random byte is the starting position, and the mask wraps it round a 256-byte
    // text. Starting at 250 with length 8, the positions are 250 to 255, then 0 and 1.
    for (int i = 0; i < length; ++i)
        blockC.push_back(context.sharedText[(context.random[1] + i) & 0xFF]);

    Sha1Context sha;
    // The message type is hashed along with the data although it is not part of the payload
    // returned here; the 0x01 after it is the payload's first byte.
    const uint8_t head[2] = {MC2TC_CHALLENGE_REPLY_MESSAGE, 0x01};
    sha.Update(head, 2);
    sha.Update(blockB.data(), uint32_t(blockB.size()));
    sha.Update(blockC.data(), uint32_t(blockC.size()));
    sha.Final();
    uint8_t digest[Sha1Context::kDigestBytes];
    sha.GetDigest(digest);
    std::fill(blockC.begin(), blockC.end(), 0);

    // With the 20 bytes of a SHA-1 digest the payload is 26 bytes longer than the challenge: 1
    // leading byte, 1 count byte, 4 random bytes and the digest.
    TrunkMasterPayload payload{0x01};
    payload.insert(payload.end(), blockB.begin(), blockB.end());
    payload.insert(payload.end(), digest, digest + sizeof digest);
    return payload;
}

std::optional<LinkStateMessage> ParseEthernetLinkState(const uint8_t* data, size_t size)
{
    // Bytes after the second are ignored, so a longer message is still accepted.
    if (size < 2)
        return std::nullopt;
    return LinkStateMessage{data[0], data[1]};
}

std::optional<TrunkMasterOptions> ParseTrunkMasterOptions(const uint8_t* data, size_t size)
{
    TrunkMasterOptions options;
    if (size < 1)
        return std::nullopt;
    // A message of one byte is valid: it sets shortForm and leaves the other options at their
    // defaults.
    if (size < 2) {
        options.shortForm = true;
        return options;
    }
    // The first byte is not looked at. A value of 0x11 here turns on ifbTallies and matrices255.
    const uint8_t bits = data[1];
    options.ifbTallies = bits & 0x01;
    options.otherTrunkMasters = bits & 0x02;
    options.outOfServiceTrunks = bits & 0x08;
    options.matrices255 = bits & 0x10;
    return options;
}

// The result points into `data` instead of copying the challenge, so it must be used before the
// receive buffer goes away or is reused.
std::optional<ChallengeMessage> ParseChallenge(const uint8_t* data, size_t size)
{
    // The second byte is read only once two bytes are known to be there. It announces the
    // challenge length: a count of 8 needs at least 10 bytes, and further bytes are ignored.
    if (size < 2 || size < size_t(2) + data[1])
        return std::nullopt;
    return ChallengeMessage{data[0], data[1], data + 2};
}

TalkingMatrices ParseTalkingMatrices(const uint8_t* data, size_t size)
{
    TalkingMatrices matrices;
    // A short message fills only the start of the bitmap and the rest keeps its initial value;
    // bytes beyond the bitmap are dropped.
    std::memcpy(matrices.bitmap.data(), data, std::min(size, matrices.bitmap.size()));
    return matrices;
}

std::optional<RemoteAlphasCrcMessage> ParseRemoteAlphasCrc(const uint8_t* data, size_t size)
{
    if (size < sizeof(RemoteAlphasCrcPayload))
        return std::nullopt;
    const auto record = ReadRecord<RemoteAlphasCrcPayload>(data);
    return RemoteAlphasCrcMessage{record.matrixIndex, record.crc.functionType, record.crc.total.Get(),
                                  record.crc.start.Get(), record.crc.count.Get(), record.crc.crc.Get()};
}

std::optional<ResendLocalAlphasMessage> ParseResendLocalAlphas(const uint8_t* data, size_t size)
{
    if (size < sizeof(ResendLocalAlphasPayload))
        return std::nullopt;
    const auto record = ReadRecord<ResendLocalAlphasPayload>(data);
    return ResendLocalAlphasMessage{record.functionType, record.start.Get(), record.count.Get()};
}

std::optional<RemoteAlphasMessage> ParseRemoteAlphas(const uint8_t* data, size_t size)
{
    // The three leading bytes are enough: a message without entries is valid and gives an empty
    // list.
    if (size < 3)
        return std::nullopt;
    RemoteAlphasMessage message;
    message.matrixNumber = data[0];
    message.functionType = data[1];
    message.clearFlag = data[2];
    const size_t count = (size - 3) / sizeof(RemoteAlphaEntry);
    // Left-over bytes too few for an entry are not read, only reported through this flag; the
    // complete entries before them are still delivered.
    message.partialEntry = (size - 3) % sizeof(RemoteAlphaEntry) != 0;
    for (size_t i = 0; i < count; ++i)
        message.entries.push_back(ReadRecord<RemoteAlphaEntry>(data + 3 + i * sizeof(RemoteAlphaEntry)));
    return message;
}

std::optional<DeleteRemoteAlphasMessage> ParseDeleteRemoteAlphas(const uint8_t* data, size_t size)
{
    if (size < 3)
        return std::nullopt;
    DeleteRemoteAlphasMessage message;
    message.matrixNumber = data[0];
    message.functionType = data[1];
    message.flag = data[2];
    message.partialEntry = (size - 3) % 2 != 0;
    // Each index is two bytes, high byte first: 0x01 0x2C is 300. For a size of 8 the offsets 3
    // and 5 are read, and the single byte at 7 only sets partialEntry.
    for (size_t offset = 3; offset + 2 <= size; offset += 2)
        message.functionIndexes.push_back(uint16_t((data[offset] << 8) | data[offset + 1]));
    return message;
}

namespace {

// Name forms by flag bit, as message 34 announces them: 4, 6 and 8 characters, 8 UTF-16 units.
constexpr uint8_t kName4 = 0x01, kName6 = 0x02, kName8 = 0x04, kName8U = 0x08;

// Bits outside the four known ones add no length. The forms 0x07 take 4 + 6 + 8 = 18 bytes, and
// all four together take 34.
size_t NameFormsLength(uint8_t forms)
{
    return (forms & kName4 ? 4 : 0) + (forms & kName6 ? 6 : 0) + (forms & kName8 ? 8 : 0) + (forms & kName8U ? 16 : 0);
}

/** The forms of one entry from `data` on, in their order. */
MatrixNameEntry ReadNameForms(uint8_t matrixNumber, uint8_t forms, const uint8_t* data)
{
    MatrixNameEntry entry;
    entry.matrixNumber = matrixNumber;
    if (forms & kName4)
        entry.name4 = Text8(data, 4), entry.has4 = true, data += 4;
    if (forms & kName6)
        entry.name6 = Text8(data, 6), entry.has6 = true, data += 6;
    if (forms & kName8)
        entry.name8 = Text8(data, 8), entry.has8 = true, data += 8;
    if (forms & kName8U)
        entry.name8U = Unicode8(data), entry.has8U = true;
    return entry;
}

/** Entries of {matrix number, the same forms}: 1, 26 and 28. */
MatrixNamesMessage ParseFixedNames(const uint8_t* data, size_t size, uint8_t forms)
{
    MatrixNamesMessage message;
    // One byte for the matrix number plus the names, so never zero: 5 bytes for message 1, 19 for
    // the 4, 6 and 8 character names together, 17 for the Unicode name. With 5-byte entries, a
    // size of 12 gives two entries and sets partialEntry.
    const size_t entryBytes = 1 + NameFormsLength(forms);
    message.partialEntry = size % entryBytes != 0;
    for (size_t offset = 0; offset + entryBytes <= size; offset += entryBytes)
        message.entries.push_back(ReadNameForms(data[offset], forms, data + offset + 1));
    return message;
}

} // namespace

MatrixNamesMessage ParseMatrixNames4(const uint8_t* data, size_t size)
{
    return ParseFixedNames(data, size, kName4);
}

MatrixNamesMessage ParseMatrixNames468(const uint8_t* data, size_t size)
{
    return ParseFixedNames(data, size, kName4 | kName6 | kName8);
}

MatrixNamesMessage ParseMatrixNames8U(const uint8_t* data, size_t size)
{
    return ParseFixedNames(data, size, kName8U);
}

// Unlike the fixed lists, each entry brings its own flag byte, so the position of the next entry
// is known only after this one has been measured. A cut-off entry therefore ends the parsing, and
// the entries before it are kept.
MatrixNamesMessage ParseMatrixNamesExtended(const uint8_t* data, size_t size)
{
    MatrixNamesMessage message;
    for (size_t offset = 0; offset < size;) {
        // The flag byte is read only when it lies inside the message. Flags of 0x09 mean 4 + 16
        // name bytes, so that entry takes 22 bytes in all.
        const size_t length = offset + 2 <= size ? NameFormsLength(data[offset + 1]) : 0;
        if (offset + 2 > size || offset + 2 + length > size) {
            message.partialEntry = true;
            break;
        }
        message.entries.push_back(ReadNameForms(data[offset], data[offset + 1], data + offset + 2));
        // Moves on by at least two bytes even when no name form is flagged, so the loop always
        // ends.
        offset += 2 + length;
    }
    return message;
}

std::optional<RemoteTallyPayload> ParseRemoteTally(const uint8_t* data, size_t size)
{
    if (size < sizeof(RemoteTallyPayload))
        return std::nullopt;
    return ReadRecord<RemoteTallyPayload>(data);
}

// Only the first byte counts; whatever follows it is ignored.
std::optional<uint8_t> ParseCommandLineRequest(const uint8_t* data, size_t size)
{
    if (size < 1)
        return std::nullopt;
    return data[0];
}
