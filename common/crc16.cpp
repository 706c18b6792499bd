#include "common/crc16.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

static_assert(std::endian::native == std::endian::little, "eight bytes are read as one little-endian word");

// Eight tables, one byte further along each: eight bytes take eight look-ups instead of 64 bit steps.
using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables MakeTables()
{
    Tables tables{};
    for (int byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
        tables[0][size_t(byte)] = crc;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t byte = 0; byte < 256; ++byte) {
            const uint16_t previous = tables[k - 1][byte];
            tables[k][byte] = static_cast<uint16_t>((previous >> 8) ^ tables[0][previous & 0xFF]);
        }
    return tables;
}

constexpr Tables kTables = MakeTables();

#if defined(__x86_64__)

// Carry-less multiply folding: the message is cut into 16-byte blocks and the running remainder is
// moved forward by multiplying with x^D mod P, which keeps it congruent to the message read so far.
// Four lanes fold 64 bytes per step, so the multiplies of one step do not wait for each other. The
// last 16-byte remainder and the bytes after it are finished with the tables.

/** x^n mod P for P = x^16 + x^15 + x^2 + 1, in the polynomial's own bit order. */
constexpr uint64_t PowerModP(int n)
{
    uint32_t r = 1;
    for (int i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x18005;
    }
    return r;
}

constexpr uint64_t Reverse64(uint64_t value)
{
    uint64_t reversed = 0;
    for (int bit = 0; bit < 64; ++bit)
        if (value & (uint64_t(1) << bit))
            reversed |= uint64_t(1) << (63 - bit);
    return reversed;
}

/** Multipliers that move a reflected 128-bit remainder D bits forward: its high half by x^(D+64), its
 *  low half by x^D (each one degree lower, since a reflected product comes out shifted by one). */
struct FoldConstants {
    uint64_t high;
    uint64_t low;
};

constexpr FoldConstants Fold(int distanceBits)
{
    return {Reverse64(PowerModP(distanceBits + 63)), Reverse64(PowerModP(distanceBits - 1))};
}

constexpr FoldConstants kFold128 = Fold(128);
constexpr FoldConstants kFold256 = Fold(256);
constexpr FoldConstants kFold384 = Fold(384);
constexpr FoldConstants kFold512 = Fold(512);

#define CRC_CLMUL __attribute__((target("pclmul,sse4.1")))

CRC_CLMUL inline __m128i Constants(const FoldConstants& fold)
{
    return _mm_set_epi64x(static_cast<long long>(fold.low), static_cast<long long>(fold.high));
}

CRC_CLMUL inline __m128i FoldBy(__m128i remainder, __m128i constants)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(remainder, constants, 0x00), _mm_clmulepi64_si128(remainder, constants, 0x11));
}

CRC_CLMUL inline __m128i Load(const uint8_t* bytes)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

CRC_CLMUL uint16_t Crc16Clmul(uint16_t initial, const uint8_t* bytes, uint32_t length)
{
    __m128i lane0 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(initial));
    __m128i lane1 = Load(bytes + 16);
    __m128i lane2 = Load(bytes + 32);
    __m128i lane3 = Load(bytes + 48);
    bytes += 64;
    length -= 64;
    const __m128i by512 = Constants(kFold512);
    for (; length >= 64; bytes += 64, length -= 64) {
        lane0 = _mm_xor_si128(FoldBy(lane0, by512), Load(bytes));
        lane1 = _mm_xor_si128(FoldBy(lane1, by512), Load(bytes + 16));
        lane2 = _mm_xor_si128(FoldBy(lane2, by512), Load(bytes + 32));
        lane3 = _mm_xor_si128(FoldBy(lane3, by512), Load(bytes + 48));
    }
    const __m128i by128 = Constants(kFold128);
    __m128i remainder = _mm_xor_si128(_mm_xor_si128(FoldBy(lane0, Constants(kFold384)), FoldBy(lane1, Constants(kFold256))),
                                      _mm_xor_si128(FoldBy(lane2, by128), lane3));
    for (; length >= 16; bytes += 16, length -= 16)
        remainder = _mm_xor_si128(FoldBy(remainder, by128), Load(bytes));
    uint8_t folded[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), remainder);
    return Crc16Portable(Crc16Portable(0, folded, sizeof folded), bytes, length);
}

bool HasClmul()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

#endif

} // namespace

uint16_t Crc16Portable(uint16_t initial, const void* data, uint32_t length)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint16_t crc = initial;
    for (; length >= 8; bytes += 8, length -= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        word ^= crc;
        crc = static_cast<uint16_t>(kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
                                    kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^
                                    kTables[2][(word >> 40) & 0xFF] ^ kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56]);
    }
    for (; length > 0; ++bytes, --length)
        crc = static_cast<uint16_t>((crc >> 8) ^ kTables[0][(crc ^ *bytes) & 0xFF]);
    return crc;
}

uint16_t Crc16(uint16_t initial, const void* data, uint32_t length)
{
#if defined(__x86_64__)
    // Below a few blocks the folding's set-up and finish cost more than the tables.
    if (length >= 128 && HasClmul())
        return Crc16Clmul(initial, static_cast<const uint8_t*>(data), length);
#endif
    return Crc16Portable(initial, data, length);
}
