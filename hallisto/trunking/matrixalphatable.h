#pragma once
// The alphas and names of every matrix the trunk master knows (records 0-254) and of this server's
// own matrix (record 255), with the CRCs the trunk master last announced per block of 64
// functions. Guarded by the trunking lock. A whole table is about 72 MB, so a record takes memory
// only on its first write; an unwritten record reads as the initial one.

#include "hallisto/trunking/kelvotrunkmastermessages.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>

struct MatrixAlphaRecord {
    char16_t name[9];
    uint32_t functionCounts[kAlphaFunctionTypes];
    bool countAnnounced[kAlphaFunctionTypes]; // a 20 gave the count: labels at or above it go
    uint8_t restrictions[kAlphaFunctionTypes][kAlphaFunctionIndexes]; // bit 0 users, bit 1 administrators
    char alpha4[kAlphaFunctionTypes][kAlphaFunctionIndexes][4];
    char alpha6[kAlphaFunctionTypes][kAlphaFunctionIndexes][6];
    char alpha8[kAlphaFunctionTypes][kAlphaFunctionIndexes][8];
    char16_t alpha8U[kAlphaFunctionTypes][kAlphaFunctionIndexes][8]; // first unit 0: no such function
    // Functions whose alphas came in a 29: only these become labels, whatever the announced count.
    std::bitset<kAlphaFunctionIndexes> arrived[kAlphaFunctionTypes];
    bool changed;
    bool typeChanged[kAlphaFunctionTypes];

    /** Names empty, counts 0, alphas spaces, both restriction bits set. */
    void Initialise();
    /** Every alpha of a type back to spaces; restrictions and counts stay. */
    void ClearAlphas(int functionType);
    /** The name cut to 8 units and stripped of trailing spaces; empty for a blank name. */
    std::u16string TrimmedName() const;
};

class MatrixAlphaTable {
public:
    static constexpr int kRecords = 256;

    MatrixAlphaTable();

    /** The record for reading; the initial record while it was never written. */
    const MatrixAlphaRecord& Read(int matrixIndex) const;
    /** The record for writing, taken on first use. */
    MatrixAlphaRecord& Write(int matrixIndex);
    bool IsAllocated(int matrixIndex) const { return m_records[matrixIndex] != nullptr; }
    /** Bytes held by the records taken so far and the fixed tables. */
    size_t MemoryBytes() const;

    /**
     * A received remote CRC against the stored one: equal only when the trunk master announced the
     * same value and every function asked for has arrived since. Stores the new value otherwise and
     * marks the whole block awaited.
     */
    bool CompareAndStoreRemoteCrc(int matrixIndex, int functionType, int block, uint16_t crc);
    /** The functions a resend asked for: the block is in step once each of them (of this block) came. */
    void AwaitFunctions(int matrixIndex, int functionType, int block, int first, int count);
    /** A 29 brought the alphas of one function. */
    void MarkFunctionArrived(int matrixIndex, int functionType, int functionIndex);
    /** Nothing more to wait for in the block. */
    void MarkBlockArrived(int matrixIndex, int functionType, int block);

    /** Local function counts per type, fixed when the links start (capped at 1024). */
    void SetLocalCounts(uint16_t ports, uint16_t partyLines, uint16_t specialLists);
    uint16_t LocalCount(int functionType) const { return m_localCounts[functionType]; }

    bool remoteDataChanged = false;
    bool namesChanged = false;
    bool alphasChanged = false;
    /** The intercom size announced in the identification message. */
    uint16_t intercomSize = 0;

private:
    std::array<std::unique_ptr<MatrixAlphaRecord>, kRecords> m_records;
    std::unique_ptr<MatrixAlphaRecord> m_initial;
    uint16_t m_remoteCrc[kRecords][kAlphaFunctionTypes][kAlphaCrcBlocks];
    // Per block, bit i: function block * 64 + i is still awaited.
    uint64_t m_blockAwaited[kRecords][kAlphaFunctionTypes][kAlphaCrcBlocks];
    uint16_t m_localCounts[kAlphaFunctionTypes] = {};
};

/** The process-wide table, kept across trunking restarts and connection losses. */
MatrixAlphaTable& GetMatrixAlphaTable();

/** Continues the alpha CRC (reflected 0xA001, no final xor) over one 36-byte record. */
uint16_t CalculateAlphasCrc(uint16_t crc, const AlphaEntryRecord& record);
/** The wire record of a function of a matrix (restriction bits moved to 1 and 2, 8U big-endian). */
AlphaEntryRecord GetAlpha(const MatrixAlphaRecord& record, int functionType, int functionIndex);
/** The wire record of a local function (record 255). */
AlphaEntryRecord GetLocalAlpha(int functionType, int functionIndex);
