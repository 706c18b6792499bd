// Who pays for a label's credential: the makes of a made administrator, of an administrator that is
// made later and of one that sets its own credentials all end at one payer; the system's set frees
// a label with a payer nothing was charged to; the file's text comes back without what it may not hold.

#include "common/credentialkey.h"
#include "hallisto/config/credentialmakers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kSystem = -1;

TEST(CredentialMakersTest, EveryMakeOfOneAdministratorsCredentialsEndsAtItsPayer)
{
    CCredentialMakers makers;
    makers.Record(1, 0);   // 0 makes the administrator 1,
    makers.Record(2, 1);   // which makes 2,
    makers.Record(1, 1);   // and sets its own credentials again.
    EXPECT_EQ(makers.PayingClient(1), 0);
    EXPECT_EQ(makers.PayingClient(2), 0);
    EXPECT_EQ(makers.Payer(2), makers.Payer(0));

    // 5 makes the payer itself: what 0 made goes with it.
    makers.Record(0, 5);
    for (int client : {0, 1, 2})
        EXPECT_EQ(makers.PayingClient(client), 5) << client;
    // A made administrator setting its maker's credentials changes no payer.
    makers.Record(5, 2);
    EXPECT_EQ(makers.PayingClient(5), 5);

    // The system sets 2's credentials: its own payer, under a name nothing was charged to.
    const std::string before = makers.Payer(2);
    makers.Record(2, kSystem);
    EXPECT_EQ(makers.PayingClient(2), 2);
    EXPECT_NE(makers.Payer(2), before);
    EXPECT_NE(makers.Payer(2), CCredentialKey::Payer(2, 0));
    EXPECT_EQ(makers.Payer(kSystem), CCredentialKey::SystemAdministrator());
}

TEST(CredentialMakersTest, TheFilesTextComesBackWithoutLinesItMayNotHold)
{
    CCredentialMakers makers;
    makers.Record(1, 0);
    makers.Record(2, 0);
    makers.Record(3, 0);
    const std::string text = makers.ToText() + "4 3\n" + "5\n" + "6 6\n" + "7 1000\n" + "8 0 1\n" + "x 0\n";
    auto read = std::make_unique<CCredentialMakers>();
    // 2 has no credentials any more; 4's payer is itself charged to 0.
    EXPECT_EQ(read->ReadText(text, [](int client) { return client != 2; }), 2);
    EXPECT_EQ(read->Made(), (std::vector<std::pair<int, int>>{{1, 0}, {3, 0}}));
}

} // namespace
