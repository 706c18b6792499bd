#include "hallisto/trunking/forcedlistenpairing.h"

#include <algorithm>

namespace {

constexpr uint16_t kTrunkPorts[] = {48, 49, 50, 51, 52, 53, 171, 172};
constexpr uint16_t kClients[] = {30, 31, 32, 45, 46, 47, 116, 168};
constexpr ForcedListenPair kPorts[] = {{115, 30}, {116, 46}, {122, 116}, {123, 32}, {124, 47}, {132, 45}, {195, 31}, {528, 168}};
constexpr uint16_t kPartyLineListeners[] = {30, 32, 45, 47, 46, 116};
constexpr uint16_t kSpecialListListeners[] = {46, 45, 30, 47};

constexpr ForcedListenPairing kPairing{11, kTrunkPorts, kClients, kPorts, 60, kPartyLineListeners, 39, kSpecialListListeners};

bool Contains(std::span<const uint16_t> values, int value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

} // namespace

bool ForcedListenPairing::IsTrunkPort(int port) const
{
    return Contains(trunkPorts, port);
}

bool ForcedListenPairing::IsClient(int client) const
{
    return Contains(clients, client);
}

int ForcedListenPairing::ClientOfPort(int remotePortIndex) const
{
    for (const ForcedListenPair& pair : ports)
        if (pair.remotePortIndex == remotePortIndex)
            return pair.localClient;
    return -1;
}

const ForcedListenPairing& GetForcedListenPairing()
{
    return kPairing;
}
