// Who pays for a forwarded request and what proves it, and the payer a dialog's route names.

#include "hallisto/media/sip/sippayers.h"

#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/sip/sipuserstore.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Proof = CSipPayers::Proof;

// Transport, a space, then address and port. The cases reuse this very text, because a datagram
// counts as alice's only when its source equals the one stored with her contact.
constexpr const char* kAliceSource = "UDP 10.0.0.5:5080";

/** alice and bob are accounts; their phones registered with their credentials, alice's over UDP, bob's over TCP. */
class SipPayersTest : public ::testing::Test {
protected:
    // Writes the contacts straight into the registrar, so credential and source are set by hand to
    // what an authenticated REGISTER would have left there.
    void SetUp() override
    {
        m_users.AddDomain("10.0.0.1");
        m_users.AddUser("alice", "10.0.0.1", "alice-pw", "Alice");
        m_users.AddUser("bob", "10.0.0.1", "bob-pw", "Bob");
        SipContactUpdate contact{"sip:alice@10.0.0.5:5080", 3600};
        contact.credential = "alice";
        contact.source = kAliceSource;
        ASSERT_EQ(m_registrar.Register("alice@10.0.0.1", "reg@x", 1, false, {contact}, MonotonicMs64() / 1000),
                  CSipRegistrar::Result::Ok);
        contact = {"sip:bob@10.0.0.6:5060;transport=tcp", 3600};
        contact.credential = "bob";
        contact.source = "TCP 10.0.0.6:40001";
        ASSERT_EQ(m_registrar.Register("bob@10.0.0.1", "reg@y", 1, false, {contact}, MonotonicMs64() / 1000),
                  CSipRegistrar::Result::Ok);
    }

    CSipUserStore m_users;
    CSipRegistrar m_registrar;
    CSipNonces m_nonces;
    // Must stay declared after the three members it is built from, since members are constructed
    // in declaration order.
    CSipPayers m_payers{m_users, m_registrar, m_nonces};
};

TEST_F(SipPayersTest, ARequestCountsForTheAccountItsOriginTellsAndOnlyItsConnectionProvesIt)
{
    struct Case {
        const char* what;
        CSipPayers::Origin origin;
        std::string dialogPayer;
        std::string payer;
        Proof proof;
    };
    // The first flag of an origin is false only in the looped row, and there neither the matching
    // source nor the credential counts. In the other rows a known source or connection outranks
    // the dialog's payer: bob's dialog still charges alice when her phone sends. The dialog's
    // payer is used only for strangers, and only while that account exists.
    const Case cases[] = {
        {"a datagram from the phone's registered source", {true, true, kAliceSource, ""}, "", "alice", Proof::Source},
        {"... on a dialog of another account", {true, true, kAliceSource, ""}, "bob", "alice", Proof::Source},
        {"... on the phone's own dialog, whose far end may forge it", {true, true, kAliceSource, ""}, "alice", "alice", Proof::Source},
        {"the connection it registered over", {true, false, "TCP 10.0.0.6:40001", ""}, "alice", "bob", Proof::Proven},
        {"a connection its credentials were accepted on", {true, false, "TCP 10.0.0.9:40000", "alice"}, "", "alice", Proof::Proven},
        {"looped through the proxy, from the source", {false, true, kAliceSource, "alice"}, "", "", Proof::Route},
        {"a stranger on bob's dialog", {true, true, "UDP 10.0.0.9:5060", ""}, "bob", "bob", Proof::Route},
        {"a stranger", {true, true, "UDP 10.0.0.9:5060", ""}, "", "", Proof::Route},
        {"a stranger on the dialog of an account that is gone", {true, true, "UDP 10.0.0.9:5060", ""}, "carol", "", Proof::Route},
    };
    for (const Case& c : cases) {
        // Starts as the strongest value, so a row expecting Source or Route passes only if PayerOf
        // writes its result.
        Proof proof = Proof::Proven;
        EXPECT_EQ(m_payers.PayerOf(c.origin, c.dialogPayer, proof), c.payer) << c.what;
        EXPECT_EQ(proof, c.proof) << c.what;
    }
    // An account erased since pays for nothing, whatever registered or proved it before.
    m_users.EraseUser("alice");
    // Only the account goes; alice's contact stays in the registrar. Both ways to her are tried,
    // the connection's credential and the registered source.
    Proof proof = Proof::Proven;
    EXPECT_EQ(m_payers.PayerOf({true, false, "TCP 10.0.0.9:40000", "alice"}, "alice", proof), "");
    EXPECT_EQ(m_payers.PayerOf({true, true, kAliceSource, ""}, "", proof), "");
}

TEST_F(SipPayersTest, ARouteNamesItsPayerOnlyMaskedAndOnlyForItsOwnDialog)
{
    const std::string parameter = m_payers.RouteParameter("alice", "call-1@x");
    const std::string prefix = std::string(";") + CSipPayers::kRouteParameter + "=";
    ASSERT_TRUE(parameter.starts_with(prefix)) << parameter;
    const std::string hex = parameter.substr(prefix.size());
    EXPECT_EQ(hex.find("616c696365"), std::string::npos) << "the route shows the account's name";
    std::string payer;
    ASSERT_TRUE(m_payers.OfRouteValue(hex, "call-1@x", payer));
    EXPECT_EQ(payer, "alice");
    // Under another dialog's Call-ID, or another server's secret, it names someone else.
    ASSERT_TRUE(m_payers.OfRouteValue(hex, "call-2@x", payer));
    // A true result means only that the value was well formed. Unmasking under the wrong Call-ID
    // yields other bytes, not an error, so the name still has to be looked up among the accounts.
    EXPECT_NE(payer, "alice");
    CSipNonces otherSecret;
    // Users and registrar are the same here, so the difference can come only from the secret held
    // by the nonces object.
    ASSERT_TRUE(CSipPayers(m_users, m_registrar, otherSecret).OfRouteValue(hex, "call-1@x", payer));
    EXPECT_NE(payer, "alice");
    // A name longer than one pad, and values that name nobody.
    const std::string longName(40, 'n');
    const std::string longParameter = m_payers.RouteParameter(longName, "call-1@x");
    ASSERT_TRUE(m_payers.OfRouteValue(longParameter.substr(prefix.size()), "call-1@x", payer));
    EXPECT_EQ(payer, longName);
    // Refused are the empty value, odd digit counts (one and nine) and characters that are not
    // hex.
    for (const char* value : {"", "6", "zz", "616c69636"})
        EXPECT_FALSE(m_payers.OfRouteValue(value, "call-1@x", payer)) << value;
    // Without a payer the whole parameter is left out, not written with an empty value.
    EXPECT_EQ(m_payers.RouteParameter("", "call-1@x"), "");
}

} // namespace
