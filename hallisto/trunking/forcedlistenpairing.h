#pragma once
// A fixed pairing between some local clients and ports of one remote matrix (index 11): calls
// and keys towards these ports make a paired local client listen by force to the caller or to
// the pressing client. The pairing is data of this installation, kept in one table.

#include <cstdint>
#include <span>

struct ForcedListenPair {
    uint16_t remotePortIndex; // function index of a port of the paired matrix
    uint16_t localClient;
};

struct ForcedListenPairing {
    uint8_t matrixIndex;
    /** Trunk ports (client indexes) on which calls are paired. */
    std::span<const uint16_t> trunkPorts;
    /** The local clients that take part. */
    std::span<const uint16_t> clients;
    std::span<const ForcedListenPair> ports;
    /** The remote party line whose keys pair, and the clients that then listen, in order. */
    uint16_t partyLineIndex;
    std::span<const uint16_t> partyLineListeners;
    /** The remote special list whose keys pair, and the clients that then listen, in order. */
    uint16_t specialListIndex;
    std::span<const uint16_t> specialListListeners;

    bool IsTrunkPort(int port) const;
    bool IsClient(int client) const;
    /** The client paired with a remote port; -1 for none. */
    int ClientOfPort(int remotePortIndex) const;
};

const ForcedListenPairing& GetForcedListenPairing();
