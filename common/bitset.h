#pragma once
// Fixed-size membership mask over client indexes (1000 bits) or label IDs (20000 bits). Bit n
// is bit n % 8 of byte n / 8, least significant first: the bytes travel unchanged in messages.
// A cached empty state lets the frequent questions on mostly empty sets skip the scan.

#include <atomic>
#include <cstdint>
#include <memory>

class CBitSet {
public:
    /** Known non-empty, known empty, or unknown (the next question scans). */
    enum State : uint32_t { STATE_NOT_EMPTY = 0, STATE_EMPTY = 1, STATE_UNKNOWN = 2 };

    /** Size of the result sets of And and Or: no larger operand takes part beyond it. */
    static constexpr uint16_t kResultBits = 20000;

    /** Zeroed storage of bitCount / 8 bytes rounded up, known empty. */
    explicit CBitSet(uint16_t bitCount);
    ~CBitSet() = default;

    CBitSet(const CBitSet& other);
    CBitSet& operator=(const CBitSet& other);
    CBitSet(CBitSet&& other) noexcept;
    CBitSet& operator=(CBitSet&& other) noexcept;

    /** The storage for writing: the set stops trusting its cached state. */
    uint8_t* GetBytes();
    /** The storage for reading; the cached state stays. */
    const uint8_t* GetBytes() const { return m_bytes.get(); }
    uint16_t GetByteCount() const { return m_byteCount; }
    uint16_t GetBitCount() const { return m_bitCount; }
    State GetState() const { return m_state.load(std::memory_order_relaxed); }

    /** A bit at or beyond the bit count reads as clear. */
    bool Test(uint16_t bit) const;
    /** Ignored at or beyond the bit count. */
    void Set(uint16_t bit);
    /** Ignored at or beyond the bit count and on a set known to be empty. */
    void Clear(uint16_t bit);
    void Assign(uint16_t bit, bool value);

    /** True fills every byte with 0xFF (also unused high bits); false zeroes them. */
    void SetAll(bool value);
    /** Scans only while the state is unknown, and caches the outcome. */
    bool IsEmpty() const;
    bool IsAnySet() const { return !IsEmpty(); }

    /**
     * The next set bit after `position` (-1 starts at bit 0), also left in `position`; -1 when
     * there is none. Walk a set by starting at -1 and calling until -1 comes back.
     */
    int16_t NextSet(int16_t& position) const;

    /** Copies the common bytes of the other set. */
    void CopyFrom(const CBitSet& other);
    /** this |= other over the common bytes. */
    void OrWith(const CBitSet& other);
    /** this ^= other over the common bytes. */
    void XorWith(const CBitSet& other);

    /**
     * this AND other. Returns one of the operands or a result set shared by every call, valid
     * until the next call of And; for one thread only (data processing).
     */
    const CBitSet& And(const CBitSet& other) const;
    /** this OR other, with the same sharing rules as And (its own result set). */
    const CBitSet& Or(const CBitSet& other) const;

private:
    enum class Combine { And, Or };

    /** A result set: storage for kResultBits, sized per call. */
    struct ResultTag {};
    explicit CBitSet(ResultTag);

    /** State 0 when any of the bytes is non-zero, else 1. */
    void UpdateStateFromBytes() const;
    const CBitSet& CombineInto(CBitSet& result, const CBitSet& other, Combine how) const;
    /** Byte i with every bit at or beyond the bit count cleared (0 beyond the storage). */
    uint8_t MaskedByte(uint16_t index) const;
    bool IsKnownEmpty() const { return m_state.load(std::memory_order_relaxed) == STATE_EMPTY; }

    std::unique_ptr<uint8_t[]> m_bytes;
    uint16_t m_bitCount = 0;
    uint16_t m_byteCount = 0;
    // A cache: the questions that scan record what they found, also on a const set.
    // Questions on a const set may fill the cache: readers on several threads write the same value.
    mutable std::atomic<State> m_state{STATE_EMPTY};
};
