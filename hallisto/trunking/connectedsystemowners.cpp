/*
 * Keeps one bit set for each owner and copies the OR of them into the shared connected-systems set
 * whenever an owner's bit is written. Change and publication happen under one lock, so two owners
 * writing the same bit cannot publish an outdated result. Bits past the set's size are ignored
 * when written and read as false.
 */
#include "hallisto/trunking/connectedsystemowners.h"

#include "hallisto/core/clients/clientsets.h"

#include <array>
#include <mutex>

namespace {

// The owner's enum value indexes the array directly, so a new owner needs a higher count and
// another initialiser below.
constexpr size_t kOwnerCount = 2;

struct OwnerBits {
    std::mutex lock;
    std::array<CBitSet, kOwnerCount> bits{CBitSet(kConnectedSystemBits), CBitSet(kConnectedSystemBits)};
};

OwnerBits& Owners()
{
    static OwnerBits owners;
    return owners;
}

// Called under the owners' lock, so the shared set always follows the OR of the owners' bits.
void Publish(OwnerBits& owners, uint16_t bit)
{
    bool any = false;
    for (const CBitSet& bits : owners.bits)
        any = any || bits.Test(bit);
    GetConnectedSystems().Assign(bit, any);
}

}  // namespace

void SetConnectedSystemBit(ConnectedSystemOwner owner, uint16_t bit, bool on)
{
    if (bit >= kConnectedSystemBits)
        return;
    OwnerBits& owners = Owners();
    std::lock_guard<std::mutex> guard(owners.lock);
    owners.bits[static_cast<size_t>(owner)].Assign(bit, on);
    Publish(owners, bit);
}

void ClearConnectedSystemBits(ConnectedSystemOwner owner)
{
    OwnerBits& owners = Owners();
    std::lock_guard<std::mutex> guard(owners.lock);
    CBitSet& bits = owners.bits[static_cast<size_t>(owner)];
    for (uint16_t bit = 0; bit < kConnectedSystemBits; ++bit) {
        // Bits the owner does not hold need no publishing, as their OR cannot change.
        if (!bits.Test(bit))
            continue;
        bits.Clear(bit);
        Publish(owners, bit);
    }
}

bool HasConnectedSystemBit(ConnectedSystemOwner owner, uint16_t bit)
{
    if (bit >= kConnectedSystemBits)
        return false;
    OwnerBits& owners = Owners();
    std::lock_guard<std::mutex> guard(owners.lock);
    return owners.bits[static_cast<size_t>(owner)].Test(bit);
}
