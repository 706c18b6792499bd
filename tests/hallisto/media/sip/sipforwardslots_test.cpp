// The proxy's holds of forwarded requests: per credential, per address without credentials, in all, the part without
// credentials, and each hold given back 32 s after its request's final answer.

#include "hallisto/media/sip/sipforwardslots.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Refusal = CSipForwardSlots::Refusal;
using Proof = CSipForwardSlots::Proof;

TEST(SipForwardSlotsTest, EachBoundRefusesOnlyItsOwnAndAnAnsweredRequestGivesItsHoldBack32sLater)
{
    CSipForwardSlots slots;
    // One credential from two addresses: its bound counts both.
    for (size_t i = 0; i < CSipForwardSlots::kPerCredential; ++i)
        ASSERT_EQ(slots.Take(i % 2 ? "10.0.0.1" : "10.0.0.2", "alice", 0), Refusal::None) << i;
    EXPECT_EQ(slots.Take("10.0.0.3", "alice", 0), Refusal::Credential);
    EXPECT_EQ(slots.Take("10.0.0.1", "bob", 0), Refusal::None);
    // Its first request is answered: the hold stays for the server transaction's 32 s.
    slots.Answered("10.0.0.2", "alice", 1000);
    EXPECT_EQ(slots.Take("10.0.0.2", "alice", 1000 + CSipForwardSlots::kAfterAnswerMs - 1), Refusal::Credential);
    EXPECT_EQ(slots.Take("10.0.0.2", "alice", 1000 + CSipForwardSlots::kAfterAnswerMs), Refusal::None);

    // One address, without credentials, holds its share; another is still served, and so is a
    // credential's request from that address: a forger of its address takes none of its share.
    for (size_t i = 0; i < CSipForwardSlots::kPerAddress; ++i)
        ASSERT_EQ(slots.Take("10.0.1.1", "", 0), Refusal::None) << i;
    EXPECT_EQ(slots.Take("10.0.1.1", "", 0), Refusal::Address);
    EXPECT_EQ(slots.Take("10.0.1.1", "carol", 0), Refusal::None);
    EXPECT_EQ(slots.Take("10.0.1.2", "", 0), Refusal::None);

    // What counts for a credential by its UDP source alone holds part of its share, and what counts
    // by its dialogs' routes the rest of the unproven part; the rest stays for its proven requests,
    // and an answered one gives its part back.
    for (size_t i = 0; i < CSipForwardSlots::kPerCredentialBySource; ++i)
        ASSERT_EQ(slots.Take("10.0.2.1", "dave", 0, Proof::Source), Refusal::None) << i;
    EXPECT_EQ(slots.Take("10.0.2.1", "dave", 0, Proof::Source), Refusal::Unproven);
    for (size_t i = CSipForwardSlots::kPerCredentialBySource; i < CSipForwardSlots::kPerCredentialUnproven; ++i)
        ASSERT_EQ(slots.Take("10.0.2.2", "dave", 0, Proof::Route), Refusal::None) << i;
    EXPECT_EQ(slots.Take("10.0.2.2", "dave", 0, Proof::Route), Refusal::Unproven);
    EXPECT_TRUE(slots.ProofMayHelp(Refusal::Unproven));
    EXPECT_EQ(slots.Take("10.0.2.1", "dave", 0), Refusal::None);
    slots.Answered("10.0.2.1", "dave", 0, Proof::Source);
    EXPECT_EQ(slots.Take("10.0.2.1", "dave", CSipForwardSlots::kAfterAnswerMs, Proof::Source), Refusal::None);
}

TEST(SipForwardSlotsTest, StrangersFromManyAddressesLeaveRoomForCredentials)
{
    CSipForwardSlots slots;
    const size_t strangers = CSipForwardSlots::kTotal * CSipForwardSlots::kWithoutCredentialPercent / 100;
    for (size_t i = 0; i < strangers; ++i)
        ASSERT_EQ(slots.Take("10.1." + std::to_string(i / CSipForwardSlots::kPerAddress) + ".1", "", 0), Refusal::None) << i;
    EXPECT_EQ(slots.Take("10.2.0.1", "", 0), Refusal::Total);
    // The rest is for requests with credentials, each within its own bound.
    for (size_t i = 0; i < CSipForwardSlots::kTotal - strangers; ++i) {
        const std::string user = std::to_string(i / CSipForwardSlots::kPerCredential);
        ASSERT_EQ(slots.Take("10.3.0." + user, "u" + user, 0), Refusal::None) << i;
    }
    EXPECT_EQ(slots.Take("10.4.0.1", "someone", 0), Refusal::Total);
    EXPECT_FALSE(slots.ProofMayHelp(Refusal::Total));
    slots.Clear();
    EXPECT_EQ(slots.Held(), 0u);
}

TEST(SipForwardSlotsTest, StrangersAndForgersOfManyPhonesSourcesLeaveThePartKeptForProvenRequests)
{
    CSipForwardSlots slots;
    const size_t strangers = CSipForwardSlots::kTotal * CSipForwardSlots::kWithoutCredentialPercent / 100;
    for (size_t i = 0; i < strangers; ++i)
        ASSERT_EQ(slots.Take("10.1." + std::to_string(i / CSipForwardSlots::kPerAddress) + ".1", "", 0), Refusal::None) << i;
    // Requests "from" many phones' sources, each phone's part at most, up to what requests charged
    // by their source share; beyond it, such a request would find room with proof, and the far
    // ends of the phones' dialogs still find theirs, up to what requests without proof share.
    const size_t bySource = CSipForwardSlots::kTotal - CSipForwardSlots::kKeptForProven - CSipForwardSlots::kKeptForDialogs - strangers;
    for (size_t i = 0; i < bySource; ++i)
        ASSERT_EQ(slots.Take("10.2.0.1", "phone" + std::to_string(i / CSipForwardSlots::kPerCredentialBySource), 0, Proof::Source),
                  Refusal::None) << i;
    EXPECT_EQ(slots.Take("10.2.0.1", "another phone", 0, Proof::Source), Refusal::Unproven);
    EXPECT_EQ(slots.Take("10.2.0.1", "", 0), Refusal::Total);
    for (size_t i = 0; i < CSipForwardSlots::kKeptForDialogs; ++i)
        ASSERT_EQ(slots.Take("10.2.0.2", "phone" + std::to_string(i / CSipForwardSlots::kPerCredentialBySource), 0, Proof::Route),
                  Refusal::None) << i;
    EXPECT_EQ(slots.Take("10.2.0.2", "another phone", 0, Proof::Route), Refusal::Unproven);
    EXPECT_TRUE(slots.ProofMayHelp(Refusal::Unproven));
    // The kept part is for proven requests, a forged phone's own among them, each within its share.
    EXPECT_EQ(slots.Take("10.2.0.1", "phone0", 0), Refusal::None);
    for (size_t i = 1; i < CSipForwardSlots::kKeptForProven; ++i) {
        const std::string user = "proven" + std::to_string(i / CSipForwardSlots::kPerCredential);
        ASSERT_EQ(slots.Take("10.3.0.1", user, 0), Refusal::None) << i;
    }
    EXPECT_EQ(slots.Held(), CSipForwardSlots::kTotal);
    EXPECT_EQ(slots.Take("10.3.0.1", "someone", 0), Refusal::Total);
    EXPECT_FALSE(slots.ProofMayHelp(Refusal::Unproven));
    // An unproven request given back frees room for unproven ones again, 32 s after its answer.
    slots.Answered("10.2.0.1", "phone0", 0, Proof::Source);
    EXPECT_EQ(slots.Take("10.2.0.1", "phone0", CSipForwardSlots::kAfterAnswerMs, Proof::Source), Refusal::None);
}

TEST(SipForwardSlotsTest, ARequestTakesASlotForEachPartOfItsSizeAndGivesThemAllBack)
{
    EXPECT_EQ(CSipForwardSlots::SlotsFor(0), 1u);
    EXPECT_EQ(CSipForwardSlots::SlotsFor(CSipForwardSlots::kBytesPerSlot - 1), 1u);
    EXPECT_EQ(CSipForwardSlots::SlotsFor(CSipForwardSlots::kBytesPerSlot), 2u);
    CSipForwardSlots slots;
    constexpr size_t kLarge = 15;
    // One address's large requests fill its share sooner; a small one still finds the room left.
    for (size_t i = 0; i < CSipForwardSlots::kPerAddress / kLarge; ++i)
        ASSERT_EQ(slots.Take("10.0.1.1", "", 0, Proof::Proven, kLarge), Refusal::None) << i;
    EXPECT_EQ(slots.Take("10.0.1.1", "", 0, Proof::Proven, kLarge), Refusal::Address);
    EXPECT_EQ(slots.Take("10.0.1.1", "", 0), Refusal::None);
    EXPECT_EQ(slots.Held(), CSipForwardSlots::kPerAddress / kLarge * kLarge + 1);
    // So do a credential's by its source, within their part.
    EXPECT_EQ(slots.Take("10.0.2.1", "dave", 0, Proof::Source, CSipForwardSlots::kPerCredentialBySource), Refusal::None);
    EXPECT_EQ(slots.Take("10.0.2.1", "dave", 0, Proof::Source), Refusal::Unproven);
    // An answered one gives back every slot it took.
    slots.Answered("10.0.2.1", "dave", 0, Proof::Source, CSipForwardSlots::kPerCredentialBySource);
    EXPECT_EQ(slots.Take("10.0.2.1", "dave", CSipForwardSlots::kAfterAnswerMs, Proof::Source, CSipForwardSlots::kPerCredentialBySource),
              Refusal::None);
    slots.Answered("10.0.1.1", "", 0, Proof::Proven, kLarge);
    EXPECT_EQ(slots.Take("10.0.1.1", "", CSipForwardSlots::kAfterAnswerMs, Proof::Proven, kLarge), Refusal::None);
}

} // namespace
