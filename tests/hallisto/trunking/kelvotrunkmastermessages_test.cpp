/*
 * Checks the trunk master link's messages as raw bytes, and the decisions made from them. Built
 * payloads are compared with hex strings, parsers get hand-written payloads that are short, exact
 * or too long, and the role rule, alpha CRC and challenge digest are compared with fixed results.
 * Alpha() makes the record that the local alphas builder serialises, while the CRC case takes its
 * records from GetAlpha(). The last case works on the table behind GetMatrixAlphaTable(), where
 * the order of calls is itself what is checked.
 */
#include "hallisto/trunking/kelvoconnectionhandler.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "hallisto/trunking/matrixalphatable.h"
#include "support/trunkmastersimulator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly 4, 6 and 8 bytes from the narrow texts, so a literal with too few characters
// would put its terminator into the field or be read past its end. The UTF-16 text may be shorter:
// copying stops at its terminator or after 8 units.
AlphaEntryRecord Alpha(const char* a4, const char* a6, const char* a8, const char16_t* a8u, uint8_t restrictions)
{
    AlphaEntryRecord alpha{};
    std::memcpy(alpha.alpha4, a4, 4);
    alpha.restrictions = restrictions;
    std::memcpy(alpha.alpha6, a6, 6);
    std::memcpy(alpha.alpha8, a8, 8);
    for (int i = 0; i < 8 && a8u[i] != 0; ++i)
        alpha.alpha8U[i].Set(a8u[i]);
    return alpha;
}

TEST(KelvoTrunkMasterMessagesTest, BuildersLayOutEveryServerMessage)
{
    // Numbers go out high byte first, so 300 ends a request as 012c, but the CRC goes low byte
    // first: 0x1C56 becomes 561c. In the dial sequence "10*#=" the length 06 counts the leading 3e
    // and five codes, with '0' sent as 0a, '*' as 0b and '#' as 0c.
    const struct {
        const char* name;
        Bytes payload;
        const char* hex;
    } cases[] = {
        {"26 primary", BuildEthernetLinkState(true), "0106"},
        {"26 secondary", BuildEthernetLinkState(false), "0103"},
        {"23", BuildIntercomOptions(false), "7da0"},
        {"23 with 255 matrices", BuildIntercomOptions(true), "7da001"},
        {"8", BuildIntercomIdentification(0x0180), "100180"},
        {"16", BuildLocalAlphasCrc(1, 200, 128, 64, 0x1C56), "0100c800800040561c"},
        {"16 end of types", BuildLocalAlphasCrcEnd(), "ff0000000000000000"},
        {"17", BuildResendRemoteAlphas(5, 3, 64, 2), "050300400002"},
        {"19", BuildFunctionActive(0, 12, true), "00000c01"},
        {"2", BuildTrunkAllocationRequest(0, true, false, {0, 7, 3, 2, 300}), "000005010000000703020" "12c"},
        {"2 listen to IFB special list", BuildTrunkAllocationRequest(9, false, true, {1, 1, 255, 7, 1}), "0009060100010001ff070001"},
        {"3", BuildTrunkDeallocationRequest(9, {0, 7, 3, 2, 300}), "000900000703" "02012c"},
        {"4", BuildTrunkQuery(1000), "03e8"},
        {"9 disconnect request", BuildDialRequest(6, 3, 0, 11, 4, nullptr), "0006010300000b0004013f"},
        {"9 with a sequence", BuildDialRequest(6, 3, 0, 11, 4, "10*#="), "0006010300000b0004063e010a0b0c3d"},
        {"33", BuildOutOfServiceTrunks(2, 12, {0x81, 0x0F}), "0002000c810f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexText(c.payload), c.hex) << c.name;

    // One entry takes 38 bytes after the two-byte header. The index 3 is sent as 0003, followed by
    // the four-character alpha and the restrictions byte; the UTF-16 text fills the last 16 bytes,
    // from offset 24, high byte first.
    const Bytes alphas = BuildLocalAlphas(0, {{3, Alpha("ABCD", "ABCDEF", "ABCDEFGH", u"AB", 0x06)}});
    ASSERT_EQ(alphas.size(), 2u + 38u);
    EXPECT_EQ(HexText(Bytes(alphas.begin(), alphas.begin() + 9)), "0001000341424344" "06");
    EXPECT_EQ(HexText(Bytes(alphas.begin() + 24, alphas.begin() + 28)), "00410042");
}

TEST(KelvoTrunkMasterMessagesTest, DialRequestWithoutSequenceIsElevenBytesEndingInQuestionMark)
{
    const Bytes payload = BuildDialRequest(0, 1, 0, 1, 0, nullptr);
    ASSERT_EQ(payload.size(), 11u);
    EXPECT_EQ(payload[9], 0x01);
    EXPECT_EQ(payload[10], 0x3F);
}

TEST(KelvoTrunkMasterMessagesTest, ParsersTakeExactAndLongPayloadsAndRefuseShortOnes)
{
    const Bytes crc = {4, 1, 0x00, 0x82, 0x00, 0x40, 0x00, 0x40, 0x56, 0x1C};
    // Sizes 9, 10 and 13: the first loses the CRC's high byte, the last gains three 0xEE bytes
    // that must not change a parsed value.
    for (size_t size : {crc.size() - 1, crc.size(), crc.size() + 3}) {
        Bytes payload = crc;
        payload.resize(size, 0xEE);
        const auto parsed = ParseRemoteAlphasCrc(payload.data(), payload.size());
        ASSERT_EQ(parsed.has_value(), size >= crc.size()) << size;
        if (parsed) {
            EXPECT_EQ(parsed->matrixIndex, 4);
            EXPECT_EQ(parsed->total, 130);
            EXPECT_EQ(parsed->start, 64);
            EXPECT_EQ(parsed->count, 64);
            EXPECT_EQ(parsed->crc, 0x1C56); // little-endian on the wire
        }
    }

    // Start is in bytes 1-2 (0x0010 = 16) and count in bytes 3-4 (0x0021 = 33), so four bytes cut
    // the count in half.
    const Bytes resend = {0, 0x00, 0x10, 0x00, 0x21};
    EXPECT_FALSE(ParseResendLocalAlphas(resend.data(), 4));
    const auto r = ParseResendLocalAlphas(resend.data(), resend.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, 16);
    EXPECT_EQ(r->count, 33);

    // The state is the second byte; the trailing 9 is ignored.
    const Bytes link = {1, 6, 9};
    EXPECT_FALSE(ParseEthernetLinkState(link.data(), 1));
    EXPECT_EQ(ParseEthernetLinkState(link.data(), 3)->linkState, 6);

    // One byte is a valid short form, so the flags byte is optional. 0x18 sets two bits, which
    // must show up as the two options expected below and leave the IFB tallies off.
    const Bytes options = {0, 0x18};
    EXPECT_FALSE(ParseTrunkMasterOptions(options.data(), 0));
    EXPECT_TRUE(ParseTrunkMasterOptions(options.data(), 1)->shortForm);
    const auto o = ParseTrunkMasterOptions(options.data(), 2);
    EXPECT_TRUE(o->matrices255 && o->outOfServiceTrunks && !o->ifbTallies);

    const Bytes challenge = {1, 3, 0xAA, 0xBB, 0xCC};
    EXPECT_FALSE(ParseChallenge(challenge.data(), 4)); // the count promises more than came
    EXPECT_EQ(ParseChallenge(challenge.data(), 5)->count, 3);

    // A three-byte header, one whole 37-byte entry and 10 bytes of a second: the whole entry is
    // kept and the remainder only sets partialEntry. Less than a header gives no result at all.
    Bytes alphas = {2, 0, 1};
    alphas.resize(3 + 37 + 10, 0x20);
    const auto a = ParseRemoteAlphas(alphas.data(), alphas.size());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->entries.size(), 1u);
    EXPECT_TRUE(a->partialEntry);
    EXPECT_FALSE(ParseRemoteAlphas(alphas.data(), 2));

    // The third byte announces two indexes, but only 0x0005 is complete; the lone 0x01 must not
    // become an index.
    const Bytes deletion = {2, 0, 2, 0x00, 0x05, 0x01};
    const auto d = ParseDeleteRemoteAlphas(deletion.data(), deletion.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->functionIndexes, std::vector<uint16_t>{5});
    EXPECT_TRUE(d->partialEntry);

    // 19: bits beyond a short payload read as 0; a long one is taken to 32 bytes.
    const Bytes talking = {0x01, 0x80};
    // Bits count from the lowest of each byte: 0x01 in byte 0 is matrix 0, and 0x80 in byte 1 is
    // matrix 8 + 7 = 15.
    const TalkingMatrices t = ParseTalkingMatrices(talking.data(), talking.size());
    EXPECT_TRUE(t.Connected(0));
    EXPECT_TRUE(t.Connected(15));
    EXPECT_FALSE(t.Connected(200));
}

TEST(KelvoTrunkMasterMessagesTest, MatrixNameParsersKeepWholeEntriesOnly)
{
    // An entry is an index byte and four characters, so 11 bytes hold two entries and a stray
    // index.
    const Bytes four = {0, 'L', 'O', 'C', 'L', 3, 'R', 'E', 'M', 'O', 9};
    const MatrixNamesMessage n4 = ParseMatrixNames4(four.data(), four.size());
    ASSERT_EQ(n4.entries.size(), 2u);
    EXPECT_EQ(n4.entries[1].name4, "REMO");
    EXPECT_TRUE(n4.partialEntry);

    // One index byte and eight UTF-16 units, high byte first, make 17 bytes; the two trailing
    // spaces fill the name to its eight units and stay in the result.
    Bytes unicode = {3};
    for (char16_t c : std::u16string(u"Zürich  "))
        unicode.push_back(uint8_t(c >> 8)), unicode.push_back(uint8_t(c));
    const MatrixNamesMessage n8 = ParseMatrixNames8U(unicode.data(), unicode.size());
    ASSERT_EQ(n8.entries.size(), 1u);
    EXPECT_EQ(n8.entries[0].name8U, u"Zürich  ");

    // 34: flags choose the forms; flags 0 is a 2-byte entry; a form cut short ends the walk.
    Bytes extended = {1, 0x01, 'A', 'B', 'C', 'D', 2, 0x00, 3, 0x08, 0, 'X'};
    // Entry 3 has flag 0x08 but only one of its eight UTF-16 units, so it is dropped while entries
    // 1 and 2 stay.
    const MatrixNamesMessage ne = ParseMatrixNamesExtended(extended.data(), extended.size());
    ASSERT_EQ(ne.entries.size(), 2u);
    EXPECT_EQ(ne.entries[0].name4, "ABCD");
    EXPECT_FALSE(ne.entries[1].has4 || ne.entries[1].has8U);
    EXPECT_TRUE(ne.partialEntry);
}

TEST(KelvoTrunkMasterMessagesTest, RoleRuleTable)
{
    // The value 1 calls a side primary. The role moves only when exactly one side is called that;
    // with both or neither, as in 2/2 and 0/0, the current role stays. A restart is expected just
    // where the role changes on a link that is up.
    const uint32_t P = kLinkRolePrimary, S = kLinkRoleSecondary;
    const struct {
        uint32_t own, other, role;
        bool up;
        uint32_t role2;
        bool restart;
    } cases[] = {
        {1, 0, S, true, P, true},   // called primary: takes the role, repeats the exchange
        {1, 0, P, true, P, false},  // already primary
        {1, 1, S, true, S, false},  // both called primary: nothing changes
        {2, 1, P, true, S, true},   // the other is primary: step down
        {0, 1, S, true, S, false},  // already secondary
        {2, 2, P, true, P, false},
        {0, 0, S, true, S, false},
        {1, 0, S, false, P, false}, // a link that is down changes only its role
        {0, 1, P, false, S, false},
    };
    for (const auto& c : cases) {
        const RoleDecision d = ApplyRoleRule(c.own, c.other, c.role, c.up);
        EXPECT_EQ(d.role, c.role2) << c.own << "/" << c.other << "/" << c.role << "/" << c.up;
        EXPECT_EQ(d.restartExchange, c.restart) << c.own << "/" << c.other << "/" << c.role << "/" << c.up;
    }
}

TEST(KelvoTrunkMasterMessagesTest, AlphaCrcOfDefaultLocalEntries)
{
    // Only EXPECT checks stand before the delete; an ASSERT would return from the test and leak
    // the record.
    MatrixAlphaRecord* record = new MatrixAlphaRecord;
    record->Initialise();
    const AlphaEntryRecord alpha = GetAlpha(*record, 0, 0);
    EXPECT_EQ(alpha.restrictions, 0x06);
    EXPECT_EQ(CalculateAlphasCrc(kAlphaCrcInitial, alpha), 0x1C56);
    // Each result seeds the next entry, so the order of the 64 entries matters. The first step
    // repeats the single-entry check above and gives 0x1C56.
    uint16_t crc = kAlphaCrcInitial;
    for (int i = 0; i < 64; ++i)
        crc = CalculateAlphasCrc(crc, GetAlpha(*record, 0, i));
    EXPECT_EQ(crc, 0x7CDE);
    delete record;
}

TEST(KelvoTrunkMasterMessagesTest, ChallengeReplyDigest)
{
    // Distinct byte values make the digest depend on which part of the shared text is used, and
    // the fixed random bytes make it repeatable.
    uint8_t text[256];
    for (int i = 0; i < 256; ++i)
        text[i] = uint8_t(i);
    ChallengeContext context;
    context.sharedText = text;
    std::memcpy(context.localMatrixName, "LOCL", 4);
    const uint8_t random[4] = {0x10, 0xFA, 0x0C, 0x20};
    std::memcpy(context.random, random, 4);
    const uint8_t challenge[3] = {0xAA, 0xBB, 0xCC};

    // The length is 2 + 3 challenge bytes + 4 random bytes + a 20-byte digest = 29; an empty
    // challenge leaves 26.
    const Bytes reply = BuildChallengeReply(context, challenge, 3);
    ASSERT_EQ(reply.size(), 29u);
    EXPECT_EQ(HexText(Bytes(reply.begin(), reply.begin() + 9)), "0103aabbcc10fa0c20");
    EXPECT_EQ(HexText(Bytes(reply.begin() + 9, reply.end())), "9edd4d03d9f33278c7311471af2b947b55877156");

    EXPECT_EQ(BuildChallengeReply(context, challenge, 0).size(), 26u);
}

TEST(KelvoTrunkMasterMessagesTest, RemoteCrcIsInStepOnlyOnceItsAlphasArrived)
{
    MatrixAlphaTable& table = GetMatrixAlphaTable();
    // The initial value matches without any alphas.
    EXPECT_TRUE(table.CompareAndStoreRemoteCrc(200, 7, 15, kAlphaCrcInitial));
    // A mismatch stores the new CRC as well as returning false, yet the stored value does not
    // count as in step until the block is marked as arrived.
    EXPECT_FALSE(table.CompareAndStoreRemoteCrc(200, 7, 15, 0x1234));
    // Asked for, never arrived (a drop between 17 and 29): the same CRC asks again.
    EXPECT_FALSE(table.CompareAndStoreRemoteCrc(200, 7, 15, 0x1234));
    // Takes the same three keys as the comparison; this call alone turns the next comparison of
    // 0x1234 into a match.
    table.MarkBlockArrived(200, 7, 15);
    EXPECT_TRUE(table.CompareAndStoreRemoteCrc(200, 7, 15, 0x1234));
}

} // namespace
