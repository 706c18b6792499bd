// Trunk allocation's costs: a talk key to its queued request with many requests held, an
// allocation of 30 local by 30 remote functions with its crosspoints, and the remote party-line
// follow-up of one client among 100 on one remote party line.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/trunking/kelvotrunkallocation.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Drives CKelvoTrunkAllocation directly, through an outlet and a link that live in memory and only
// count what is sent. World sets up the global configuration, the labels and the client ports, and
// each benchmark creates its allocation after it, so that the allocation is destroyed first and
// never outlives the outlet it points to. Work enters by SetRemoteCrosspoint, by Dispatch with
// hand-built messages, or by Check_Rem_PL. The 101 clients are numbers 0 to 99 and the trunk
// client, 100.
constexpr int kClients = 101;
constexpr int kTrunkClient = 100;
constexpr int kRemotePorts = 100;
constexpr int kFirstRemote = 11000;
constexpr int kRemotePartyLine = 11500;

// Accepts every message and drops its content, so the timings hold no socket work. Send returns
// true because the count is raised before it is compared with 0.
class CountingLink : public ITrunkMasterLinkPort {
public:
    uint32_t GetLinkNumber() const override { return 0; }
    bool Send(uint8_t, const std::vector<uint8_t>&) override { return ++sent != 0; }
    bool AcceptsOutOfServiceTrunks() const override { return true; }
    uint64_t sent = 0;
};

// Always connected, with its own member as the active link; the pointer it hands out is valid only
// as long as the outlet.
class ConnectedOutlet : public ITrunkMasterOutlet {
public:
    bool IsConnected() const override { return true; }
    ITrunkMasterLinkPort* GetActiveLink() override { return &link; }
    uint16_t GetIntercomSize() const override { return 1000; }
    CountingLink link;
};

// Fields not given here stay zero. The ids and indexes are narrowed to the record's field sizes,
// so callers must stay within them.
void StoreLabel(CConfigurationData& configuration, int labelId, int systemType, int category, int index, uint8_t deviceType)
{
    LabelInfo label{};
    label.labelId = uint16_t(labelId);
    label.systemType = uint8_t(systemType);
    label.labelCategory = uint8_t(category);
    label.labelType = deviceType;
    label.labelIndex = int16_t(index);
    configuration.StoreLabelInfo(labelId, &label, sizeof label);
}

/** 100 panels and a trunk port client (100), 100 ports and a party line of matrix 0. */
class World {
public:
    World()
    {
        SetConfigurationData(&configuration);
        // The label ids come in three separate ranges: clients from 10000 to 10100, remote ports
        // from 11000 to 11099, and the party line at 11500.
        for (int client = 0; client < kClients; ++client)
            StoreLabel(configuration, 10000 + client, SYSTEM_TYPE_TOLVANIC, 0, client, client == kTrunkClient ? 53 : 10);
        for (int port = 0; port < kRemotePorts; ++port)
            StoreLabel(configuration, kFirstRemote + port, SYSTEM_TYPE_KELVO, 0, port, 0);
        StoreLabel(configuration, kRemotePartyLine, SYSTEM_TYPE_KELVO, 1, 0, 0);
        // Comes after the labels, so the ports are created from a configuration that already
        // describes every client.
        CreateClientPorts(configuration);
    }
    ~World()
    {
        // Undoes the constructor in reverse: the ports go while the configuration is still
        // installed, and the global pointer is cleared before the member it points to is
        // destroyed.
        DeleteClientPorts();
        SetConfigurationData(nullptr);
    }

    CConfigurationData configuration;
    ConnectedOutlet outlet;
};

void BM_TalkKeyToQueuedRequest(benchmark::State& state)
{
    const auto owned = std::make_unique<World>(); // the configuration is too large for the stack
    World& world = *owned;
    CKelvoTrunkAllocation allocation(&world.outlet);
    const int items = int(state.range(0));
    // Walks all clients for one port before taking the next port: n = 1234 gives client 34 and
    // port 12. With 10,000 items each of the 100 x 100 pairs comes up exactly once.
    for (int n = 0; n < items; ++n)
        allocation.SetRemoteCrosspoint(n % kTrunkClient, 0, kFirstRemote + n / kTrunkClient % kRemotePorts);
    // A pair outside the filled ones: client 0 to the party line.
    for (auto _ : state) {
        allocation.SetRemoteCrosspoint(0, 0, kRemotePartyLine);
        allocation.SetRemoteCrosspoint(0, 1, kRemotePartyLine);
    }
    state.counters["items"] = double(allocation.GetRequests().Count());
    // Each round makes two calls, so the rate is per call and not per pair of calls.
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_TalkKeyToQueuedRequest)->Arg(0)->Arg(1000)->Arg(10000);

// Builds a header, the number of locals with 3 bytes for each, then the number of remotes with 4
// bytes for each. Numbers in the message count from 1, so client 100 is written as 101 and index 0
// as 1. Allocation(30, 30) is 5 + 90 + 1 + 120 = 216 bytes; Allocation(0, 0) is 6 bytes with both
// counts zero. Each count has to fit in one byte.
std::vector<uint8_t> Allocation(int locals, int remotes)
{
    std::vector<uint8_t> message = {0, kTrunkClient + 1, 0, 0, uint8_t(locals)};
    for (int i = 0; i < locals; ++i)
        message.insert(message.end(), {0, 0, uint8_t(i + 1)});
    message.push_back(uint8_t(remotes));
    for (int j = 0; j < remotes; ++j)
        message.insert(message.end(), {1, 0, 0, uint8_t(j + 1)});
    return message;
}

void BM_Allocation30x30WithCrosspoints(benchmark::State& state)
{
    const auto owned = std::make_unique<World>();
    World& world = *owned;
    CKelvoTrunkAllocation allocation(&world.outlet);
    // The trunk client goes online and its trunk is defined once, before the timing, because the
    // messages in the loop all refer to that trunk.
    GetClientPort(kTrunkClient)->GoOnline();
    const std::vector<uint8_t> define = {0, kTrunkClient + 1, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0};
    allocation.Dispatch(world.outlet.link, TM2MC_TRUNK_DEFINITIONS_MESSAGE, define.data(), define.size());
    const std::vector<uint8_t> full = Allocation(30, 30), empty = Allocation(0, 0);
    std::vector<uint8_t> crosspoints = {0, kTrunkClient + 1, 30};
    crosspoints.insert(crosspoints.end(), 16, 0x0F);
    for (auto _ : state) {
        // The order matters: the crosspoints refer to the functions just allocated, and the empty
        // allocation lets the next round start from nothing. The time of a round therefore
        // includes taking everything down.
        allocation.Dispatch(world.outlet.link, TM2MC_TRUNK_ALLOCATION_MESSAGE, full.data(), full.size());
        allocation.Dispatch(world.outlet.link, TM2MC_TRUNK_CROSSPOINTS_MESSAGE, crosspoints.data(), crosspoints.size());
        // Emptied again, crosspoints and all, for the next round.
        allocation.Dispatch(world.outlet.link, TM2MC_TRUNK_ALLOCATION_MESSAGE, empty.data(), empty.size());
    }
    GetClientPort(kTrunkClient)->GoOffline();
}
BENCHMARK(BM_Allocation30x30WithCrosspoints);

void BM_RemotePartyLineFollowUp(benchmark::State& state)
{
    const auto owned = std::make_unique<World>();
    World& world = *owned;
    CKelvoTrunkAllocation allocation(&world.outlet);
    // Puts all 100 panels on the party line first, so that the follow-up of client 0 is timed with
    // the other 99 present.
    for (int client = 0; client < kTrunkClient; ++client) {
        allocation.SetRemoteCrosspoint(client, 0, kRemotePartyLine);
        allocation.SetRemoteCrosspoint(client, 2, kRemotePartyLine);
    }
    for (auto _ : state) {
        // The calls differ only in the last argument, so a round's time is the sum of both cases.
        allocation.Check_Rem_PL(0, kRemotePartyLine, 3, false);
        allocation.Check_Rem_PL(0, kRemotePartyLine, 3, true);
    }
}
BENCHMARK(BM_RemotePartyLineFollowUp);

} // namespace
