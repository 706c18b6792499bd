// Who hears a client's ring and connect tones.

#include "common/softwareversion.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/clients/clientsoundplayers.h"
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"
#include "support/clientportfixture.h"
#include "support/clientsessionserver.h"
#include "support/testpanel.h"
#include "support/wavefile.h"

namespace {

// Sets up a line, panels, an interface and a phone, then reads from the line's tone players which
// of them would hear a tone. The fixture stores the clients and the ring settings before it
// creates the ports, and logs clients in last. Each case then sets who listens, plays a tone on
// the line's port and compares Hearing() with the expected client numbers.
enum Clients { LINE = 0, PANEL = 1, QUIET_PANEL = 2, IDLE_PANEL = 3, GATE = 4, PHONE = 5, AWAY_PANEL = 6 };
constexpr int kPartyLine = 10500;
const uint32_t kLinux = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);
using Player = CClientSoundPlayers::Player;

class ClientPortTonesTest : public ClientPortFixture {
public:
    ClientPortTonesTest()
    {
        CPreRecordedAudioSource::SetTargetSampleRate(16000);
        for (const char* name : {"Ring.wav", "Connect.wav", "Disconnect.wav"})
            WriteWholeFile(sounds.File(name), MakeWaveFile(16000, std::vector<int16_t>(160, 1)));
        AddTestClient(configuration, {LINE, 101, u"Line", u"line", u"l"});
        AddTestClient(configuration, {PANEL, 10, u"Panel", u"panel", u"p"});
        AddTestClient(configuration, {QUIET_PANEL, 10, u"Quiet", u"quiet", u"q"});
        AddTestClient(configuration, {IDLE_PANEL, 10, u"Idle", u"idle", u"i"});
        AddTestClient(configuration, {GATE, 50, u"Gate", u"gate", u"g"});
        AddTestClient(configuration, {PHONE, 100, u"Phone", u"phone", u"f"});
        AddTestClient(configuration, {AWAY_PANEL, 10, u"Away", u"away", u"a"});
        AddTestPartyLine(configuration, kPartyLine, 0, u"Crew");
        AddTestSelector(configuration, LINE, kPartyLine, SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN);
        configuration.SetRingToneFileName(LINE, u"Ring.wav");
        configuration.SetRingToneDisable(QUIET_PANEL, true);
        CreatePorts();
        // AWAY_PANEL gets a port but no login, so a tone that reached it would show that the
        // online state was ignored.
        for (int client : {LINE, PANEL, QUIET_PANEL, IDLE_PANEL, GATE, PHONE})
            LogIn(client, kLinux);
    }
    // Runs before the base fixture is torn down. The mixer list knows a player by its address, so
    // both are stopped while the port still exists.
    ~ClientPortTonesTest() override
    {
        for (auto player : {Player::PLAYER_RING, Player::PLAYER_CONNECT})
            Port(LINE).GetSoundPlayers().StopTone(player);
    }

    std::vector<int> Hearing(Player player) const
    {
        std::vector<int> clients;
        const CPreRecordedAudioSource& source = GetClientPort(LINE)->GetSoundPlayers().GetPlayer(player);
        // Going up by client number keeps the result sorted, so expected lists must be in
        // ascending order.
        for (int client = 0; client <= AWAY_PANEL; ++client)
            if (source.HasListener(uint16_t(client)))
                clients.push_back(client);
        return clients;
    }
};

TEST_F(ClientPortTonesTest, RingGoesToOnlinePanelsAndInterfacesListeningToTheLineUnlessSilenced)
{
    for (int client : {PANEL, QUIET_PANEL, GATE, PHONE, AWAY_PANEL})
        GetActiveListenLabels().Assign(client, LabelSetBit(TestLabelId(LINE)), true);
    Port(LINE).PlayRingTone(true);
    // Five clients listen but two hear: QUIET_PANEL has its ring disabled, AWAY_PANEL is offline
    // and PHONE is neither panel nor interface.
    EXPECT_EQ(Hearing(Player::PLAYER_RING), (std::vector<int>{PANEL, GATE}));
    const CPreRecordedAudioSource& ring = Port(LINE).GetSoundPlayers().GetPlayer(Player::PLAYER_RING);
    EXPECT_TRUE(GetMixerSourceList().Contains(&ring));
    EXPECT_EQ(ring.GetRepeatPeriod(), 6000u);

    Port(LINE).PlayRingTone(false);
    EXPECT_FALSE(GetMixerSourceList().Contains(&ring));
    EXPECT_TRUE(Hearing(Player::PLAYER_RING).empty());

    // No listener, no ring file: nothing plays.
    for (int client : {PANEL, GATE})
        GetActiveListenLabels().Assign(client, LabelSetBit(TestLabelId(LINE)), false);
    // QUIET_PANEL, PHONE and AWAY_PANEL still listen here, so listeners who may not hear the ring
    // do not start it.
    Port(LINE).PlayRingTone(true);
    EXPECT_FALSE(GetMixerSourceList().Contains(&ring));
}

TEST_F(ClientPortTonesTest, ConnectReachesTheLineAndItsPartyLineDisconnectOnlyTheOthers)
{
    Listen(PANEL, kPartyLine);
    Listen(LINE, kPartyLine);
    Resolve();
    Port(LINE).PlayConnectTone(true);
    EXPECT_EQ(Hearing(Player::PLAYER_CONNECT), (std::vector<int>{LINE, PANEL}));
    Port(LINE).PlayConnectTone(false);
    // The disconnect tone uses the same player, so the line's own entry from the connect tone must
    // be gone.
    EXPECT_EQ(Hearing(Player::PLAYER_CONNECT), (std::vector<int>{PANEL}));
}

} // namespace
