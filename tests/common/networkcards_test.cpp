/*
 * Feeds the network card functions an address table written by the test and checks which addresses
 * they list, in what order, and which one they offer first. The fixture installs the fake source;
 * a test then changes its texts or error and queries again before reading the list. The last test
 * installs no source and expects the card of a prepared network namespace, so it is skipped
 * elsewhere.
 */
#include "common/networkcards.h"

#include "common/textutilities.h"
#include "platform/networkaddresses.h"
#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

/** An interface table that the test writes, installed for the fixture's lifetime. */
class FakeAddressSource : public INetworkAddressSource {
public:
    // Fills the table even when error is set, so a caller that ignored the return value would
    // still find addresses.
    int QueryIpv4Addresses(std::vector<uint32_t>& addresses) override
    {
        addresses.clear();
        for (const auto& text : texts)
            addresses.push_back(text == "0.0.0.0" ? 0 : IpAddressFromText(text));
        return error;
    }

    std::vector<std::string> texts;
    int error = 0;
};

class NetworkCardsTest : public ::testing::Test {
protected:
    // The source is registered by pointer. As a member, m_source exists before this body runs and
    // outlives the destructor's body, which unregisters it, so the pointer does not dangle.
    NetworkCardsTest() { SetNetworkAddressSource(&m_source); }
    ~NetworkCardsTest() override { SetNetworkAddressSource(nullptr); }

    std::vector<std::string> Listed()
    {
        std::vector<std::string> listed;
        for (int i = 0; i < GetNetworkCardIpAddressCount(); ++i)
            listed.push_back(GetNetworkCardIpAddress(i));
        return listed;
    }

    FakeAddressSource m_source;
};

TEST_F(NetworkCardsTest, ListsSortedAddressesWithoutLoopbackAndAny)
{
    m_source.texts = {"192.168.1.2", "127.0.0.1", "10.0.0.5", "0.0.0.0", "169.254.10.1", "9.255.0.1", "10.0.0.5"};
    QueryNetworkCardIpAddresses();
    EXPECT_EQ(Listed(), (std::vector<std::string>{"9.255.0.1", "10.0.0.5", "169.254.10.1", "192.168.1.2"}));
    std::string first;
    EXPECT_TRUE(GetFirstNetworkCardIpAddress(first));
    EXPECT_EQ(first, "9.255.0.1");
    // An index just past the end gives an empty string.
    EXPECT_EQ(GetNetworkCardIpAddress(4), "");
}

TEST_F(NetworkCardsTest, ALinkLocalAddressIsListedButNeverFirst)
{
    m_source.texts = {"169.254.10.1"};
    QueryNetworkCardIpAddresses();
    EXPECT_EQ(Listed(), std::vector<std::string>{"169.254.10.1"});
    std::string first = "unchanged";
    EXPECT_FALSE(GetFirstNetworkCardIpAddress(first));
    // On failure the caller's string is left as it was.
    EXPECT_EQ(first, "unchanged");

    m_source.texts = {"169.254.10.1", "172.16.0.9"};
    QueryNetworkCardIpAddresses();
    EXPECT_TRUE(GetFirstNetworkCardIpAddress(first));
    EXPECT_EQ(first, "172.16.0.9");
}

TEST_F(NetworkCardsTest, OnlyLoopbackListsNothing)
{
    m_source.texts = {"127.0.0.1"};
    QueryNetworkCardIpAddresses();
    EXPECT_EQ(GetNetworkCardIpAddressCount(), 0);
    std::string first;
    EXPECT_FALSE(GetFirstNetworkCardIpAddress(first));
}

TEST_F(NetworkCardsTest, ALocalAddressCountsAsSoonAsACardHoldsIt)
{
    m_source.texts = {"10.0.0.5"};
    QueryNetworkCardIpAddresses();
    EXPECT_FALSE(IsLocalIpAddress("10.0.0.6"));
    m_source.texts.push_back("10.0.0.6");
    // No query was made since the table changed, so the answer cannot come from the list read
    // earlier. The text must match exactly: a trailing space is enough to fail.
    EXPECT_TRUE(IsLocalIpAddress("10.0.0.6"));
    EXPECT_FALSE(IsLocalIpAddress("10.0.0.6 "));
    EXPECT_FALSE(IsLocalIpAddress("127.0.0.1"));
}

TEST_F(NetworkCardsTest, AddressesBeyondEightAreLeftOutAndPrinted)
{
    DebugCapture capture;
    // Added in descending order to show that sorting comes before the cut at eight: the highest
    // two are left out, not the last two in the table.
    for (int i = 10; i >= 1; --i)
        m_source.texts.push_back("10.1.0." + std::to_string(i));
    QueryNetworkCardIpAddresses();
    ASSERT_EQ(GetNetworkCardIpAddressCount(), kMaxNetworkCardAddresses);
    EXPECT_EQ(GetNetworkCardIpAddress(0), "10.1.0.1");
    EXPECT_EQ(GetNetworkCardIpAddress(7), "10.1.0.8");
    EXPECT_EQ(capture.Count("left out: 10.1.0.9, 10.1.0.10"), 1u);
}

TEST_F(NetworkCardsTest, AFailedQueryEmptiesTheList)
{
    DebugCapture capture;
    m_source.texts = {"10.0.0.5"};
    QueryNetworkCardIpAddresses();
    m_source.error = 12;
    QueryNetworkCardIpAddresses();
    // The address is still in the table and was listed a moment ago; the error alone must empty
    // the list.
    EXPECT_EQ(GetNetworkCardIpAddressCount(), 0);
    EXPECT_EQ(capture.Count("QueryNetworkCardIpAddresses(): GetIpAddrTable() error: 12"), 1u);
}

TEST(NetworkCards, TheTestNamespaceCardIsListedAndLoopbackIsNot)
{
    // An unset variable gives null, which has to be ruled out before a std::string is built from
    // it.
    if (const char* inNamespace = std::getenv("HALLISTO_IN_NETNS"); !inNamespace || std::string(inNamespace) != "1")
        GTEST_SKIP() << "needs the test network namespace (scripts/netns-run.sh)";
    QueryNetworkCardIpAddresses();
    std::vector<std::string> listed;
    for (int i = 0; i < GetNetworkCardIpAddressCount(); ++i)
        listed.push_back(GetNetworkCardIpAddress(i));
    EXPECT_NE(std::find(listed.begin(), listed.end(), "10.200.0.1"), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "127.0.0.1"), listed.end());
    EXPECT_TRUE(IsLocalIpAddress("10.200.0.1"));
    std::string first;
    EXPECT_TRUE(GetFirstNetworkCardIpAddress(first));
    EXPECT_EQ(first, "10.200.0.1");
}

} // namespace
