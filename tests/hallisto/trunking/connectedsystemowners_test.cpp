#include "hallisto/core/clients/clientsets.h"
#include "hallisto/trunking/connectedsystemowners.h"

#include <gtest/gtest.h>

namespace {

TEST(ConnectedSystemOwnersTest, SharedBitStaysSetWhileAnyOwnerHoldsIt)
{
    CSharedBitSet& systems = GetConnectedSystems();
    systems.ClearAll();
    systems.TakeChanged();

    // Matrix 32 of the trunk master and Delec system 0 share bit 64.
    SetConnectedSystemBit(ConnectedSystemOwner::KelvoTrunkMaster, 64, true);
    SetConnectedSystemBit(ConnectedSystemOwner::KelvoTrunkMaster, 40, true);
    SetConnectedSystemBit(ConnectedSystemOwner::Delec, 64, true);
    EXPECT_TRUE(systems.TakeChanged());

    ClearConnectedSystemBits(ConnectedSystemOwner::KelvoTrunkMaster);
    EXPECT_TRUE(systems.Test(64));
    EXPECT_FALSE(systems.Test(40));
    EXPECT_TRUE(HasConnectedSystemBit(ConnectedSystemOwner::Delec, 64));
    EXPECT_FALSE(HasConnectedSystemBit(ConnectedSystemOwner::KelvoTrunkMaster, 64));

    // A second set of a bit already held changes nothing a reader must publish.
    systems.TakeChanged();
    SetConnectedSystemBit(ConnectedSystemOwner::KelvoTrunkMaster, 64, true);
    EXPECT_FALSE(systems.TakeChanged());

    SetConnectedSystemBit(ConnectedSystemOwner::Delec, 64, false);
    EXPECT_TRUE(systems.Test(64));
    SetConnectedSystemBit(ConnectedSystemOwner::KelvoTrunkMaster, 64, false);
    EXPECT_FALSE(systems.Test(64));
    EXPECT_TRUE(systems.IsEmpty());

    SetConnectedSystemBit(ConnectedSystemOwner::Delec, kConnectedSystemBits, true);  // out of range
    EXPECT_TRUE(systems.IsEmpty());
}

}  // namespace
