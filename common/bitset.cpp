/*
 * Implements a bit mask on a heap byte array together with a cached answer to whether any bit is
 * set. Operations that change bytes either record the new state, work it out by a scan, or mark it
 * unknown so that IsEmpty or a full NextSet walk settles it later. A set whose storage could not
 * be allocated has counts of 0, and the range checks then keep every bit access away from the null
 * pointer. And and Or leave their operands' bits alone and combine them into a static result set.
 */
#include "common/bitset.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Rounds up to whole bytes: 1000 bits take 125 bytes, 1001 take 126. The largest 16-bit count,
// 65535, gives 8192, so the cast loses nothing.
uint16_t BytesFor(uint32_t bits)
{
    return static_cast<uint16_t>((bits + 7) / 8);
}

/** Zeroed storage; null (a set of no bytes) when the memory cannot be had. */
std::unique_ptr<uint8_t[]> AllocateZeroed(uint16_t bytes)
{
    if (bytes == 0)
        return nullptr;
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]());
}

bool AnyNonZero(const uint8_t* bytes, uint16_t count)
{
    for (uint16_t i = 0; i < count; ++i) {
        if (bytes[i] != 0)
            return true;
    }
    return false;
}

} // namespace

CBitSet::CBitSet(uint16_t bitCount)
    : m_bytes(AllocateZeroed(BytesFor(bitCount)))
{
    // The counts are set only once storage exists; after a failed allocation the set has no bits
    // and stays known empty.
    if (m_bytes) {
        m_bitCount = bitCount;
        m_byteCount = BytesFor(bitCount);
    }
}

// Leaves both counts at 0 although storage is there; CombineInto sets them for each call.
CBitSet::CBitSet(ResultTag)
    : m_bytes(AllocateZeroed(BytesFor(kResultBits)))
{
}

CBitSet::CBitSet(const CBitSet& other)
    : m_bytes(AllocateZeroed(other.m_byteCount))
{
    // If the allocation failed while the other set has bytes, the copy stays an empty set of no
    // bits.
    if (m_bytes || other.m_byteCount == 0) {
        m_bitCount = other.m_bitCount;
        m_byteCount = other.m_byteCount;
        if (m_byteCount != 0)
            std::memcpy(m_bytes.get(), other.m_bytes.get(), m_byteCount);
        m_state.store(other.m_state.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

// Takes over the other set's size too, unlike CopyFrom, which keeps the size of this set.
CBitSet& CBitSet::operator=(const CBitSet& other)
{
    if (this != &other) {
        CBitSet copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CBitSet::CBitSet(CBitSet&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_bitCount(other.m_bitCount), m_byteCount(other.m_byteCount),
      m_state(other.m_state.load(std::memory_order_relaxed))
{
    // The source has lost its storage, so its counts must drop to 0 or its range checks would let
    // a null pointer through.
    other.m_bitCount = 0;
    other.m_byteCount = 0;
    other.m_state.store(STATE_EMPTY, std::memory_order_relaxed);
}

CBitSet& CBitSet::operator=(CBitSet&& other) noexcept
{
    if (this != &other) {
        m_bytes = std::move(other.m_bytes);
        m_bitCount = other.m_bitCount;
        m_byteCount = other.m_byteCount;
        m_state.store(other.m_state.load(std::memory_order_relaxed), std::memory_order_relaxed);
        other.m_bitCount = 0;
        other.m_byteCount = 0;
        other.m_state.store(STATE_EMPTY, std::memory_order_relaxed);
    }
    return *this;
}

// The state is marked unknown at the moment of the call. Writing through a kept pointer after a
// later scan would go unnoticed, so fetch the pointer again before each round of writes. A
// non-const set picks this overload even for reading.
uint8_t* CBitSet::GetBytes()
{
    m_state.store(STATE_UNKNOWN, std::memory_order_relaxed);
    return m_bytes.get();
}

bool CBitSet::Test(uint16_t bit) const
{
    if (IsKnownEmpty() || bit >= m_bitCount)
        return false;
    return (m_bytes[bit / 8] >> (bit % 8)) & 1;
}

void CBitSet::Set(uint16_t bit)
{
    if (bit >= m_bitCount)
        return;
    m_bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    m_state.store(STATE_NOT_EMPTY, std::memory_order_relaxed);
}

void CBitSet::Clear(uint16_t bit)
{
    if (IsKnownEmpty() || bit >= m_bitCount)
        return;
    m_bytes[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
    // It may have been the last set bit.
    m_state.store(STATE_UNKNOWN, std::memory_order_relaxed);
}

void CBitSet::Assign(uint16_t bit, bool value)
{
    if (value)
        Set(bit);
    else
        Clear(bit);
}

void CBitSet::SetAll(bool value)
{
    if (value) {
        if (m_byteCount != 0) {
            std::memset(m_bytes.get(), 0xFF, m_byteCount);
            m_state.store(STATE_NOT_EMPTY, std::memory_order_relaxed);
        }
        return;
    }
    if (IsKnownEmpty())
        return;
    if (m_byteCount != 0)
        std::memset(m_bytes.get(), 0, m_byteCount);
    m_state.store(STATE_EMPTY, std::memory_order_relaxed);
}

bool CBitSet::IsEmpty() const
{
    if (m_state.load(std::memory_order_relaxed) == STATE_UNKNOWN)
        UpdateStateFromBytes();
    return m_state.load(std::memory_order_relaxed) == STATE_EMPTY;
}

// Skips zero bytes whole and tests the others bit by bit. With bytes 01 00 08 (hex) and position
// 0, it steps through bits 1 to 7, jumps from 8 to 16 and returns 19.
int16_t CBitSet::NextSet(int16_t& position) const
{
    if (IsKnownEmpty()) {
        position = -1;
        return -1;
    }
    // A 16-bit position reaches bit 32767 at most.
    const int32_t limit = std::min<int32_t>(m_bitCount, 32768);
    const bool fullScan = position < 0;
    // Held in 32 bits because the position after 32767 does not fit int16_t; there the loop simply
    // ends.
    int32_t p = fullScan ? 0 : position + 1;
    if (!fullScan && p < limit && m_bytes[p / 8] == 0)
        p = (p / 8 + 1) * 8;

    while (p < limit) {
        const uint8_t byte = m_bytes[p / 8];
        if (byte == 0) {
            p = (p / 8 + 1) * 8;
        } else if ((byte >> (p % 8)) & 1) {
            m_state.store(STATE_NOT_EMPTY, std::memory_order_relaxed);
            position = static_cast<int16_t>(p);
            return position;
        } else {
            ++p;
        }
    }
    // Only a walk from bit 0 can prove the set empty. The bytes are still checked because bits at
    // or beyond the limit, such as those SetAll fills in the last byte, are not visited by the
    // loop.
    if (fullScan && m_state.load(std::memory_order_relaxed) == STATE_UNKNOWN && !AnyNonZero(m_bytes.get(), m_byteCount))
        m_state.store(STATE_EMPTY, std::memory_order_relaxed);
    position = -1;
    return -1;
}

void CBitSet::CopyFrom(const CBitSet& other)
{
    if (IsKnownEmpty() && other.IsKnownEmpty())
        return;
    const uint16_t common = std::min(m_byteCount, other.m_byteCount);
    // memcpy must not be given overlapping ranges, hence the test for copying a set onto itself.
    if (common != 0 && this != &other)
        std::memcpy(m_bytes.get(), other.m_bytes.get(), common);
    // Over the whole set: bytes beyond the common ones may still hold bits.
    UpdateStateFromBytes();
}

void CBitSet::OrWith(const CBitSet& other)
{
    if (IsKnownEmpty() && other.IsKnownEmpty())
        return;
    const uint16_t common = std::min(m_byteCount, other.m_byteCount);
    for (uint16_t i = 0; i < common; ++i)
        m_bytes[i] |= other.m_bytes[i];
    UpdateStateFromBytes();
}

void CBitSet::XorWith(const CBitSet& other)
{
    if (IsKnownEmpty() && other.IsKnownEmpty())
        return;
    if (this == &other) {
        SetAll(false);
        return;
    }
    const uint16_t common = std::min(m_byteCount, other.m_byteCount);
    for (uint16_t i = 0; i < common; ++i)
        m_bytes[i] ^= other.m_bytes[i];
    UpdateStateFromBytes();
}

// And and Or each own a static result, so a result of And survives a call of Or, but not another
// And that writes to it.
const CBitSet& CBitSet::And(const CBitSet& other) const
{
    static CBitSet result{ResultTag{}};
    return CombineInto(result, other, Combine::And);
}

const CBitSet& CBitSet::Or(const CBitSet& other) const
{
    static CBitSet result{ResultTag{}};
    return CombineInto(result, other, Combine::Or);
}

const CBitSet& CBitSet::CombineInto(CBitSet& result, const CBitSet& other, Combine how) const
{
    // The shortcuts need equal sizes because the returned set also carries the bit count, which
    // for unequal operands is that of the larger one, up to kResultBits.
    const bool sameSize = m_bitCount == other.m_bitCount;
    if (sameSize) {
        // An empty operand decides the result without a copy.
        if (how == Combine::And && IsKnownEmpty())
            return *this;
        if (how == Combine::And && other.IsKnownEmpty())
            return other;
        if (how == Combine::Or && IsKnownEmpty())
            return other;
        if (how == Combine::Or && other.IsKnownEmpty())
            return *this;
    }

    // For 1000 and 20000 bits the result has 20000 bits. The smaller operand reads as 0 from byte
    // 125 on, so And clears that part and Or takes it from the larger operand.
    const uint16_t bits = std::min(std::max(m_bitCount, other.m_bitCount), kResultBits);
    result.m_bitCount = bits;
    result.m_byteCount = BytesFor(bits);
    if (!result.m_bytes) {
        // Without storage the result becomes a set of no bits, and the loop below does not run.
        result.m_bitCount = 0;
        result.m_byteCount = 0;
    }
    uint8_t* out = result.m_bytes.get();

    if (!sameSize && IsKnownEmpty() && other.IsKnownEmpty()) {
        std::memset(out, 0, result.m_byteCount);
        result.m_state.store(STATE_EMPTY, std::memory_order_relaxed);
        return result;
    }
    // Equal sizes combine whole bytes; otherwise a bit beyond a set's bit count is clear.
    const bool whole = sameSize && m_bitCount <= kResultBits;
    for (uint16_t i = 0; i < result.m_byteCount; ++i) {
        const uint8_t a = whole ? m_bytes[i] : MaskedByte(i);
        const uint8_t b = whole ? other.m_bytes[i] : other.MaskedByte(i);
        out[i] = how == Combine::And ? (a & b) : (a | b);
    }
    // Two operands of unknown state may both be empty: the result's state comes from its bytes.
    result.UpdateStateFromBytes();
    return result;
}

// In a set of 20 bits, byte 2 starts at bit 16 and has 4 valid bits, so the mask is 0x0F. The
// index check also keeps the unsigned subtraction from wrapping.
uint8_t CBitSet::MaskedByte(uint16_t index) const
{
    if (index >= m_byteCount)
        return 0;
    const uint32_t firstBit = index * 8u;
    const uint32_t bitsHere = std::min<uint32_t>(8, m_bitCount - firstBit);
    return static_cast<uint8_t>(m_bytes[index] & ((1u << bitsHere) - 1));
}

// Looks at whole bytes, so unused high bits in the last byte count as set here although Test never
// reports them.
void CBitSet::UpdateStateFromBytes() const
{
    m_state.store(AnyNonZero(m_bytes.get(), m_byteCount) ? STATE_NOT_EMPTY : STATE_EMPTY, std::memory_order_relaxed);
}
