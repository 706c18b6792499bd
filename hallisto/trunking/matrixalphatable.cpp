/*
 * Holds the alphas of all matrices and tracks which blocks are out of step with the trunk master.
 * A CRC mismatch marks a whole block awaited, AwaitFunctions narrows that to the functions asked
 * for, and the Mark methods clear bits as alphas come in. GetAlpha turns stored data into the
 * packed record that CalculateAlphasCrc runs over.
 */
#include "hallisto/trunking/matrixalphatable.h"

#include <algorithm>
#include <cstring>

void MatrixAlphaRecord::Initialise()
{
    std::memset(name, 0, sizeof name);
    std::memset(functionCounts, 0, sizeof functionCounts);
    std::fill(std::begin(countAnnounced), std::end(countAnnounced), false);
    std::memset(restrictions, 3, sizeof restrictions);
    std::memset(alpha4, ' ', sizeof alpha4);
    std::memset(alpha6, ' ', sizeof alpha6);
    std::memset(alpha8, ' ', sizeof alpha8);
    // Filled by unit because memset would write 0x2020 into each 16-bit unit instead of a space.
    std::fill(&alpha8U[0][0][0], &alpha8U[0][0][0] + sizeof alpha8U / sizeof(char16_t), u' ');
    for (auto& functions : arrived)
        functions.reset();
    changed = false;
    std::fill(std::begin(typeChanged), std::end(typeChanged), false);
}

// The type is a plain array index and must be 0 to 7; the wire value 130 has to be mapped first.
// The arrived bits and changed flags are left alone too.
void MatrixAlphaRecord::ClearAlphas(int functionType)
{
    std::memset(alpha4[functionType], ' ', sizeof alpha4[functionType]);
    std::memset(alpha6[functionType], ' ', sizeof alpha6[functionType]);
    std::memset(alpha8[functionType], ' ', sizeof alpha8[functionType]);
    std::fill(&alpha8U[functionType][0][0], &alpha8U[functionType][0][0] + kAlphaFunctionIndexes * 8, u' ');
}

std::u16string MatrixAlphaRecord::TrimmedName() const
{
    std::u16string text;
    for (int i = 0; i < 8 && name[i] != 0; ++i)
        text.push_back(name[i]);
    while (!text.empty() && text.back() == u' ')
        text.pop_back();
    return text;
}

MatrixAlphaTable::MatrixAlphaTable() : m_initial(std::make_unique<MatrixAlphaRecord>())
{
    m_initial->Initialise();
    // This is also the CRC over no records, so an announcement of that value matches an untouched
    // block at once.
    std::fill(&m_remoteCrc[0][0][0], &m_remoteCrc[0][0][0] + sizeof m_remoteCrc / sizeof(uint16_t), kAlphaCrcInitial);
    std::memset(m_blockAwaited, 0, sizeof m_blockAwaited);
}

const MatrixAlphaRecord& MatrixAlphaTable::Read(int matrixIndex) const
{
    // A reference to the initial record does not follow a later first Write, so read again after
    // writing.
    const auto& record = m_records[matrixIndex];
    return record ? *record : *m_initial;
}

MatrixAlphaRecord& MatrixAlphaTable::Write(int matrixIndex)
{
    auto& record = m_records[matrixIndex];
    if (!record) {
        record = std::make_unique<MatrixAlphaRecord>();
        record->Initialise();
    }
    return *record;
}

size_t MatrixAlphaTable::MemoryBytes() const
{
    size_t bytes = sizeof *this + sizeof(MatrixAlphaRecord);
    for (const auto& record : m_records)
        if (record)
            bytes += sizeof(MatrixAlphaRecord);
    return bytes;
}

bool MatrixAlphaTable::CompareAndStoreRemoteCrc(int matrixIndex, int functionType, int block, uint16_t crc)
{
    uint16_t& stored = m_remoteCrc[matrixIndex][functionType][block];
    uint64_t& awaited = m_blockAwaited[matrixIndex][functionType][block];
    // An equal CRC alone is not enough: if the alphas asked for never came, the repeated
    // announcement must still report a difference.
    if (stored == crc && awaited == 0)
        return true;
    stored = crc;
    // Sets all 64 bits, including those past the last function of a short block, so the block
    // stays out of step until it is narrowed or marked arrived.
    awaited = ~uint64_t(0);
    return false;
}

void MatrixAlphaTable::AwaitFunctions(int matrixIndex, int functionType, int block, int first, int count)
{
    uint64_t awaited = 0;
    // A range may span blocks: first 60 and count 10 set bits 60-63 for block 0 and bits 0-5 for
    // block 1. The mask is replaced, not added to, and a count of 0 leaves nothing awaited.
    for (int index = first; index < first + count; ++index)
        if (index / kAlphaCrcBlock == block)
            awaited |= uint64_t(1) << (index % kAlphaCrcBlock);
    m_blockAwaited[matrixIndex][functionType][block] = awaited;
}

void MatrixAlphaTable::MarkFunctionArrived(int matrixIndex, int functionType, int functionIndex)
{
    // Function 130 clears bit 2 of block 2; clearing it twice does no harm.
    m_blockAwaited[matrixIndex][functionType][functionIndex / kAlphaCrcBlock] &= ~(uint64_t(1) << (functionIndex % kAlphaCrcBlock));
}

void MatrixAlphaTable::MarkBlockArrived(int matrixIndex, int functionType, int block)
{
    m_blockAwaited[matrixIndex][functionType][block] = 0;
}

void MatrixAlphaTable::SetLocalCounts(uint16_t ports, uint16_t partyLines, uint16_t specialLists)
{
    // Types without a parameter here keep a count of 0.
    std::fill(std::begin(m_localCounts), std::end(m_localCounts), 0);
    const auto cap = [](uint16_t n) { return std::min<uint16_t>(n, kAlphaFunctionIndexes); };
    m_localCounts[ALPHA_PORT] = cap(ports);
    m_localCounts[ALPHA_PARTY_LINE] = cap(partyLines);
    m_localCounts[ALPHA_SPECIAL_LIST] = cap(specialLists);
}

MatrixAlphaTable& GetMatrixAlphaTable()
{
    static MatrixAlphaTable table;
    return table;
}

uint16_t CalculateAlphasCrc(uint16_t crc, const AlphaEntryRecord& record)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof record; ++i) {
        uint8_t byte = bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Takes the lowest bit first. To cover several records, pass each result in as the
            // next crc, starting from kAlphaCrcInitial.
            crc = ((crc ^ byte) & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
            byte >>= 1;
        }
    }
    return crc;
}

AlphaEntryRecord GetAlpha(const MatrixAlphaRecord& record, int functionType, int functionIndex)
{
    // Zeroing matters because the CRC also covers the zero byte and the unused 8U units.
    AlphaEntryRecord alpha{};
    std::memcpy(alpha.alpha4, record.alpha4[functionType][functionIndex], 4);
    const uint8_t restrictions = record.restrictions[functionType][functionIndex];
    // Stored 1 becomes 2, 2 becomes 4 and 3 becomes 6.
    alpha.restrictions = uint8_t(((restrictions & 1) << 1) | ((restrictions & 2) << 1));
    std::memcpy(alpha.alpha6, record.alpha6[functionType][functionIndex], 6);
    std::memcpy(alpha.alpha8, record.alpha8[functionType][functionIndex], 8);
    // Units after the first 0 stay 0, so leftovers behind it never reach the CRC.
    for (int i = 0; i < 8 && record.alpha8U[functionType][functionIndex][i] != 0; ++i)
        alpha.alpha8U[i].Set(record.alpha8U[functionType][functionIndex][i]);
    return alpha;
}

AlphaEntryRecord GetLocalAlpha(int functionType, int functionIndex)
{
    // While record 255 is unwritten this gives spaces with restrictions 6.
    return GetAlpha(GetMatrixAlphaTable().Read(kLocalMatrixIndex), functionType, functionIndex);
}
