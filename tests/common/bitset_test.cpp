/*
 * Pins the behaviour of a fixed-size bit set that keeps, beside its bytes, a cached state: empty,
 * not empty or unknown. Clearing a bit or handing out writable bytes leaves the state unknown, and
 * the next scan settles it. Sets are built with MakeSet or MakeFullSet and read back through
 * Members, which walks NextSet. And and Or return a reference to an operand or to a result set
 * that the next call overwrites, while XorWith, OrWith and CopyFrom change the set in place.
 */
#include "common/bitset.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// NextSet looks beyond the position it is given and moves it to the bit found, so starting at -1
// makes bit 0 the first candidate.
std::vector<int> Members(const CBitSet& set)
{
    std::vector<int> bits;
    int16_t position = -1;
    while (set.NextSet(position) != -1)
        bits.push_back(position);
    return bits;
}

CBitSet MakeSet(uint16_t bitCount, const std::vector<int>& bits)
{
    CBitSet set(bitCount);
    for (int bit : bits)
        set.Set(static_cast<uint16_t>(bit));
    return set;
}

CBitSet MakeFullSet(uint16_t bitCount)
{
    CBitSet set(bitCount);
    set.SetAll(true);
    return set;
}

TEST(BitSetTest, NewSetIsZeroedAndKnownEmpty)
{
    CBitSet set(1000);
    ASSERT_EQ(set.GetByteCount(), 125);
    // The cast picks the const overload. The other one hands out writable bytes and makes the
    // state unknown, which would defeat the check for STATE_EMPTY below.
    const uint8_t* bytes = static_cast<const CBitSet&>(set).GetBytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 125), std::vector<uint8_t>(125, 0));
    EXPECT_EQ(set.GetState(), CBitSet::STATE_EMPTY);
    int16_t position = -1;
    EXPECT_EQ(set.NextSet(position), -1);
    EXPECT_EQ(position, -1);

    CBitSet none(0);
    EXPECT_EQ(none.GetByteCount(), 0);
    EXPECT_TRUE(none.IsEmpty());
    none.Set(0);
    none.SetAll(true);
    EXPECT_FALSE(none.Test(0));
    EXPECT_EQ(Members(none), std::vector<int>{});
}

TEST(BitSetTest, BitOrderIsLeastSignificantFirst)
{
    CBitSet set = MakeSet(1000, {0, 9, 999});
    const uint8_t* bytes = static_cast<const CBitSet&>(set).GetBytes();
    EXPECT_EQ(bytes[0], 0x01);
    // Bit 9 is bit 1 of byte 1, hence 0x02. Likewise 999 = 124 * 8 + 7, the top bit of byte 124.
    EXPECT_EQ(bytes[1], 0x02);
    EXPECT_EQ(bytes[124], 0x80);
}

TEST(BitSetTest, ClearLeavesStateUnknownUntilAScanCachesIt)
{
    CBitSet set(1000);
    set.Set(5);
    EXPECT_EQ(Members(set), std::vector<int>{5});
    set.Clear(5);
    // The bit cleared may or may not have been the last one. Only a scan can tell, so Clear leaves
    // the question open, and IsEmpty answers it and stores the answer.
    EXPECT_EQ(set.GetState(), CBitSet::STATE_UNKNOWN);
    EXPECT_TRUE(set.IsEmpty());
    EXPECT_EQ(set.GetState(), CBitSet::STATE_EMPTY);

    // A full NextSet scan caches the empty state too.
    set.Set(7);
    set.Assign(7, false);
    EXPECT_EQ(set.GetState(), CBitSet::STATE_UNKNOWN);
    EXPECT_EQ(Members(set), std::vector<int>{});
    EXPECT_EQ(set.GetState(), CBitSet::STATE_EMPTY);
}

TEST(BitSetTest, BitsBeyondTheCountAreIgnored)
{
    CBitSet set(1000);
    set.Set(1000);
    // An ignored Set must not mark the set as filled either; likewise the ignored Clear of bit
    // 1000 below must not make a known state unknown.
    EXPECT_EQ(set.GetState(), CBitSet::STATE_EMPTY);
    set.Set(999);
    set.Clear(1000);
    EXPECT_EQ(set.GetState(), CBitSet::STATE_NOT_EMPTY);
    EXPECT_FALSE(set.Test(1000));
    EXPECT_TRUE(set.Test(999));
}

TEST(BitSetTest, SetAllFillsPartialByteButNextSetStopsAtTheCount)
{
    CBitSet set(12);
    set.SetAll(true);
    const uint8_t* bytes = static_cast<const CBitSet&>(set).GetBytes();
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(Members(set), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    set.SetAll(false);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_TRUE(set.IsEmpty());
}

TEST(BitSetTest, WritingThroughGetBytesForcesARescan)
{
    CBitSet set(1000);
    set.GetBytes()[0] = 0x01;
    // The write went past Set, so the state stored at construction no longer counts and IsAnySet
    // has to look at the bytes.
    EXPECT_TRUE(set.IsAnySet());
    EXPECT_TRUE(set.Test(0));
    EXPECT_EQ(set.GetState(), CBitSet::STATE_NOT_EMPTY);
}

TEST(BitSetTest, NextSetReportsEveryMemberOnceInOrder)
{
    const std::vector<std::vector<int>> cases = {
        {0},
        {19999},
        {7, 8},
        {0, 15, 16, 9000, 19999},
        {100, 101, 102, 103, 104, 105, 106, 107},
        {8, 16, 24, 2000, 2001, 2007},
    };
    for (const auto& bits : cases) {
        CBitSet set = MakeSet(20000, bits);
        EXPECT_EQ(Members(set), bits);
        // The same walk on a set whose state is unknown.
        set.GetBytes();
        EXPECT_EQ(Members(set), bits);
    }
}

TEST(BitSetTest, NextSetFromInsideAZeroByteSkipsToTheNextMember)
{
    CBitSet set = MakeSet(1000, {3, 40, 41});
    int16_t position = 9; // byte 1 is zero
    // The search starts after bit 9, passes over the zero bytes up to byte 4 and finds 40 = 5 * 8
    // as the lowest bit of byte 5.
    EXPECT_EQ(set.NextSet(position), 40);
    EXPECT_EQ(set.NextSet(position), 41);
    EXPECT_EQ(set.NextSet(position), -1);
    position = 999;
    EXPECT_EQ(set.NextSet(position), -1);
}

TEST(BitSetTest, AndOrWithAnEmptyOperandReturnTheOperand)
{
    CBitSet empty(1000);
    CBitSet full = MakeFullSet(1000);
    // The addresses are compared: with an empty operand the caller gets one of the two sets
    // themselves back, not a copy, so a later change to that set shows through the reference.
    EXPECT_EQ(&empty.And(full), &empty);
    EXPECT_EQ(&full.And(empty), &empty);
    EXPECT_EQ(&empty.Or(full), &full);
    EXPECT_EQ(&full.Or(empty), &full);
}

struct CombineCase {
    const char* name;
    uint16_t aBits;
    std::vector<int> a; // {-1}: every bit
    uint16_t bBits;
    std::vector<int> b;
    bool isAnd;
    // The larger of the two sizes in every row, also for And, where no bit beyond the smaller set
    // can remain.
    uint16_t resultBits;
    std::vector<int> expected; // {-1, n}: bits 0..n-1
};

CBitSet Build(uint16_t bits, const std::vector<int>& members)
{
    return members == std::vector<int>{-1} ? MakeFullSet(bits) : MakeSet(bits, members);
}

// {-1, 12} becomes 0 to 11. Other lists, including those of two real members, pass unchanged.
std::vector<int> Expand(const std::vector<int>& expected)
{
    if (expected.size() != 2 || expected[0] != -1)
        return expected;
    std::vector<int> all;
    for (int i = 0; i < expected[1]; ++i)
        all.push_back(i);
    return all;
}

TEST(BitSetTest, AndOrTable)
{
    const std::vector<CombineCase> cases = {
        {"and same size", 1000, {1, 2, 500, 999}, 1000, {2, 3, 999}, true, 1000, {2, 999}},
        {"or same size", 1000, {1, 500}, 1000, {2, 999}, false, 1000, {1, 2, 500, 999}},
        {"and same size disjoint", 20000, {1}, 20000, {19999}, true, 20000, {}},
        {"and 1000 full with 20000 full", 1000, {-1}, 20000, {-1}, true, 20000, {-1, 1000}},
        {"and 20000 full with 1000 full", 20000, {-1}, 1000, {-1}, true, 20000, {-1, 1000}},
        {"or 1000 full with 20000 full", 1000, {-1}, 20000, {-1}, false, 20000, {-1, 20000}},
        {"or 1000 with 20000", 1000, {5, 999}, 20000, {1000, 19999}, false, 20000, {5, 999, 1000, 19999}},
        {"and 1000 with empty 20000", 1000, {5}, 20000, {}, true, 20000, {}},
        {"or both empty, sizes differ", 1000, {}, 20000, {}, false, 20000, {}},
        // The partial last byte of a 12-bit set holds four unused bits after SetAll.
        {"or 12 full with 20", 12, {-1}, 20, {19}, false, 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 19}},
        {"and 12 full with 20 full", 12, {-1}, 20, {-1}, true, 20, {-1, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CBitSet a = Build(c.aBits, c.a);
        CBitSet b = Build(c.bBits, c.b);
        const CBitSet& result = c.isAnd ? a.And(b) : a.Or(b);
        const std::vector<int> expected = Expand(c.expected);
        EXPECT_EQ(result.GetBitCount(), c.resultBits);
        EXPECT_EQ(result.GetByteCount(), (c.resultBits + 7) / 8);
        EXPECT_EQ(result.IsEmpty(), expected.empty());
        EXPECT_EQ(Members(result), expected);
    }
}

TEST(BitSetTest, OrOfTwoSetsOfUnknownStateThatAreEmptyIsEmpty)
{
    CBitSet a = MakeSet(1000, {4});
    CBitSet b = MakeSet(1000, {9});
    a.Clear(4);
    b.Clear(9);
    // Neither cached state says that its set is empty, so the answer has to come from the bytes.
    const CBitSet& result = a.Or(b);
    EXPECT_TRUE(result.IsEmpty());
    EXPECT_FALSE(result.IsAnySet());
}

TEST(BitSetTest, ResultSetIsReusedByTheNextCall)
{
    CBitSet a = MakeSet(1000, {1, 2});
    CBitSet b = MakeSet(1000, {2, 3});
    const CBitSet& first = a.And(b);
    EXPECT_EQ(Members(first), std::vector<int>{2});
    CBitSet c = MakeSet(1000, {1});
    const CBitSet& second = a.And(c);
    EXPECT_EQ(&first, &second);
    // first is the same object as second, so it now shows {1, 2} combined with {1} and no longer
    // the earlier {2}.
    EXPECT_EQ(Members(first), std::vector<int>{1});
    // A copy outlives the next call.
    CBitSet kept = a.Or(b);
    a.Or(c);
    EXPECT_EQ(Members(kept), (std::vector<int>{1, 2, 3}));
}

TEST(BitSetTest, InPlaceCombinations)
{
    CBitSet set = MakeSet(1000, {1, 2});
    set.XorWith(set);
    EXPECT_EQ(set.GetState(), CBitSet::STATE_EMPTY);
    EXPECT_EQ(Members(set), std::vector<int>{});

    set = MakeSet(1000, {1, 2});
    set.XorWith(MakeSet(1000, {2, 3}));
    EXPECT_EQ(Members(set), (std::vector<int>{1, 3}));
    set.XorWith(MakeSet(1000, {1, 3}));
    EXPECT_EQ(set.GetState(), CBitSet::STATE_EMPTY);

    set.OrWith(MakeSet(1000, {7}));
    EXPECT_EQ(Members(set), std::vector<int>{7});
    set.CopyFrom(CBitSet(1000));
    EXPECT_EQ(set.GetState(), CBitSet::STATE_EMPTY);

    // Different sizes: the common bytes take part; the state covers the whole set.
    CBitSet large = MakeSet(20000, {3, 15000});
    large.CopyFrom(CBitSet(1000));
    // The source has 125 bytes, so bits 0 to 999 are replaced and 3 goes, while 15000 lies beyond
    // them and stays.
    EXPECT_EQ(Members(large), std::vector<int>{15000});
    EXPECT_FALSE(large.IsEmpty());
    CBitSet small(1000);
    small.OrWith(MakeSet(20000, {999, 1000}));
    // Bit 1000 would be the first of byte 125, which the smaller set does not have.
    EXPECT_EQ(Members(small), std::vector<int>{999});
}

TEST(BitSetTest, CopiesAreDeep)
{
    CBitSet original = MakeSet(1000, {10});
    CBitSet copy(original);
    copy.Set(20);
    // copy has bit 20 by now; if the two shared their bytes, it would show up here.
    EXPECT_EQ(Members(original), std::vector<int>{10});
    original = copy;
    EXPECT_EQ(Members(original), (std::vector<int>{10, 20}));
    CBitSet moved(std::move(copy));
    EXPECT_EQ(Members(moved), (std::vector<int>{10, 20}));
}

} // namespace
