// The console places of the session table: a place whose session's rights were withdrawn is freed,
// master flag and all, for the next login, even while its session is busy elsewhere; a login again
// under another credential is held to that credential's bounds.

#include "hallisto/core/administration/administrationsessiontable.h"
#include "hallisto/core/administration/sysadminconnectionhandler.h"

#include "common/administrationmessages.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace sessiontable {

using Loss = CAdministrationSessionTable::Loss;

struct Lost {
    const CSysAdminConnectionHandler* session;
    int index;
    Loss loss;
};

TEST(SessionTableTest, APlaceWhoseRightsWereWithdrawnIsFreedMasterFlagAndAllForTheNextLogin)
{
    // The table knows sessions by address only: storage stands in for them.
    alignas(CSysAdminConnectionHandler) static unsigned char storage[7][sizeof(CSysAdminConnectionHandler)];
    auto session = [](int n) { return reinterpret_cast<CSysAdminConnectionHandler*>(storage[n]); };
    std::set<int> withdrawn;
    const auto entitled = [&withdrawn](const ConsoleLogin& login) { return withdrawn.count(login.userIndex) == 0; };
    std::vector<Lost> lost;
    const auto record = [&lost](CSysAdminConnectionHandler& displaced, int index, Loss loss) {
        lost.push_back({&displaced, index, loss});
    };

    CAdministrationSessionTable table;
    // The system administrator and four master sessions, each a client of its own.
    ASSERT_EQ(table.Take(session(0), true, record, entitled, ConsoleLogin{kMasterAdministrator, -1, MASTER_PRIVILEGES, 0}), 0);
    for (int n = 1; n < CAdministrationSessionTable::kEntries; ++n)
        ASSERT_EQ(table.Take(session(n), true, record, entitled, ConsoleLogin{n, 11000 + n, MASTER_PRIVILEGES, 0}), n);
    EXPECT_EQ(table.Take(session(5), true, record, entitled, ConsoleLogin{5, 11005, MASTER_PRIVILEGES, 0}), -1)
        << "no place of a master is taken";
    EXPECT_TRUE(lost.empty());

    // The third is demoted: its place goes to the next login, a master's or not.
    withdrawn.insert(2);
    EXPECT_EQ(table.Take(session(6), false, record, entitled, ConsoleLogin{6, 11006, STANDARD_PRIVILEGES, 0}), 2);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].session, session(2));
    EXPECT_EQ(lost[0].index, 2);
    EXPECT_EQ(lost[0].loss, Loss::Withdrawn);
    EXPECT_FALSE(table.Release(2, session(2))) << "the withdrawn session owns no place any more";
    EXPECT_EQ(table.GetUsedCount(), CAdministrationSessionTable::kEntries);

    // A login again under new rights is judged on them.
    ASSERT_TRUE(table.Relogin(1, session(1), false, ConsoleLogin{7, 11007, STANDARD_PRIVILEGES, 0}));
    withdrawn.insert(7);
    EXPECT_EQ(table.Take(session(5), true, record, entitled, ConsoleLogin{5, 11005, MASTER_PRIVILEGES, 0}), 1);

    // A login again under another credential counts against that credential's places, and the
    // system administrator's place never goes to a label.
    EXPECT_TRUE(table.Relogin(2, session(6), false, ConsoleLogin{5, 11005, STANDARD_PRIVILEGES, 0}));
    EXPECT_FALSE(table.Relogin(3, session(3), false, ConsoleLogin{5, 11005, STANDARD_PRIVILEGES, 0}));
    EXPECT_FALSE(table.Relogin(0, session(0), false, ConsoleLogin{8, 11008, STANDARD_PRIVILEGES, 0}));
    EXPECT_TRUE(table.Relogin(0, session(0), true, ConsoleLogin{kMasterAdministrator, -1, MASTER_PRIVILEGES, 0}));
}

} // namespace sessiontable
