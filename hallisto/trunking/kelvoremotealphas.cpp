/*
 * Keeps the alphas, the short display names of functions, in step between this server and the
 * trunk master, and turns those of remote matrices into directory labels. The Process functions
 * parse a link's messages, check their ranges and write to the shared MatrixAlphaTable, raising
 * change flags; a CRC that differs from the stored one leads to a request for that block.
 * UpdateRemoteLabels, meant to be called repeatedly, waits for the incoming data to settle and
 * then carries it into the configuration in budgeted turns. In the other direction SetLocalAlpha
 * fills the local record from this server's labels, and the Send functions report local alphas and
 * their CRCs to a link.
 */
#include "hallisto/trunking/kelvoremotealphas.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/intervaltimer.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/kelvoconnectionhandler.h"
#include "hallisto/trunking/kelvofunctionaddress.h"
#include "hallisto/trunking/matrixalphatable.h"
#include "hallisto/trunking/trunkmasterlinks.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using LinkLog = ComponentDebugLog<DebugIdRudp(63)>;
using ThreadLog = ComponentDebugLog<DEBUG_ID_TRUNKING>;

template <typename... Args>
void Detail(uint32_t subcategory, const char* format, const Args&... args)
{
    DebugPrintDetail(GetDebugFilter(), DebugIdRudp(subcategory), format, args...);
}

/** A line the trunk master can provoke: held back per kind on its link. */
template <typename... Args>
void PeerError(CKelvoConnectionHandler& link, const char* format, const Args&... args)
{
    LogPeerLine(link.PeerLogRates(), [](const char* f, const auto&... a) { LinkLog::Error(f, a...); }, format, args...);
}

constexpr uint32_t kSettleDelayMs = 1000;
constexpr size_t kLocalAlphasPerMessage = 16;

// The four flags work as levels: remoteDataChanged starts the settle timer, alphasChanged lets a
// pass begin, and changed and typeChanged lead that pass to the matrix and function type. If one
// were left out, the new data would stay in the table without reaching the labels.
void RaiseRemoteChange(MatrixAlphaTable& table, MatrixAlphaRecord& record, int functionType)
{
    record.typeChanged[functionType] = true;
    record.changed = true;
    table.alphasChanged = true;
    table.remoteDataChanged = true;
}

/** The record index of a wire matrix number: 0 is this server's own matrix. */
int RecordOfMatrixNumber(uint8_t matrixNumber)
{
    // Remote matrices count from 1 on the wire and from 0 in the table, so number 5 is record 4.
    return matrixNumber == 0 ? kLocalMatrixIndex : matrixNumber - 1;
}

std::string Text8Of(const char* chars, size_t count)
{
    // The alpha fields are fixed in width and need not end in a zero, so the length has to be
    // given.
    return std::string(chars, count);
}

void LogAlpha(uint32_t subcategory, int index, const AlphaEntryRecord& alpha)
{
    BigEndian16 units[8];
    std::memcpy(units, alpha.alpha8U, sizeof units);
    Detail(subcategory, "Function Index: %d , Restrictions: 0x%02x, Alpha4: '%.4s', Alpha6: '%.6s', Alpha8: '%.8s', Alpha8U: '%.8s'",
           index, alpha.restrictions, Text8Of(alpha.alpha4, 4), Text8Of(alpha.alpha6, 6), Text8Of(alpha.alpha8, 8),
           Utf16ToUtf8(ReadUnicodeAlpha(units)));
}

/** Left-aligned in `width` characters, padded with spaces, cut, upper-cased. */
std::u16string Fitted(std::u16string text, size_t width)
{
    // The resize does both the padding and the cutting: in four characters "Mic" becomes "MIC "
    // and "Studio" becomes "STUD".
    text.resize(width, u' ');
    WideStringToUpper(text);
    return text;
}

std::u16string TrimTrailingSpaces(std::u16string text)
{
    // A text of nothing but spaces ends up empty, and an empty text is returned as it is.
    while (!text.empty() && text.back() == u' ')
        text.pop_back();
    return text;
}

std::u16string Text16Of(const char* chars, size_t count)
{
    std::u16string text;
    // The step through uint8_t prevents sign extension where char is signed: byte 0xE9 becomes
    // U+00E9, not U+FFE9.
    for (size_t i = 0; i < count; ++i)
        text.push_back(char16_t(uint8_t(chars[i])));
    return text;
}

} // namespace

void ProcessMatrixNamesMessage(CKelvoConnectionHandler& link, uint8_t messageId, const uint8_t* payload, size_t size,
                               char (&localMatrixName)[4])
{
    MatrixAlphaTable& table = GetMatrixAlphaTable();
    MatrixNamesMessage names;
    if (messageId == TM2MC_MATRIX_NAMES_4_CHARACTER_MESSAGE) {
        names = ParseMatrixNames4(payload, size);
        Detail(18, "[Link #%u]: Processing TM2MC_MATRIX_NAMES_4_CHARACTER_MESSAGE (Size: %d) ... # of Matrices: %d",
               link.GetLinkNumber(), int(size), int(names.entries.size()));
    } else if (messageId == TM2MC_MATRIX_NAMES_8U_CHARACTER_MESSAGE) {
        names = ParseMatrixNames8U(payload, size);
        Detail(18, "[Link #%u]: Processing TM2MC_MATRIX_NAMES_8U_CHARACTER_MESSAGE (Size: %d) ... # of Matrices: %d",
               link.GetLinkNumber(), int(size), int(names.entries.size()));
    } else {
        names = ParseMatrixNamesExtended(payload, size);
        Detail(18, "[Link #%u]: Processing TM2MC_MATRIX_NAMES_EXTENDED_MESSAGE (Size: %d)", link.GetLinkNumber(), int(size));
    }
    // Here a partial entry costs just itself; the complete entries are still applied.
    // ProcessDeleteRemoteAlphas, by contrast, rejects the whole message.
    if (names.partialEntry)
        PeerError(link, "[Link #%u]: ***ERROR*** Partial matrix-name entry dropped (Size: %d)", link.GetLinkNumber(), int(size));
    for (const MatrixNameEntry& entry : names.entries) {
        const int index = RecordOfMatrixNumber(entry.matrixNumber);
        if (entry.has4)
            Detail(18, "Matrix Index: %d , Matrix Name 4: %.4s", index, entry.name4);
        if (entry.has6)
            Detail(18, "Matrix Index: %d , Matrix Name 6: %.6s", index, entry.name6);
        if (entry.has8)
            Detail(18, "Matrix Index: %d , Matrix Name 8: %.8s", index, entry.name8);
        if (entry.has8U)
            Detail(18, "Matrix Index: %d , Matrix Name 8U: %s", index, Utf16ToUtf8(entry.name8U));
        // The caller's buffer takes exactly four characters without a terminating zero, and
        // changes only for this server's own matrix.
        if (entry.matrixNumber == 0 && entry.has4)
            std::memcpy(localMatrixName, entry.name4.data(), 4);
        std::u16string name;
        // A 4-character name is padded to the eight positions of the stored name. In the other
        // messages the Unicode name alone is stored: an entry that has just 4, 6 or 8 character
        // forms is logged and leaves the stored name as it was.
        if (messageId == TM2MC_MATRIX_NAMES_4_CHARACTER_MESSAGE)
            name = Text16Of(entry.name4.data(), 4) + u"    ";
        else if (entry.has8U)
            name = entry.name8U;
        else
            continue;
        MatrixAlphaRecord& record = table.Write(index);
        // Clearing first removes the tail of a longer old name, as a shorter new one overwrites
        // just its own length.
        std::memset(record.name, 0, sizeof record.name);
        std::copy_n(name.begin(), std::min<size_t>(name.size(), 8), record.name);
        table.namesChanged = true;
        table.remoteDataChanged = true;
    }
}

void ProcessDeleteRemoteAlphas(CKelvoConnectionHandler& link, const uint8_t* payload, size_t size)
{
    const auto message = ParseDeleteRemoteAlphas(payload, size);
    if (!message) {
        PeerError(link, "[Link #%u]: ***ERROR*** TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE too short (Size: %d)", link.GetLinkNumber(), int(size));
        return;
    }
    Detail(0, "[Link #%u]: Processing TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE (Size: %d) ... # of Alphas: %d, Matrix Index: %d, Function Type: %d, Clear Flag: %d",
           link.GetLinkNumber(), int(size), int(message->functionIndexes.size()), message->matrixNumber - 1,
           message->functionType, message->flag);
    // Matrix number 0 would be this server itself, whose alphas come from its own labels, and
    // would also give record index -1 below. Function types from kAlphaFunctionTypes on would
    // index past the record's arrays.
    if (message->matrixNumber == 0 || message->functionType >= kAlphaFunctionTypes || message->partialEntry) {
        PeerError(link, "[Link #%u]: ***ERROR*** TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE out of range dropped", link.GetLinkNumber());
        return;
    }
    // Any other flag value leaves the table untouched, without an error line.
    if (message->flag != 2)
        return;
    MatrixAlphaTable& table = GetMatrixAlphaTable();
    MatrixAlphaRecord& record = table.Write(message->matrixNumber - 1);
    for (uint16_t index : message->functionIndexes) {
        if (index >= kAlphaFunctionIndexes) {
            PeerError(link, "[Link #%u]: ***ERROR*** Function Index %d out of range dropped", link.GetLinkNumber(), index);
            continue;
        }
        Detail(0, "Deleting Function Index: %d", index);
        // A zero in the first character is the mark of a deleted function. UpdateRemoteLabel
        // removes the label when it finds that mark on a function that had arrived; the other
        // alpha forms may keep their old text.
        record.alpha8U[message->functionType][index][0] = 0;
        RaiseRemoteChange(table, record, message->functionType);
    }
}

void ProcessRemoteAlphasCrc(CKelvoConnectionHandler& link, const uint8_t* payload, size_t size)
{
    const auto crc = ParseRemoteAlphasCrc(payload, size);
    // This message carries the matrix as a 0-based index, unlike the names, alphas and delete
    // messages with their 1-based number, so there is no subtraction of 1 here.
    if (!crc || crc->matrixIndex > 254 || crc->functionType >= kAlphaFunctionTypes || crc->start >= kAlphaFunctionIndexes) {
        PeerError(link, "[Link #%u]: ***ERROR*** TM2MC_REMOTE_ALPHAS_CRC_MESSAGE short or out of range dropped (Size: %d)",
                       link.GetLinkNumber(), int(size));
        return;
    }
    MatrixAlphaTable& table = GetMatrixAlphaTable();
    // The total comes from the peer and is cut to the table's size, so the counts stored from here
    // never reach beyond the arrays.
    const uint16_t total = std::min<uint16_t>(crc->total, kAlphaFunctionIndexes);
    const int block = crc->start / kAlphaCrcBlock;
    const MatrixAlphaRecord& stored = table.Read(crc->matrixIndex);
    // The count is compared before it is written, so a repeated announcement of the same total
    // raises no change and does not hold up the settle timer. countAnnounced is tested as well
    // because a first total of 0 could equal the stored count and would otherwise go unnoticed;
    // UpdateRemoteLabel needs that flag to remove labels beyond the count.
    if (stored.functionCounts[crc->functionType] != total || !stored.countAnnounced[crc->functionType]) {
        MatrixAlphaRecord& record = table.Write(crc->matrixIndex);
        record.functionCounts[crc->functionType] = total;
        record.countAnnounced[crc->functionType] = true;
        RaiseRemoteChange(table, record, crc->functionType);
    }
    // An equal CRC means the block held here is current, so nothing is requested. A different one
    // is stored by the same call, and the code below deals with the block.
    if (table.CompareAndStoreRemoteCrc(crc->matrixIndex, crc->functionType, block, crc->crc)) {
        if (total != 0)
            Detail(12, "[Link #%u]: Processing TM2MC_REMOTE_ALPHAS_CRC_MESSAGE ... Matrix Index: %d, Function Type: %d, Total # of Function Type: %d, Starting Function Index: %d, # of Function Type in CRC: %d, CRC: 0x%04x",
                   link.GetLinkNumber(), crc->matrixIndex, crc->functionType, total, crc->start, crc->count, crc->crc);
        return;
    }
    Detail(12, "[Link #%u]: Processing TM2MC_REMOTE_ALPHAS_CRC_MESSAGE ... Matrix Index: %d, Function Type: %d, Total # of Function Type: %d, Starting Function Index: %d, # of Function Type in CRC: %d, CRC: 0x%04x, ",
           link.GetLinkNumber(), crc->matrixIndex, crc->functionType, total, crc->start, crc->count, crc->crc);
    // With no functions of this type there is nothing to request. The labels go through the count
    // of 0 stored above, since each index is then beyond it.
    if (total == 0) {
        Detail(12, "[Link #%u]: Removing Alphas for Matrix %d for Function Type %d", link.GetLinkNumber(), crc->matrixIndex,
               crc->functionType);
        table.MarkBlockArrived(crc->matrixIndex, crc->functionType, block);
        return;
    }
    // A block that begins at or beyond the total holds no functions either. This test also keeps
    // the subtraction below from going negative.
    if (crc->start >= total) {
        table.MarkBlockArrived(crc->matrixIndex, crc->functionType, block);
        return;
    }
    // The last block may be short: were the block size 32, a total of 40 with start 32 would ask
    // for 8 functions. The count is worked out from the total, not taken from the message.
    const uint16_t count = std::min<uint16_t>(total - crc->start, kAlphaCrcBlock);
    // The range is registered before the request goes out, so it is already awaited when replies
    // reach ProcessRemoteAlphas, which reports each function through MarkFunctionArrived.
    table.AwaitFunctions(crc->matrixIndex, crc->functionType, block, crc->start, count);
    link.Send(MC2TM_RESEND_REMOTE_ALPHAS_MESSAGE, BuildResendRemoteAlphas(crc->matrixIndex, crc->functionType, crc->start, count));
    Detail(12, "[Link #%u]: Sending MC2TM_RESEND_REMOTE_ALPHAS_MESSAGE ... Matrix Index: %d, Function Type: %d, # of Function Type: %d, Starting Function Index: %d,  ",
           link.GetLinkNumber(), crc->matrixIndex, crc->functionType, count, crc->start);
}

void ProcessRemoteAlphas(CKelvoConnectionHandler& link, const uint8_t* payload, size_t size)
{
    const auto message = ParseRemoteAlphas(payload, size);
    if (!message) {
        PeerError(link, "[Link #%u]: ***ERROR*** TM2MC_REMOTE_ALPHAS_MESSAGE too short (Size: %d)", link.GetLinkNumber(), int(size));
        return;
    }
    Detail(19, "[Link #%u]: Processing TM2MC_REMOTE_ALPHAS_MESSAGE (Size: %d) ... # of Alphas: %d, Matrix Index: %d, Function Type: %d, Clear Flag: %d",
           link.GetLinkNumber(), int(size), int(message->entries.size()), message->matrixNumber - 1, message->functionType,
           message->clearFlag);
    if (message->matrixNumber == 0 || message->functionType >= kAlphaFunctionTypes) {
        PeerError(link, "[Link #%u]: ***ERROR*** TM2MC_REMOTE_ALPHAS_MESSAGE out of range dropped", link.GetLinkNumber());
        return;
    }
    if (message->partialEntry)
        PeerError(link, "[Link #%u]: ***ERROR*** Partial alpha entry dropped (Size: %d)", link.GetLinkNumber(), int(size));
    MatrixAlphaTable& table = GetMatrixAlphaTable();
    const int matrix = message->matrixNumber - 1;
    const int type = message->functionType;
    // Flag 0 clears the whole function type and the entries of the same message are not read; flag
    // 1 stores entries over what is there, leaving functions not named in the message alone.
    if (message->clearFlag == 0) {
        table.Write(matrix).ClearAlphas(type);
        return;
    }
    if (message->clearFlag != 1) {
        PeerError(link, "***ERROR***: Unknown Clear Flag");
        return;
    }
    MatrixAlphaRecord& record = table.Write(matrix);
    for (const RemoteAlphaEntry& entry : message->entries) {
        const uint16_t index = entry.functionIndex.Get();
        if (index >= kAlphaFunctionIndexes) {
            PeerError(link, "[Link #%u]: ***ERROR*** Function Index %d out of range dropped", link.GetLinkNumber(), index);
            continue;
        }
        std::memcpy(record.alpha4[type][index], entry.alpha4, 4);
        std::memcpy(record.alpha6[type][index], entry.alpha6, 6);
        std::memcpy(record.alpha8[type][index], entry.alpha8, 8);
        for (int i = 0; i < 8; ++i)
            record.alpha8U[type][index][i] = char16_t(entry.alpha8U[i].Get());
        // Bits 1 and 2 of the wire value move down to bits 0 and 1, and the others are dropped:
        // 0x02 gives 1, 0x04 gives 2 and 0x06 gives 3. UpdateRemoteLabel reads the bits in this
        // stored position.
        record.restrictions[type][index] = uint8_t(((entry.restrictions >> 1) & 1) | (((entry.restrictions >> 2) & 1) << 1));
        // Without this bit UpdateRemoteLabel takes the function as not yet received and makes no
        // label for it, even when its index lies below the count.
        record.arrived[type].set(index);
        RaiseRemoteChange(table, record, type);
        table.MarkFunctionArrived(matrix, type, index);
        LogAlpha(19, index, GetAlpha(record, type, index));
    }
}

void ProcessResendLocalAlphas(CKelvoConnectionHandler& link, const uint8_t* payload, size_t size)
{
    const auto request = ParseResendLocalAlphas(payload, size);
    if (!request || request->functionType >= kAlphaFunctionTypes) {
        PeerError(link, "[Link #%u]: ***ERROR*** TM2MC_RESEND_LOCAL_ALPHAS_MESSAGE short or out of range dropped (Size: %d)",
                       link.GetLinkNumber(), int(size));
        return;
    }
    Detail(13, "[Link #%u]: Processing TM2MC_RESEND_LOCAL_ALPHAS_MESSAGE (Size: %d) ... Function Type: 0x%0x, Starting Function Index: %d, # of Function Type: %d",
           link.GetLinkNumber(), int(size), request->functionType, request->start, request->count);
    // The sum is formed in 32 bits, because start and count near the top of the 16-bit range would
    // wrap to a small end. A start at or beyond the end sends nothing.
    const uint32_t end = std::min<uint32_t>(uint32_t(request->start) + request->count, kAlphaFunctionIndexes);
    // Splits the request into messages of at most 16 alphas: start 10 with count 40 gives 10 to
    // 25, 26 to 41 and 42 to 49.
    for (uint32_t first = request->start; first < end; first += kLocalAlphasPerMessage)
        SendLocalAlphasMessage(link, request->functionType, uint16_t(first),
                               uint16_t(std::min<uint32_t>(end - first, kLocalAlphasPerMessage)));
}

void SendLocalAlphasCrcMessage(CKelvoConnectionHandler& link, uint8_t functionType)
{
    // The end marker is passed in place of a function type and produces a message without counts
    // or a CRC.
    if (functionType == kEndOfFunctionTypes) {
        link.Send(MC2TM_LOCAL_ALPHAS_CRC_MESSAGE, BuildLocalAlphasCrcEnd());
        Detail(40, "[Link #%u]: Sending MC2TM_LOCAL_ALPHAS_CRC_MESSAGE ... Function Type: End of Types", link.GetLinkNumber());
        return;
    }
    const uint16_t count = GetMatrixAlphaTable().LocalCount(functionType);
    // One message goes out per block, and a type without functions sends none. The CRC starts
    // afresh for each block, so the receiver can compare and request blocks independently; within
    // a block it runs on from alpha to alpha, which makes the order of the indexes part of the
    // result.
    for (uint16_t start = 0; start < count; start += kAlphaCrcBlock) {
        const uint16_t n = std::min<uint16_t>(count - start, kAlphaCrcBlock);
        uint16_t crc = kAlphaCrcInitial;
        for (uint16_t i = start; i < start + n; ++i)
            crc = CalculateAlphasCrc(crc, GetLocalAlpha(functionType, i));
        link.Send(MC2TM_LOCAL_ALPHAS_CRC_MESSAGE, BuildLocalAlphasCrc(functionType, count, start, n, crc));
        Detail(40, "[Link #%u]: Sending MC2TM_LOCAL_ALPHAS_CRC_MESSAGE ... Function Type: 0x%02x, Total # of Function Type: %d, Starting Function Index: %d, # of Function Type in CRC: %d, CRC: 0x%04x",
               link.GetLinkNumber(), functionType, count, start, n, crc);
    }
}

void SendLocalAlphasMessage(CKelvoConnectionHandler& link, uint8_t functionType, uint16_t first, uint16_t count)
{
    std::vector<std::pair<uint16_t, AlphaEntryRecord>> entries;
    // The range is cut at the end of the table. If nothing remains, a message with an empty list
    // is still sent.
    for (uint16_t i = first; i < first + count && i < kAlphaFunctionIndexes; ++i) {
        entries.emplace_back(i, GetLocalAlpha(functionType, i));
        LogAlpha(13, i, entries.back().second);
    }
    const TrunkMasterPayload payload = BuildLocalAlphas(functionType, entries);
    link.Send(MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE, payload);
    Detail(13, "[Link #%u]: Sending MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE ... (Size: %d)", link.GetLinkNumber(), int(payload.size()));
}

void SetLocalAlpha(int labelId)
{
    // Copies one local label into the local record in the fixed-width forms that the messages use.
    // An unknown label, an unmapped category or an index outside the table is left out silently.
    CConfigurationData* configuration = GetConfigurationData();
    LabelAddress address{};
    if (configuration == nullptr || !configuration->GetLabelAddress(labelId, address))
        return;
    const uint8_t type = LocalFunctionType(address.category);
    if (type == kEndOfFunctionTypes || address.objectIndex < 0 || address.objectIndex >= kAlphaFunctionIndexes)
        return;
    const int index = address.objectIndex;
    const std::u16string longName = Fitted(configuration->LabelLongName(labelId, true), 8);
    const std::u16string shortName = configuration->LabelShortName(labelId, true);
    // Both short forms are cut from the same name: "Studio 1" gives "STUD" and "STUDIO".
    const std::u16string short4 = Fitted(shortName, 4);
    const std::u16string short6 = Fitted(shortName, 6);

    MatrixAlphaTable& table = GetMatrixAlphaTable();
    MatrixAlphaRecord& record = table.Write(kLocalMatrixIndex);
    // The 8-bit forms can hold characters up to 0xFF; anything above becomes '?', while alpha8U
    // keeps the original character.
    const auto narrow = [](char16_t c) { return c < 0x100 ? char(c) : '?'; };
    for (int i = 0; i < 8; ++i) {
        record.alpha8U[type][index][i] = longName[i];
        record.alpha8[type][index][i] = narrow(longName[i]);
    }
    for (int i = 0; i < 4; ++i)
        record.alpha4[type][index][i] = narrow(short4[i]);
    for (int i = 0; i < 6; ++i)
        record.alpha6[type][index][i] = narrow(short6[i]);
    // Restriction 3 goes to bit 0 and restriction 2 to bit 1, so a label with both stores 3.
    record.restrictions[type][index] = uint8_t((configuration->IsLabelAssignmentRestricted(labelId, 3) ? 1 : 0) |
                                               (configuration->IsLabelAssignmentRestricted(labelId, 2) ? 2 : 0));
    record.changed = true;
    record.typeChanged[type] = true;
    table.alphasChanged = true;
    table.remoteDataChanged = true;
}

void InitialiseLocalAlphas()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (configuration == nullptr)
        return;
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    // Caps just category 0, the ports; party lines and fixed groups are held to the table's size
    // by SetLocalAlpha.
    const uint16_t intercomSize = GetMatrixAlphaTable().intercomSize;
    for (int category = 0; category <= 2; ++category) {
        int labelId = -1;
        // NextLabelId moves labelId on itself, which is why the continue below cannot repeat a
        // label. Each category has to start again from -1.
        while (configuration->NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, category, false) != -1) {
            LabelAddress address{};
            if (category == 0 && configuration->GetLabelAddress(labelId, address) && address.objectIndex >= intercomSize)
                continue;
            SetLocalAlpha(labelId);
        }
    }
}

void SendChangedLocalAlphas()
{
    CConfigurationData* configuration = GetConfigurationData();
    // The summary flag spares the walk over all labels when none changed. It is cleared before the
    // walk, so a change made afterwards sets it again and is found by the next call.
    if (configuration == nullptr || !configuration->TestAndClearChange(CHANGE_SLOT_TRUNKING, CHANGE_ANY_LABEL, 0))
        return;
    CKelvoConnectionHandler* link = GetActiveTrunkMasterLink();
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    const uint16_t intercomSize = GetMatrixAlphaTable().intercomSize;
    int labelId = -1;
    while (configuration->NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, 0, true) != -1) {
        // Change flags of labels count from 0, hence the subtraction. The flag is consumed even if
        // the label turns out to be unsuitable below, so such a label is not looked at again until
        // its next change.
        if (!configuration->TestAndClearChange(CHANGE_SLOT_TRUNKING, CHANGE_LABEL, labelId - kFirstLabelId))
            continue;
        LabelAddress address{};
        if (!configuration->IsLocalLabel(labelId) || !configuration->GetLabelAddress(labelId, address))
            continue;
        const uint8_t type = LocalFunctionType(address.category);
        if (type == kEndOfFunctionTypes || address.objectIndex < 0 ||
            address.objectIndex >= (type == ALPHA_PORT ? intercomSize : kAlphaFunctionIndexes))
            continue;
        // The table is brought up to date before the message is built from it. With no active link
        // this still happens, but nothing is sent for the change from here.
        SetLocalAlpha(labelId);
        if (link != nullptr)
            SendLocalAlphasMessage(*link, type, uint16_t(address.objectIndex), 1);
    }
}

namespace {

void UpdateSystemNames(CConfigurationData& configuration, MatrixAlphaTable& table)
{
    for (int index = 0; index < MatrixAlphaTable::kRecords; ++index) {
        const std::u16string name = table.Read(index).TrimmedName();
        // An empty name removes the system only for a remote record that is allocated. Systems in
        // the configuration for which no record exists stay, and this server's own system is never
        // removed here.
        if (!name.empty()) {
            ThreadLog::Detail("[Kelvo Trunking]: Updating Remote System Name in Configuration... Matrix Index %d, Matrix Name: '%s',",
                              index, Utf16ToUtf8(name));
            if (index == kLocalMatrixIndex)
                configuration.SetSystemName(SYSTEM_TYPE_TOLVANIC, 0, name);
            else
                configuration.SetSystemName(SYSTEM_TYPE_KELVO, index, name);
        } else if (index != kLocalMatrixIndex && table.IsAllocated(index)) {
            configuration.RemoveSystem(SYSTEM_TYPE_KELVO, index);
        }
    }
}

/** Labels of remote matrices in the directory. */
int CountRemoteLabels(const CConfigurationData& configuration)
{
    int count = 0;
    for (int labelId = kFirstLabelId; labelId <= kLastLabelId; ++labelId) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        count += label != nullptr && label->systemType == SYSTEM_TYPE_KELVO;
    }
    return count;
}

/** Steps of the label sync's budget per turn: a function without label work, and with it. */
constexpr int kSyncStepsPerTurn = 4096;
// With 4096 steps per turn, these weights allow about 256 functions with label work or 64
// removals, while functions that need nothing cost 1 each. They bound how long one turn holds the
// exchange lock.
constexpr int kLabelWorkSteps = 16;
constexpr int kLabelRemovalSteps = 64;

/** A new label for a function, unless the share or the directory refuses; false when refused. */
int AddRemoteLabel(CConfigurationData& configuration, RemoteLabelSync& sync, int matrix, int type, int index)
{
    // Returns the new label or -1. The first refusal sets sync.refused, which lasts until
    // BeginSyncPass clears it, so the later functions of the pass neither ask the directory again
    // nor log another line. Labels that already exist are still updated and removed meanwhile.
    int labelId = -1;
    if (!sync.refused && sync.remoteLabels < kRemoteLabelShare)
        labelId = configuration.AllocateLabelId(SYSTEM_TYPE_KELVO, matrix, type, index);
    if (labelId < 0) {
        uint32_t heldBack = 0;
        if (!sync.refused && sync.refusedLogRate.Allow(heldBack))
            ThreadLog::Error("[Kelvo Trunking]: ***ERROR*** Label directory refuses further remote labels (%d held, at most %d): "
                             "remote functions from Matrix Index %d, Function Type %d, Label Index %d on are left without labels",
                             sync.remoteLabels, kRemoteLabelShare, matrix, type, index);
        sync.refused = true;
        return -1;
    }
    ++sync.remoteLabels;
    return labelId;
}

/** One function of a remote matrix into the directory; returns the steps it took. */
int UpdateRemoteLabel(CConfigurationData& configuration, RemoteLabelSync& sync, const MatrixAlphaRecord& record, int matrix,
                      int type, int index)
{
    int labelId = configuration.LabelIdFromAddress(SYSTEM_TYPE_KELVO, matrix, type, index);
    const bool arrived = record.arrived[type].test(size_t(index));
    // The count decides only once it was announced; until then a label is not removed merely for
    // lying at or above functionCounts.
    const bool beyondCount = record.countAnnounced[type] && uint32_t(index) >= record.functionCounts[type];
    if (beyondCount || (arrived && record.alpha8U[type][index][0] == 0)) {
        if (labelId < 0)
            return 1;
        ThreadLog::Detail("[Kelvo Trunking]: Delete Label ID %d ... Matrix Index %d, Function Type: %d, Label Index %d:",
                          labelId, matrix, type, index);
        configuration.RemoveLabel(labelId);
        // Keeps the running total right within the turn, so that a removal makes room in the share
        // for later additions.
        --sync.remoteLabels;
        return kLabelRemovalSteps;
    }
    // A function the count announces but whose alphas never came is no function yet.
    if (!arrived || uint32_t(index) >= record.functionCounts[type])
        return 1;
    std::u16string longName;
    if (!sync.ignoreUnicode)
        longName = TrimTrailingSpaces(std::u16string(record.alpha8U[type][index], 8).c_str());
    const std::u16string shortName = TrimTrailingSpaces(Text16Of(record.alpha4[type][index], 4));
    if (labelId < 0) {
        labelId = AddRemoteLabel(configuration, sync, matrix, type, index);
        if (labelId < 0)
            return kLabelWorkSteps;
        configuration.SetLabelExternalNameLong(labelId, longName);
        configuration.SetLabelExternalNameShort(labelId, shortName);
        configuration.MarkLabelChanged(labelId);
        ThreadLog::Detail("[Kelvo Trunking]: Adding Label ID %d Kelvo Alpha ... Label Category: %d, System Index: %d, Label Index: %d, Ext Name Long: %s, Ext Name Short: %s",
                          labelId, type, matrix, index, Utf16ToUtf8(longName), Utf16ToUtf8(shortName));
    } else {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        const std::u16string oldLong = label ? label->externalNameLong.Get() : std::u16string();
        const std::u16string oldShort = label ? label->externalNameShort.Get() : std::u16string();
        // Names are written and the label marked changed only when they differ, so a pass over
        // unchanged alphas causes no needless label changes. Long and short names are judged
        // separately.
        if (oldLong != longName) {
            ThreadLog::Detail("[Kelvo Trunking]: Changing Label ID %d External Name (Long) from '%s' to '%s'", labelId,
                              Utf16ToUtf8(oldLong), Utf16ToUtf8(longName));
            configuration.SetLabelExternalNameLong(labelId, longName);
            configuration.MarkLabelChanged(labelId);
        }
        if (oldShort != shortName) {
            ThreadLog::Detail("[Kelvo Trunking]: Changing Label ID %d External Name (Short) from '%s' to '%s'", labelId,
                              Utf16ToUtf8(oldShort), Utf16ToUtf8(shortName));
            configuration.SetLabelExternalNameShort(labelId, shortName);
            configuration.MarkLabelChanged(labelId);
        }
    }
    const uint8_t restrictions = record.restrictions[type][index];
    // The stored bits cross over here: bit 1 becomes restriction 0 and bit 0 becomes restriction
    // 1. A stored value of 2 therefore sets restriction 0 and clears restriction 1.
    configuration.SetLabelAssignmentRestriction(labelId, 0, restrictions & 2);
    configuration.SetLabelAssignmentRestriction(labelId, 1, restrictions & 1);
    return kLabelWorkSteps;
}

/** Starts a pass once the remote data settled: names at once, alphas from the first matrix on. */
bool BeginSyncPass(CConfigurationData& configuration, MatrixAlphaTable& table, RemoteLabelSync& sync)
{
    if (table.namesChanged) {
        table.namesChanged = false;
        UpdateSystemNames(configuration, table);
    }
    // If just names changed, the work is already done and no pass over the alphas is needed.
    if (!table.alphasChanged)
        return false;
    // Cleared at the start, not the end: alphas that arrive while the pass is spread over several
    // turns raise it again and get a pass of their own.
    table.alphasChanged = false;
    sync.inPass = true;
    sync.refused = false;
    // Read once, so that one pass treats all labels alike even if the option changes between its
    // turns.
    sync.ignoreUnicode = configuration.GetSystemOptions().systemFlags & SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS;
    sync.matrix = 0;
    sync.type = 0;
    sync.index = 0;
    sync.matrixOpen = false;
    sync.typeOpen = false;
    return true;
}

/** Goes on with the pass until the budget is spent; false once it is complete. */
bool ContinueSyncPass(CConfigurationData& configuration, MatrixAlphaTable& table, RemoteLabelSync& sync)
{
    // Counted anew at each turn, since the exchange lock is released between turns and labels may
    // have been added or removed elsewhere.
    sync.remoteLabels = CountRemoteLabels(configuration);
    int budget = kSyncStepsPerTurn;
    // The position in matrix, type and index lives in sync, so the next turn resumes where this
    // one stopped. The local record lies at the upper bound and is not visited, which keeps this
    // server's own alphas from becoming remote labels.
    while (budget > 0 && sync.matrix < kLocalMatrixIndex) {
        if (!sync.matrixOpen) {
            if (!table.IsAllocated(sync.matrix) || !table.Read(sync.matrix).changed) {
                ++sync.matrix;
                --budget;
                continue;
            }
            // The change mark is taken down before the work, here as for the type below. A message
            // that comes in between turns sets it again, so a function already passed is picked up
            // by the next pass.
            table.Write(sync.matrix).changed = false;
            sync.matrixOpen = true;
            sync.type = 0;
            sync.typeOpen = false;
        }
        MatrixAlphaRecord& record = table.Write(sync.matrix);
        if (sync.type >= kAlphaFunctionTypes) {
            sync.matrixOpen = false;
            ++sync.matrix;
            continue;
        }
        if (!sync.typeOpen) {
            if (!record.typeChanged[sync.type]) {
                ++sync.type;
                --budget;
                continue;
            }
            record.typeChanged[sync.type] = false;
            sync.typeOpen = true;
            sync.index = 0;
            ThreadLog::Detail("[Kelvo Trunking]: Updating Alphas in Configuration ... Matrix: %d, Function Type: %d, # of Function Type: %d",
                              sync.matrix, sync.type, int(std::min<uint32_t>(record.functionCounts[sync.type], kAlphaFunctionIndexes)));
        }
        // Every index: labels at or above a lowered count go too.
        while (budget > 0 && sync.index < kAlphaFunctionIndexes)
            budget -= UpdateRemoteLabel(configuration, sync, record, sync.matrix, sync.type, sync.index++);
        // When the budget runs out in the middle of a type, typeOpen stays set, and the next turn
        // goes on at the same index instead of testing the cleared typeChanged.
        if (sync.index >= kAlphaFunctionIndexes) {
            sync.typeOpen = false;
            ++sync.type;
        }
    }
    if (sync.matrix < kLocalMatrixIndex)
        return true;
    sync.inPass = false;
    return false;
}

} // namespace

// Returns true while a pass has work left and should be continued by another call; false means
// that the pass is complete or that there is none to run at present.
bool UpdateRemoteLabels(RemoteLabelSync& sync)
{
    MatrixAlphaTable& table = GetMatrixAlphaTable();
    // New data starts the delay afresh, so a burst is handled together: changes seen at 0 and 600
    // ms let a pass begin after about 1600 ms. This is checked during a pass too, so that data
    // arriving then is timed for the following one.
    if (table.remoteDataChanged) {
        table.remoteDataChanged = false;
        sync.settleTimer.Start(kSettleDelayMs);
    }
    CConfigurationData* configuration = GetConfigurationData();
    if (configuration == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    // A pass under way goes on without looking at the timer; a timer that expires meanwhile is
    // noticed by the first call after the pass is complete.
    if (!sync.inPass) {
        if (!sync.settleTimer.IsActive() || !sync.settleTimer.IsExpired())
            return false;
        sync.settleTimer.Stop();
        if (!BeginSyncPass(*configuration, table, sync))
            return false;
    }
    return ContinueSyncPass(*configuration, table, sync);
}
