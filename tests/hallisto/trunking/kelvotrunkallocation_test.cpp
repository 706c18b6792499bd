// Trunk allocation on the per-client objects, with a recording trunk-master link: requests from
// keys, trunk ports and their crosspoints, busy and call tallies, remote party lines, dialling
// both ways, forced listens, function activity, and what bad messages leave unchanged.

#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/softwareversion.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/trunking/kelvoconnectionhandler.h"
#include "hallisto/trunking/kelvotrunkallocation.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "support/clientportfixture.h"
#include "support/clientsessionserver.h"
#include "support/configurationfixture.h"
#include "support/testpanel.h"
#include "support/trunkmastersimulator.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using Item = tagTrunkAllocationRequestListItem;

// Client numbers count from 0, while the messages count from 1. The helpers below add the 1, so
// expected bytes read one higher than these values: client 9 appears as 000a.
enum Clients { A = 0, B = 1, LINE = 2, RADIO = 3, TRUNK = 9, C30 = 30, C45 = 45 };
constexpr uint16_t kTrunkPortNumber = TRUNK + 1;
// The two bytes differ, so a swapped byte order would show up in the expected text.
constexpr uint16_t kTrunkNumber = 0x0107;
constexpr int kR = 10500;       // port 5 of matrix 0
constexpr int kR2 = 10501;      // port 6 of matrix 0
constexpr int kPL = 10502;      // party line 2 of matrix 0
constexpr int kPL2 = 10503;     // party line 3 of matrix 0
constexpr int kPort115 = 10504; // port 115 of matrix 11
constexpr int kLocalPartyLine = 10100;
constexpr int kFixedGroup = 10150;
const uint32_t kVersion = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);

// Test double for the link: it keeps what the allocation sends, in order, for comparison as text.
// Send reports success whatever it is given, so a refused send is not covered here.
class RecordingLink : public ITrunkMasterLinkPort {
public:
    uint32_t GetLinkNumber() const override { return 0; }
    bool Send(uint8_t id, const Bytes& payload) override
    {
        sent.push_back({id, payload});
        return true;
    }
    bool AcceptsOutOfServiceTrunks() const override { return outOfServiceTrunks; }

    /** What was sent, as "id:hex", taken out. */
    std::vector<std::string> Take()
    {
        // Taking empties the record, so two calls in a row see separate stretches of traffic. A
        // test that cares about one step clears or takes the earlier messages first.
        std::vector<std::string> texts;
        for (const auto& [id, payload] : sent)
            texts.push_back(std::to_string(id) + ":" + HexText(payload));
        sent.clear();
        return texts;
    }

    std::vector<std::pair<uint8_t, Bytes>> sent;
    bool outOfServiceTrunks = true;
};

// The link object stays the same while the connected flag changes, so messages recorded before a
// simulated loss remain in the record until they are taken.
class RecordingOutlet : public ITrunkMasterOutlet {
public:
    bool IsConnected() const override { return connected; }
    ITrunkMasterLinkPort* GetActiveLink() override { return hasLink ? &link : nullptr; }
    uint16_t GetIntercomSize() const override { return 640; }

    RecordingLink link;
    bool connected = true;
    bool hasLink = true;
};

// Numbers in these messages go high byte first: 0x0107 becomes 01 07.
Bytes U16(uint16_t value)
{
    return {uint8_t(value >> 8), uint8_t(value)};
}

// A braced part is a list of byte values, so {1, 0} adds two bytes. Repeated bytes need
// parentheses: Bytes(8, 0) adds eight zeros.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

/** 5 with local clients (type 0) and remote ports of matrix 0. */
Bytes Allocation(uint16_t port, std::vector<int> locals, std::vector<int> remotePorts)
{
    // For port 10, client 0 and remote port 5 this gives 000a 0000 01, 00 0001, 01, 01 00 0006. A
    // local entry takes 3 bytes and a remote one 4. Tests that patch single bytes rely on these
    // offsets: the first local type is byte 5, and the last remote type is the third byte from the
    // end.
    Bytes message = Cat({U16(port), {0, 0, uint8_t(locals.size())}});
    for (int local : locals)
        message = Cat({message, {0}, U16(uint16_t(local + 1))});
    message.push_back(uint8_t(remotePorts.size()));
    for (int remote : remotePorts)
        message = Cat({message, {1, 0}, U16(uint16_t(remote + 1))});
    return message;
}

/** The 12-byte 2 of client `local` towards a port of matrix 0. */
std::string Request(uint16_t trunk, uint8_t flags, int local, int remotePort = 5)
{
    // In the flags byte bit 0 is talk and bit 1 is listen, while bit 2 is set in each expected
    // request. So 0x05 is talk, 0x06 listen, 0x07 both, and 0x04 a release of both. Trunk 0 means
    // that no trunk is known yet.
    return "2:" + HexText(Cat({U16(trunk), {flags, 0, 0, 0}, U16(uint16_t(local + 1)), {1, 0}, U16(uint16_t(remotePort + 1))}));
}

// Shared setup for the allocation tests: clients, remote labels and ports exist, but nobody is
// logged in and no trunk is defined. Each test does both itself, because several depend on one of
// them being absent or on their order.
class TrunkAllocationTest : public ClientPortFixture {
public:
    TrunkAllocationTest()
    {
        // The type number decides how a client is treated: LINE, of type 101, accepts dial digits
        // and activation requests, while the type 10 clients receive call notifications instead.
        for (auto [client, type] : {std::pair{A, 10}, {B, 10}, {LINE, 101}, {RADIO, 52}, {TRUNK, 53}, {C30, 10}, {C45, 10}})
            AddTestClient(configuration, {client, uint8_t(type), u"C" + std::u16string(1, char16_t(u'A' + client % 26)), u"", u""});
        for (auto [label, matrix, category, index] :
             {std::tuple{kR, 0, 0, 5}, {kR2, 0, 0, 6}, {kPL, 0, 1, 2}, {kPL2, 0, 1, 3}, {kPort115, 11, 0, 115}}) {
            const LabelInfo remote = MakeFixtureLabel(label, SYSTEM_TYPE_KELVO, matrix, category, index);
            configuration.StoreLabelInfo(label, &remote, sizeof remote);
        }
        AddTestPartyLine(configuration, kLocalPartyLine, 0, u"PL");
        AddTestFixedGroup(configuration, kFixedGroup, 0, u"FG", {A, B});
        CreatePorts();
        // Both sets start empty, so a test sees just the out-of-service trunks it brought about
        // itself.
        GetOutOfServiceTrunks().ClearAll();
        GetOutOfServiceTrunkChanges().ClearAll();
    }

    // Calls Dispatch directly, so the message is handled before this returns. The path on which
    // messages can wait for the exchange lock is ProcessMessage, which has a test of its own.
    void Receive(uint8_t id, const Bytes& payload) { allocation.Dispatch(outlet.link, id, payload.data(), payload.size()); }

    /** Trunk port 9 defined with trunk 0x0107. */
    void Define() { Receive(TM2MC_TRUNK_DEFINITIONS_MESSAGE, Cat({U16(kTrunkPortNumber), U16(kTrunkNumber), Bytes(8, 0)})); }
    // Bit n of both masks refers to the nth local client of the last allocation, so an allocation
    // has to come first and the count must agree with it. With A and B allocated, talk 0x03 means
    // both and listen 0x02 means B.
    void Crosspoints(uint8_t count, Bytes talk, Bytes listen)
    {
        Receive(TM2MC_TRUNK_CROSSPOINTS_MESSAGE, Cat({U16(kTrunkPortNumber), {count}, talk, listen}));
    }

    Item ItemOf(int local, int remote) const { return allocation.GetRequests().Lookup(local, remote); }
    /** The trunk port client's talk (listen) labels. */
    std::vector<int> TrunkTalks() { return Members(Port(TRUNK).GetTalkLabels()); }
    std::vector<int> TrunkListens() { return Members(Port(TRUNK).GetListenLabels()); }
    // Returns client numbers, unlike the two helpers above, which return labels.
    std::vector<int> Heard(int client) { return Members(Port(client).GetTrunkedPartyLineSources().Copy()); }

    /** The busy states (1019 state 2) queued to a client, as label:on, taken out. */
    std::vector<std::string> Busy(int client)
    {
        // The label is in bytes 0 and 1, low byte first, and the on flag in byte 8. Draining also
        // discards the client's other queued messages, so a test that needs those has to collect
        // them before calling this.
        std::vector<std::string> states;
        for (const FramedMessage& m : Drain(Port(client).GetQueue()))
            if (m.id == LINE_STATE_INDICATION && m.payload.size() == 12 && m.payload[4] == 2)
                states.push_back(std::to_string(m.payload[0] | m.payload[1] << 8) + ":" + std::to_string(m.payload[8]));
        return states;
    }

    RecordingOutlet outlet;
    // Declared after the outlet because it keeps a pointer to it: members are destroyed in reverse
    // order, so the outlet outlives the allocation.
    CKelvoTrunkAllocation allocation{&outlet};
};

std::vector<int> Labels(std::initializer_list<int> clients)
{
    std::vector<int> labels;
    // A port's label sets hold labels less 10000, so the expected values need the same shift
    // before they can be compared.
    for (int client : clients)
        labels.push_back(TestLabelId(client) - 10000);
    return labels;
}

// Keys.

struct KeyStep {
    // Type 0 sets talk, 1 clears it and 2 sets listen.
    int type;       // crosspoint type 0-3 from A to R; -1: allocation of A and R on trunk port 9
    // The connection state in force while this step runs, so a case can lose the link between two
    // keys.
    bool connected;
};
struct KeyCase {
    // Becomes part of the test's name, so it must be unique within the suite and made of letters
    // and digits.
    const char* name;
    std::vector<KeyStep> steps;
    std::vector<std::string> sent; // by the last step
    int state;                     // 255: no item
    int talk, listen;
    std::vector<std::string> busy; // 1019 at A over all steps
};

class TrunkKeyTest : public TrunkAllocationTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TrunkKeyTest, KeysGiveTheRequestBytesAndItemStates)
{
    const KeyCase& c = GetParam();
    LogIn(A, kVersion);
    LogIn(TRUNK, kVersion);
    Define();
    for (const KeyStep& step : c.steps) {
        // Clearing before each step leaves just the last step's messages for the comparison. The
        // busy messages are not cleared and add up over the steps.
        outlet.link.sent.clear();
        outlet.connected = step.connected;
        // A negative type plays the master's part: instead of a key press, an allocation arrives
        // for the same client and label.
        if (step.type < 0)
            Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A}, {5}));
        else
            allocation.SetRemoteCrosspoint(A, step.type, kR);
    }
    EXPECT_EQ(outlet.link.Take(), c.sent);
    const Item item = ItemOf(A, kR);
    EXPECT_EQ(item.state, c.state);
    EXPECT_EQ(item.talk, c.talk);
    EXPECT_EQ(item.listen, c.listen);
    EXPECT_EQ(Busy(A), c.busy);
}

// Label 10500 with its on flag at 0. A key pressed offline queues this too, whereas losing the
// link with a request outstanding queues the 1.
const std::string kBusyOff = std::to_string(kR) + ":0";

// The cases follow one item through its life. Online keys change flags on a single item and send
// the full new state, not the difference. A release that leaves neither talk nor listen removes
// the item: it sends a request with flags 0x04 when the trunk is known, a deallocation (3) with
// trunk 0 when the item was pending, and nothing when offline.
INSTANTIATE_TEST_SUITE_P(
    Keys, TrunkKeyTest,
    ::testing::Values(
        KeyCase{"TalkOnline", {{0, true}}, {Request(0, 0x05, A)}, 1, 1, 0, {}},
        KeyCase{"TalkThenListenKeepOneItem", {{0, true}, {2, true}}, {Request(0, 0x07, A)}, 1, 1, 1, {}},
        KeyCase{"ReleasingTalkKeepsTheListen", {{0, true}, {2, true}, {1, true}}, {Request(0, 0x06, A)}, 1, 0, 1, {}},
        KeyCase{"OfflineKeyIsPendingAndSendsNothing", {{0, false}}, {}, 2, 1, 0, {kBusyOff}},
        KeyCase{"PendingReleaseDeallocates", {{0, false}, {1, true}}, {"3:" + HexText(Cat({U16(0), {0}, U16(1), {1, 0}, U16(6)}))}, 255, 0, 0,
                {kBusyOff, kBusyOff}},
        KeyCase{"AllocatedReleaseNamesTheTrunk", {{0, true}, {-1, true}, {1, true}}, {Request(kTrunkNumber, 0x04, A)}, 255, 0, 0, {}},
        KeyCase{"AllocationOfAPendingItemEndsTheBusy", {{0, false}, {-1, true}}, {}, 3, 1, 0, {kBusyOff, kBusyOff}},
        KeyCase{"ReleaseWithoutItemIsIgnored", {{1, true}}, {}, 255, 0, 0, {}},
        KeyCase{"OfflineReleaseSendsNothing", {{0, true}, {1, false}}, {}, 255, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrunkAllocationTest, SecondClientGetsTheTrunkThatAlreadyServesItsLabel)
{
    LogIn(TRUNK, kVersion);
    Define();
    allocation.SetRemoteCrosspoint(A, 0, kR);
    // B is allocated here before it has pressed a key, so it has no request item yet.
    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A, B}, {5}));
    // The upper half holds the trunk number and the lower half the trunk port's client number
    // counted from 0: 0x01070009.
    EXPECT_EQ(ItemOf(A, kR).trunkWord, uint32_t(kTrunkNumber) << 16 | TRUNK);
    outlet.link.sent.clear();
    allocation.SetRemoteCrosspoint(B, 0, kR);
    // The request carries 0x0107 instead of 0, because the port's allocation already joins B to
    // this label.
    EXPECT_EQ(outlet.link.Take(), std::vector<std::string>{Request(kTrunkNumber, 0x05, B)});
}

// Trunk ports.

TEST_F(TrunkAllocationTest, AllocationAndCrosspointsSwitchTheTrunkPortAndAShorterAllocationRemovesTheSurplus)
{
    // The port must be logged in for its label sets to change. The offline case has a test further
    // down.
    LogIn(TRUNK, kVersion);
    Define();
    EXPECT_EQ(allocation.TrunksDefined(), 1);
    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A, B}, {5}));
    Crosspoints(2, {0x03}, {0x02});
    EXPECT_EQ(TrunkTalks(), Labels({A, B}));
    EXPECT_EQ(TrunkListens(), Labels({B}));
    EXPECT_EQ(allocation.TrunksInUse(), 1);

    // No new crosspoint message follows: dropping B from the allocation must by itself take away
    // B's talk and listen, while A's talk carries on.
    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A}, {5}));
    EXPECT_EQ(TrunkTalks(), Labels({A}));
    EXPECT_TRUE(TrunkListens().empty());
    ASSERT_NE(allocation.GetTrunkInfo(TRUNK), nullptr);
    EXPECT_EQ(allocation.GetTrunkInfo(TRUNK)->GetLocalCount(), 1);

    // An allocation without local assignments empties the port; undefining it frees the counters.
    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {}, {}));
    EXPECT_TRUE(TrunkTalks().empty());
    // A matching count of 0 confirms the emptied port, after which the trunk no longer counts as
    // in use. It stays defined until the undefine message.
    Crosspoints(0, {}, {});
    EXPECT_EQ(allocation.TrunksInUse(), 0);
    Receive(TM2MC_TRUNK_UNDEFINE_MESSAGE, U16(kTrunkPortNumber));
    EXPECT_EQ(allocation.GetTrunkInfo(TRUNK), nullptr);
    EXPECT_EQ(allocation.TrunksDefined(), 0);
}

TEST_F(TrunkAllocationTest, CrosspointCountMismatchOnlyQueriesTheTrunk)
{
    LogIn(TRUNK, kVersion);
    Define();
    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A}, {5}));
    outlet.link.sent.clear();
    // One local client is allocated but the masks speak for two, so the bits cannot be matched to
    // clients. None is applied. Message 4 asks about port 000a instead.
    Crosspoints(2, {0x03}, {0x03});
    EXPECT_EQ(outlet.link.Take(), std::vector<std::string>{"4:000a"});
    EXPECT_TRUE(TrunkTalks().empty());
    EXPECT_EQ(allocation.TrunksInUse(), 0);
}

TEST_F(TrunkAllocationTest, OfflineTrunkPortKeepsItsFlagsAndLoginReappliesThem)
{
    // The trunk port is deliberately not logged in yet.
    Define();
    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A}, {5}));
    Crosspoints(1, {0x01}, {0x01});
    EXPECT_TRUE(TrunkTalks().empty());
    // The flags are stored although no label was switched, which is what allows the later login to
    // restore them.
    EXPECT_EQ(allocation.GetTrunkInfo(TRUNK)->GetLocal(0).talk, 1);

    // Out of service alone: byte offset 1, 2 bits, bit 1 set.
    allocation.ConnectedTurn();
    // Client 9 is bit 1 of byte 1, since 9 = 8 + 1. The text reads as offset 0001, 0002 bits,
    // value 02.
    EXPECT_EQ(outlet.link.Take(), std::vector<std::string>{"33:0001000202"});

    LogIn(TRUNK, kVersion);
    allocation.ConnectedTurn();
    EXPECT_EQ(TrunkTalks(), Labels({A}));
    EXPECT_EQ(TrunkListens(), Labels({A}));
    // The same position is sent again with the bit cleared. The next turn sends nothing, since
    // just changes are reported.
    EXPECT_EQ(outlet.link.Take(), std::vector<std::string>{"33:0001000200"});
    allocation.ConnectedTurn();
    EXPECT_TRUE(outlet.link.Take().empty());
}

TEST_F(TrunkAllocationTest, OnlyClientFunctionsAllocateRequests)
{
    // A party line's index 0 is not client 0's request.
    LogIn(TRUNK, kVersion);
    Define();
    allocation.SetRemoteCrosspoint(A, 0, kR);
    Bytes message = Allocation(kTrunkPortNumber, {A}, {5});
    // Byte 5 is the type of the first local entry. Its number, 1, still equals that of client A,
    // so the type alone tells the two apart.
    message[5] = ALPHA_PARTY_LINE;
    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, message);
    // The request must stay open: taking the party line for A would mark it allocated without a
    // trunk serving it.
    EXPECT_EQ(ItemOf(A, kR).state, Item::STATE_REQUESTED);
    EXPECT_EQ(allocation.GetTrunkInfo(TRUNK)->GetLocal(0).labelId, kLocalPartyLine);
}

// Busy tallies, the link's loss and the releases.

TEST_F(TrunkAllocationTest, BusyTalliesLinkLossAndTheReleaseOfEverything)
{
    LogIn(A, kVersion);
    LogIn(TRUNK, kVersion);
    Define();
    allocation.SetRemoteCrosspoint(A, 0, kR);
    // The local function followed by the remote one: client 0 and port 5 of matrix 0, which
    // together identify A's request. Both tally messages carry this same body.
    const Bytes functions = Cat({{0}, U16(A + 1), {1, 0}, U16(6)});
    Receive(TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE, functions);
    EXPECT_EQ(ItemOf(A, kR).state, Item::STATE_PENDING);
    Receive(TM2MC_KILL_BUSY_TALLY_MESSAGE, functions);
    // Ending the busy tally moves the item to allocated even though no allocation message has
    // arrived.
    EXPECT_EQ(ItemOf(A, kR).state, Item::STATE_ALLOCATED);
    const std::string on = std::to_string(kR) + ":1";
    EXPECT_EQ(Busy(A), (std::vector<std::string>{on, kBusyOff}));

    // 14 re-sends every request in list order; 15 re-sends a known one, deallocates another.
    allocation.SetRemoteCrosspoint(B, 2, kR2);
    // A second request for A, made after B's, so that list order can be told from an order by
    // client.
    allocation.SetRemoteCrosspoint(A, 2, kR2);
    outlet.link.sent.clear();
    Receive(TM2MC_CLEAR_PENDING_REQUESTS_MESSAGE, {});
    EXPECT_EQ(outlet.link.Take(), (std::vector<std::string>{Request(0, 0x05, A), Request(0, 0x06, B, 6), Request(0, 0x06, A, 6)}));
    Receive(TM2MC_VALIDATE_REQUEST_MESSAGE, Cat({U16(kTrunkPortNumber), {0}, U16(A + 1), {1, 0}, U16(6)}));
    // C30 has no such request, so the answer is a deallocation. It names the trunk number 0x0107
    // that belongs to port 10.
    Receive(TM2MC_VALIDATE_REQUEST_MESSAGE, Cat({U16(kTrunkPortNumber), {0}, U16(C30 + 1), {1, 0}, U16(6)}));
    EXPECT_EQ(outlet.link.Take(),
              (std::vector<std::string>{Request(0, 0x05, A), "3:" + HexText(Cat({U16(kTrunkNumber), {0}, U16(C30 + 1), {1, 0}, U16(6)}))}));

    outlet.connected = false;
    allocation.OnConnectionLost();
    EXPECT_EQ(ItemOf(A, kR).state, Item::STATE_PENDING);
    // The loss turns busy on for both of A's labels. B's request also becomes busy at B, so it
    // does not appear in this queue.
    EXPECT_EQ(Busy(A), (std::vector<std::string>{on, std::to_string(kR2) + ":1"}));

    allocation.ReleaseAll();
    std::vector<std::string> releases;
    for (const FramedMessage& m : Drain(Port(A).GetQueue()))
        if (m.id == RELEASE_REMOTE_TALK_REQUEST)
            releases.push_back(HexText(m.payload));
    // One release per label, the label low byte first. A merely listens to the second one, yet
    // gets the same kind of message for it.
    EXPECT_EQ(releases, (std::vector<std::string>{"0000" + HexText({uint8_t(kR & 0xFF), uint8_t(kR >> 8)}) + "0300",
                                                  "0000" + HexText({uint8_t(kR2 & 0xFF), uint8_t(kR2 >> 8)}) + "0300"}));
    EXPECT_EQ(allocation.TrunksDefined(), 0);
    // The trunk definitions are gone but the three request items remain: A's two and B's one.
    // Releasing them is left to the clients.
    EXPECT_EQ(allocation.GetRequests().Count(), 3u);
}

// A definition that finds the exchange lock taken waits, and what the link sends after it waits
// behind it; the connection's loss drops what waits, so that the next connection never receives it.
TEST_F(TrunkAllocationTest, MessagesWaitingBehindADefinitionGoWithTheLostConnection)
{
    LogIn(A, kVersion);
    LogIn(TRUNK, kVersion);
    allocation.SetRemoteCrosspoint(A, 0, kR);
    CKelvoConnectionHandler lost(0);
    // Goes through ProcessMessage, because that is where a definition can find the lock taken and
    // be put aside.
    const auto receive = [&](uint8_t id, const Bytes& payload) { allocation.ProcessMessage(lost, id, payload.data(), payload.size()); };
    {
        std::promise<void> taken, release;
        // Another thread has to own the lock, since the test thread is the one that must find it
        // taken.
        std::thread holder([&] {
            std::lock_guard lock(configuration.GetExchangeLock());
            taken.set_value();
            release.get_future().wait();
        });
        // Waiting here rules out a race: without it the definition could arrive before the lock is
        // held and be handled at once.
        taken.get_future().wait();
        receive(TM2MC_TRUNK_DEFINITIONS_MESSAGE, Cat({U16(kTrunkPortNumber), U16(kTrunkNumber), Bytes(8, 0)}));
        receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A}, {5}));
        // Let go after both messages are in, so the allocation had to line up behind the waiting
        // definition.
        release.set_value();
        holder.join();
    }
    EXPECT_EQ(allocation.TrunksDefined(), 0) << "the definition waits for the turn";

    outlet.connected = false;
    // The loss is reported between two connected phases. The turn that follows would apply
    // whatever was still waiting.
    allocation.OnConnectionLost();
    outlet.connected = true;
    allocation.ConnectedTurn();
    // The definition has taken effect, but the allocation that waited behind it has not. The
    // request is pending because of the loss.
    ASSERT_NE(allocation.GetTrunkInfo(TRUNK), nullptr) << "a defined trunk outlives a brief loss";
    EXPECT_EQ(allocation.GetTrunkInfo(TRUNK)->GetLocalCount(), 0) << "the lost connection's allocation was applied";
    EXPECT_EQ(ItemOf(A, kR).state, Item::STATE_PENDING);

    // The next connection's messages are handled at once.
    receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A}, {5}));
    EXPECT_EQ(allocation.GetTrunkInfo(TRUNK)->GetLocalCount(), 1);
    EXPECT_EQ(ItemOf(A, kR).state, Item::STATE_ALLOCATED);
}

// Dialling.

TEST(TrunkDialTextTest, ConvertsBothWaysAndRefusesWhatDoesNotFit)
{
    // A p becomes one equals sign and a P five of them.
    EXPECT_EQ(TrunkDialText("1p2*#0"), "1=2*#0");
    EXPECT_EQ(TrunkDialText("P9"), "=====9");
    // Characters that cannot be dialled are dropped, and that includes a literal equals sign in
    // the input.
    EXPECT_EQ(TrunkDialText("a=?-5"), "5");
    EXPECT_EQ(TrunkDialText(std::string(254, '1').c_str()), std::string(254, '1'));
    EXPECT_EQ(TrunkDialText(std::string(255, '1').c_str()), std::nullopt);
    // The limit applies to the converted text: 50 times 5 plus 5 digits makes 255, one too many,
    // although the input has just 55 characters.
    EXPECT_EQ(TrunkDialText((std::string(50, 'P') + "12345").c_str()), std::nullopt);
    // Code 10 is the digit 0, while code 0 itself gives nothing. Codes 11, 12 and the equals sign
    // become *, # and p, and the others here are skipped.
    const Bytes codes = {1, 9, 10, 11, 12, '=', '>', '?', 0, 13};
    EXPECT_EQ(DialTextFromCodes(codes.data(), codes.size()), "190*#p");
}

TEST_F(TrunkAllocationTest, DialRequestsGoOnlyOverAnAllocatedTrunk)
{
    LogIn(TRUNK, kVersion);
    Define();
    allocation.SetRemoteCrosspoint(A, 0, kR);
    outlet.link.sent.clear();
    // The item exists but is merely requested, so there is no trunk to dial over and nothing is
    // sent.
    allocation.SendDialRequest(A, kR, "12");
    EXPECT_TRUE(outlet.link.Take().empty());

    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A}, {5}));
    outlet.link.sent.clear();
    allocation.SendDialRequest(A, kR, "1p#");
    allocation.SendDialRequest(A, kR, nullptr);
    allocation.SendDialRequest(A, kR, std::string(255, '1').c_str());
    // After the local function, the remote one and trunk 0107 comes a one-byte count. For 1p# it
    // is 04: a leading 3e, then 01, 3d and 0c. A null text sends the single code 3f. With the
    // leading code, 254 characters fill the count byte at 255, and the longer text is not sent.
    EXPECT_EQ(outlet.link.Take(), (std::vector<std::string>{"9:000001010000060107043e013d0c", "9:000001010000060107013f"}));
}

TEST_F(TrunkAllocationTest, RemoteDialRequestFillsOnlyALoggedInSipDevice)
{
    LogIn(A, kVersion);
    LogIn(LINE, kVersion);
    const auto dial = [&](int client, Bytes codes) {
        // The callee is the second number, counted from 1, and the code count directly precedes
        // the codes.
        Receive(TM2MC_TIF_DIAL_REQUEST_FROM_REMOTE_MATRIX_MESAGE, Cat({{0, 0}, U16(1), U16(uint16_t(client + 1)), {0, 0, uint8_t(codes.size())}, codes}));
    };
    dial(LINE, {5, 10, '=', 12});
    EXPECT_EQ(Port(LINE).TakePendingDialSequence(), "50p#");
    // A is logged in too, but it is a panel, so the digits are not stored.
    dial(A, {5});
    EXPECT_EQ(Port(A).TakePendingDialSequence(), "");
    // With 26 codes the sequence is refused whole, not cut to the 25 that are accepted below.
    // Reading takes the stored text out, so an empty result here cannot hide an older sequence.
    dial(LINE, Bytes(26, 1));
    EXPECT_EQ(Port(LINE).TakePendingDialSequence(), "");
    dial(LINE, Bytes(25, 1));
    EXPECT_EQ(Port(LINE).TakePendingDialSequence(), std::string(25, '1'));
}

// Call tallies.

TEST_F(TrunkAllocationTest, IncomingCallTallyNotifiesPanelsAndRaisesActivationRequestsAtInterfaces)
{
    LogIn(A, kVersion);
    LogIn(LINE, kVersion);
    LogIn(TRUNK, kVersion);
    Define();
    const auto tally = [&](int callee, uint8_t status) {
        // The body holds the trunk port, the calling remote port 5, the callee, and a status that
        // is 1 for a call and 0 for its end.
        Receive(TM2MC_INCOMING_CALL_TALLY_MESSAGE, Cat({U16(kTrunkPortNumber), {1, 0}, U16(6), {0}, U16(uint16_t(callee + 1)), {0, status}}));
    };
    tally(A, 1);
    EXPECT_EQ(allocation.GetTrunkInfo(TRUNK)->GetCallNotifications().size(), 1u);
    tally(A, 0);
    tally(A, 0); // never added: logged, nothing changes
    std::vector<uint16_t> calls;
    for (const FramedMessage& m : Drain(Port(A).GetQueue()))
        if (m.id == CALL_NOTIFICATION_ON || m.id == CALL_NOTIFICATION_OFF)
            calls.push_back(m.id);
    // The second off still reaches the panel although no call was recorded, so a panel can receive
    // more offs than ons.
    EXPECT_EQ(calls, (std::vector<uint16_t>{CALL_NOTIFICATION_ON, CALL_NOTIFICATION_OFF, CALL_NOTIFICATION_OFF}));
    EXPECT_TRUE(allocation.GetTrunkInfo(TRUNK)->GetCallNotifications().empty());

    tally(LINE, 1);
    // An interface gets a request flag instead of a call notification, and the trunk records it in
    // a separate list. That record is what lets the undefine below clear the flag.
    EXPECT_TRUE(Port(LINE).IsInterfaceActivationRequested());
    EXPECT_EQ(allocation.GetTrunkInfo(TRUNK)->GetActivationRequests().size(), 1u);
    // Undefining the port takes back what it raised.
    Receive(TM2MC_TRUNK_UNDEFINE_MESSAGE, U16(kTrunkPortNumber));
    EXPECT_FALSE(Port(LINE).IsInterfaceActivationRequested());
}

// Remote party lines.

TEST_F(TrunkAllocationTest, ClientsOnOneRemotePartyLineHearEachOtherUnlessAnotherLineStillJoinsThem)
{
    LogIn(TRUNK, kVersion);
    Define();
    allocation.SetRemoteCrosspoint(A, 0, kPL);
    allocation.SetRemoteCrosspoint(B, 2, kPL);
    // Routes run one way, from talker to listener: A talks and B listens, so B hears A but A hears
    // nobody.
    EXPECT_EQ(Heard(B), std::vector<int>{A});
    EXPECT_TRUE(Heard(A).empty());

    // A port is no party line.
    allocation.SetRemoteCrosspoint(A, 0, kR);
    allocation.SetRemoteCrosspoint(B, 2, kR);
    // Ends a key on a port that both clients share. The party line route between them must survive
    // it.
    allocation.SetRemoteCrosspoint(A, 1, kR);
    EXPECT_EQ(Heard(B), std::vector<int>{A});

    // A second line joins them the same way: releasing the first keeps the route.
    allocation.SetRemoteCrosspoint(A, 0, kPL2);
    allocation.SetRemoteCrosspoint(B, 2, kPL2);
    // A's talk on the first line ends, but the second still joins the pair, so the route may go
    // just after the release that follows.
    allocation.SetRemoteCrosspoint(A, 1, kPL);
    EXPECT_EQ(Heard(B), std::vector<int>{A});
    allocation.SetRemoteCrosspoint(A, 1, kPL2);
    EXPECT_TRUE(Heard(B).empty());

    // A talker joins every listener of the line; the end-all call removes every route.
    allocation.SetRemoteCrosspoint(A, 2, kPL);
    // B has been listening to this line since the start of the test and A joined just now, so one
    // talk key has to create two routes.
    allocation.SetRemoteCrosspoint(C30, 0, kPL);
    EXPECT_EQ(Heard(A), std::vector<int>{C30});
    EXPECT_EQ(Heard(B), std::vector<int>{C30});
    // With -1 in both positions the call covers all routes instead of one client and label.
    allocation.Check_Rem_PL(-1, -1, 3, false);
    EXPECT_TRUE(Heard(A).empty());
    EXPECT_TRUE(Heard(B).empty());
}

TEST_F(TrunkAllocationTest, PartyLineRoutesFollowTheTrunkNumber)
{
    LogIn(TRUNK, kVersion);
    Define();
    allocation.SetRemoteCrosspoint(A, 0, kPL);
    Bytes message = Allocation(kTrunkPortNumber, {A}, {2});
    message[message.size() - 3] = ALPHA_PARTY_LINE;
    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, message);
    // A's request now carries trunk 0x0107 and B's carries 0. Equal labels are not enough for a
    // route: the trunk numbers must agree as well.
    allocation.SetRemoteCrosspoint(B, 2, kPL); // no trunk yet: another line
    EXPECT_TRUE(Heard(B).empty());
}

// Forced listens.

TEST_F(TrunkAllocationTest, PairedClientListensByForceWhileTheKeyIsOn)
{
    // The sets change on the trunking thread's turn, where it holds the exchange lock.
    allocation.SetRemoteCrosspoint(C45, 0, kPort115);
    const CBitSet* forced = configuration.GetForcedListens(C30);
    ASSERT_NE(forced, nullptr);
    // Still unset, because the key merely notes the change until the next turn.
    EXPECT_FALSE(forced->Test(C45));
    allocation.ConnectedTurn();
    EXPECT_TRUE(forced->Test(C45));
    // Off, on and off again before a single turn: the changes must be applied in order, so that
    // the last one decides.
    allocation.SetRemoteCrosspoint(C45, 1, kPort115);
    allocation.SetRemoteCrosspoint(C45, 0, kPort115);
    allocation.SetRemoteCrosspoint(C45, 1, kPort115);
    allocation.ConnectedTurn();
    EXPECT_FALSE(configuration.GetForcedListens(C30)->Test(C45));
}

// Function activity.

TEST_F(TrunkAllocationTest, MonitoredFunctionsReportAFirstStateAndThenChanges)
{
    // The body is the function type, its number counted from 1, and a flag that starts or stops
    // the monitoring.
    const auto monitor = [&](uint8_t type, int index, uint8_t flag) { Receive(TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE, Cat({{type}, U16(uint16_t(index + 1)), {flag}})); };
    monitor(ALPHA_PORT, A, 1);
    // The first state is sent on registration, without waiting for a turn, and even when it is
    // inactive.
    EXPECT_EQ(outlet.link.Take(), std::vector<std::string>{"19:00000100"});
    allocation.ConnectedTurn();
    EXPECT_TRUE(outlet.link.Take().empty());
    Port(A).SetAudioInputActive(true);
    allocation.ConnectedTurn();
    // The second turn sees the same activity and must add nothing, so the Take below finds one
    // message.
    allocation.ConnectedTurn();
    EXPECT_EQ(outlet.link.Take(), std::vector<std::string>{"19:00000101"});

    monitor(ALPHA_SPECIAL_LIST, 0, 1);
    allocation.ConnectedTurn();
    EXPECT_EQ(outlet.link.Take(), std::vector<std::string>{"19:03000101"});

    // Stopped before the activity ends, so that change goes unreported.
    monitor(ALPHA_PORT, A, 0);
    Port(A).SetAudioInputActive(false);
    allocation.ConnectedTurn();
    EXPECT_TRUE(outlet.link.Take().empty());
    EXPECT_FALSE(allocation.IsMonitored(TestLabelId(A)));
}

// Bad input.

TEST_F(TrunkAllocationTest, MalformedAndOutOfRangeMessagesChangeNothing)
{
    LogIn(TRUNK, kVersion);
    Define();
    // A working trunk is set up first, with an allocated request and a live crosspoint, so that a
    // wrongly accepted message would have something to disturb.
    allocation.SetRemoteCrosspoint(A, 0, kR);
    Receive(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(kTrunkPortNumber, {A}, {5}));
    Crosspoints(1, {0x01}, {0x00});
    outlet.link.sent.clear();
    // The entries mix bodies cut short, counts that promise more than follows, port numbers
    // outside the range (0 and 1001), a port without a trunk, and unknown types or status values.
    // Most target A, port 5 or trunk port 10, which are in use here.
    const std::vector<std::pair<uint8_t, Bytes>> bad = {
        {TM2MC_TRUNK_DEFINITIONS_MESSAGE, Cat({U16(0), U16(5), Bytes(8, 0)})},
        {TM2MC_TRUNK_DEFINITIONS_MESSAGE, Cat({U16(1001), U16(5), Bytes(8, 0)})},
        {TM2MC_TRUNK_DEFINITIONS_MESSAGE, Cat({U16(kTrunkPortNumber), U16(5)})},
        {TM2MC_TRUNK_UNDEFINE_MESSAGE, {0x00}},
        {TM2MC_TRUNK_UNDEFINE_MESSAGE, U16(1001)},
        {TM2MC_TRUNK_ALLOCATION_MESSAGE, Cat({U16(kTrunkPortNumber), {0, 0, 2, 0}, U16(1)})},
        {TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation(0, {B}, {5})},
        {TM2MC_TRUNK_CROSSPOINTS_MESSAGE, Cat({U16(kTrunkPortNumber), {1, 0x00}})},
        {TM2MC_TRUNK_CROSSPOINTS_MESSAGE, Cat({U16(1001), {1, 0x00, 0x00}})},
        {TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE, Cat({{0}, U16(A + 1), {1, 0}})},
        {TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE, Cat({{0}, U16(A + 1), {0, 0}, U16(6)})},
        {TM2MC_KILL_BUSY_TALLY_MESSAGE, Cat({{0}, U16(0), {1, 0}, U16(6)})},
        {TM2MC_INCOMING_CALL_TALLY_MESSAGE, Cat({U16(kTrunkPortNumber), {1, 0}, U16(6), {0}, U16(A + 1), {0, 2}})},
        {TM2MC_INCOMING_CALL_TALLY_MESSAGE, Cat({U16(kTrunkPortNumber), {1, 0}, U16(6), {0}, U16(A + 1), {0}})},
        {TM2MC_INCOMING_CALL_TALLY_MESSAGE, Cat({U16(3), {1, 0}, U16(6), {0}, U16(A + 1), {0, 1}})},
        {TM2MC_INCOMING_CALL_TALLY_MESSAGE, Cat({U16(kTrunkPortNumber), {1, 1}, U16(6), {0}, U16(A + 1), {0, 1}})},
        {TM2MC_TIF_DIAL_REQUEST_FROM_REMOTE_MATRIX_MESAGE, Cat({{0, 0}, U16(1), U16(LINE + 1), {0, 0, 5, 1}})},
        {TM2MC_VALIDATE_REQUEST_MESSAGE, Cat({U16(kTrunkPortNumber), {0}, U16(A + 1)})},
        {TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE, {0, 0}},
        {TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE, Cat({{7}, U16(1), {1}})},
        {TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE, Cat({{0}, U16(0), {1}})},
    };
    // The messages run one after another on the same state, which is checked once at the end. A
    // failure therefore does not say which entry caused it.
    for (const auto& [id, payload] : bad)
        Receive(id, payload);
    // A refused message gets no reply either, not even the trunk query that follows a well-formed
    // crosspoint message with the wrong count.
    EXPECT_TRUE(outlet.link.Take().empty());
    const Item item = ItemOf(A, kR);
    EXPECT_EQ(item.state, Item::STATE_ALLOCATED);
    EXPECT_EQ(allocation.TrunksDefined(), 1);
    EXPECT_EQ(allocation.TrunksInUse(), 1);
    EXPECT_EQ(TrunkTalks(), Labels({A}));
    EXPECT_EQ(allocation.GetTrunkInfo(TRUNK)->GetLocalCount(), 1);
    EXPECT_TRUE(allocation.GetTrunkInfo(TRUNK)->GetCallNotifications().empty());
    EXPECT_EQ(Port(LINE).TakePendingDialSequence(), "");
}

} // namespace
