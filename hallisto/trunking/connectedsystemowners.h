#pragma once
// The connected-systems set (message 3004) has more than one writer: the trunk-master link sets
// bits 32+m for remote matrices, the Delec trunks bits 64+s for their systems, and matrices 32-37
// share bits 64-69 with Delec systems 0-5. Each owner keeps its own bits here and the shared set
// holds their OR, so neither owner clears a bit the other still holds.

#include <cstdint>

enum class ConnectedSystemOwner : uint8_t { KelvoTrunkMaster = 0, Delec = 1 };

/** Sets or clears one owner's bit; the shared set changes only when the OR of the owners does. */
void SetConnectedSystemBit(ConnectedSystemOwner owner, uint16_t bit, bool on);
/** Clears every bit the owner holds, keeping those another owner holds. */
void ClearConnectedSystemBits(ConnectedSystemOwner owner);
/** Whether the owner holds the bit. */
bool HasConnectedSystemBit(ConnectedSystemOwner owner, uint16_t bit);
