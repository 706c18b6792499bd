/*
 * Checks how one client's tones and sound events start, replace each other and stop in a shared
 * list of audio sources. The fixture writes short wave files that each hold one repeated value,
 * and the tests tell what plays from a player's first sample, its listeners, its repeat period and
 * its presence in the list. The list and the mutex belong to the fixture and are passed to the
 * players object, so a test can mix from the list itself or hold the mutex on another thread.
 */
#include "common/bitset.h"
#include "common/debugids.h"
#include "hallisto/core/clients/clientsoundplayers.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "support/wavefile.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Player = CClientSoundPlayers::Player;

// The files are written at the target rate too, so their constants need no rate conversion and can
// be compared exactly.
constexpr int kMixRate = 16000;
constexpr uint16_t kClient = 7;

// A sound folder whose standard files each hold a distinct constant, so what plays tells which
// file it was.
class ClientSoundPlayersTest : public testing::Test {
protected:
    // The members are built before this body runs, so m_players gets a folder that is still empty.
    // The tests rely on a file being read when its sound starts.
    ClientSoundPlayersTest()
    {
        CPreRecordedAudioSource::SetTargetSampleRate(kMixRate);
        const std::pair<const char*, int16_t> files[] = {
            {"DialTone.wav", 26}, {"Ringing.wav", 27}, {"Connect.wav", 28}, {"Disconnect.wav", 29},
            {"DTMF_1.wav", 15},   {"DTMF_2.wav", 16},  {"DTMF_Pound.wav", 25}, {"SelectorTalkOn.wav", 8},
            {"Ring.wav", 100},
        };
        // 400 samples at 16000 per second last 25 ms, so mixing one frame of 80 samples stays well
        // inside a file.
        for (const auto& [name, value] : files)
            WriteWholeFile(m_folder.File(name), MakeWaveFile(kMixRate, std::vector<int16_t>(400, value)));
    }

    // Gives 0 for a player without samples. No file written above holds 0, so the result can't be
    // mistaken for a loaded sound.
    int16_t FirstSample(Player player) const
    {
        const CPreRecordedAudioSource& source = m_players.GetPlayer(player);
        return source.GetSampleCount() ? source.GetSamples()[0] : 0;
    }
    bool Listed(Player player) const { return m_list.Contains(&m_players.GetPlayer(player)); }

    FakeClock m_clock;
    TempDir m_folder;
    CPreRecordedAudioSourceList m_list;
    CControlMutex m_mutex{"Audio Mix Thread", DEBUG_ID_AUDIO_MIXER, 20ms};
    // Declared last and so destroyed first: the players leave the list on destruction, which needs
    // the list still alive.
    CClientSoundPlayers m_players{kClient, m_folder.Path(), m_list, m_mutex};
};

TEST_F(ClientSoundPlayersTest, DialAndRingbackTonesRepeatToThisClientUntilSwitchedOff)
{
    m_players.PlayDialTone(true);
    m_players.PlayRingbackTone(true);
    const CPreRecordedAudioSource& dial = m_players.GetPlayer(Player::PLAYER_DIAL);
    EXPECT_TRUE(Listed(Player::PLAYER_DIAL));
    EXPECT_TRUE(dial.HasListener(kClient));
    EXPECT_EQ(dial.GetRepeatPeriod(), 4000u);
    EXPECT_EQ(FirstSample(Player::PLAYER_DIAL), 26);
    EXPECT_EQ(m_players.GetPlayer(Player::PLAYER_RINGBACK).GetRepeatPeriod(), 6000u);
    EXPECT_EQ(FirstSample(Player::PLAYER_RINGBACK), 27);

    // Stopping takes the player off the list and drops its listeners and samples. The ringback
    // tone is untouched, so one entry remains.
    m_players.PlayDialTone(false);
    EXPECT_FALSE(Listed(Player::PLAYER_DIAL));
    EXPECT_FALSE(dial.HasListeners());
    EXPECT_EQ(dial.GetSampleCount(), 0);
    EXPECT_EQ(m_list.GetCount(), 1);
}

TEST_F(ClientSoundPlayersTest, RingToneNeedsAFileAndListeners)
{
    // No bit is set yet, so the first call has a file that exists but nobody to hear it.
    CBitSet listeners(1000);
    m_players.StartRingTone("Ring.wav", listeners);
    EXPECT_FALSE(Listed(Player::PLAYER_RING));

    listeners.Set(3);
    listeners.Set(4);
    m_players.StartRingTone("", listeners);
    EXPECT_FALSE(Listed(Player::PLAYER_RING));

    m_players.StartRingTone("Ring.wav", listeners);
    const CPreRecordedAudioSource& ring = m_players.GetPlayer(Player::PLAYER_RING);
    EXPECT_TRUE(Listed(Player::PLAYER_RING));
    EXPECT_TRUE(ring.HasListener(3) && ring.HasListener(4));
    // The ring goes to the clients in the set, here 3 and 4, and not to the client that owns the
    // player.
    EXPECT_FALSE(ring.HasListener(kClient));
    EXPECT_EQ(ring.GetRepeatPeriod(), 6000u);
}

TEST_F(ClientSoundPlayersTest, SecondDtmfDigitReplacesTheFirst)
{
    m_players.PlayDtmfTone(1);
    std::vector<int32_t> frame(80);
    // Mixing a frame puts the first digit in mid-play, so the position 0 expected later shows that
    // the second digit starts from its beginning.
    ASSERT_TRUE(m_list.MixFirstSourceFor(kClient, frame.data(), 80));
    EXPECT_EQ(frame[0], 15);

    m_players.PlayDtmfTone(2);
    EXPECT_EQ(m_list.GetCount(), 1);
    EXPECT_EQ(m_players.GetPlayer(Player::PLAYER_DTMF).GetPlayPosition(kClient), 0);
    // Cleared so that nothing of the first digit's 15 can affect the check for 16.
    std::fill(frame.begin(), frame.end(), 0);
    ASSERT_TRUE(m_list.MixFirstSourceFor(kClient, frame.data(), 80));
    EXPECT_EQ(frame[0], 16);

    // Digit 11 selects the pound file with its 25. Digit 12 has no tone and leaves the player as
    // it was, so 25 is still there.
    m_players.PlayDtmfTone(11);
    EXPECT_EQ(FirstSample(Player::PLAYER_DTMF), 25);
    m_players.PlayDtmfTone(12);
    EXPECT_EQ(FirstSample(Player::PLAYER_DTMF), 25);
    EXPECT_EQ(m_players.GetPlayer(Player::PLAYER_DTMF).GetRepeatPeriod(), 0u);
}

TEST_F(ClientSoundPlayersTest, DisconnectSoundReachesOnlyTheOtherListeners)
{
    CBitSet partyLine(1000);
    partyLine.Set(2);
    partyLine.Set(kClient);
    const CPreRecordedAudioSource& connect = m_players.GetPlayer(Player::PLAYER_CONNECT);

    m_players.PlayConnectTone(true, partyLine);
    EXPECT_TRUE(connect.HasListener(kClient) && connect.HasListener(2));
    EXPECT_EQ(FirstSample(Player::PLAYER_CONNECT), 28);

    // The same player switches to the disconnect file, so the list still has one entry. Client 7
    // is in the set but is left out, as it is the one disconnecting.
    m_players.PlayConnectTone(false, partyLine);
    EXPECT_TRUE(connect.HasListener(2));
    EXPECT_FALSE(connect.HasListener(kClient));
    EXPECT_EQ(FirstSample(Player::PLAYER_CONNECT), 29);
    EXPECT_EQ(m_list.GetCount(), 1);

    // With nobody in the set nothing new starts, and the disconnect sound still listed for client
    // 2 is ended as well.
    m_players.PlayConnectTone(false, CBitSet(1000));
    EXPECT_FALSE(Listed(Player::PLAYER_CONNECT));
}

TEST_F(ClientSoundPlayersTest, SoundEventsPlayOnceWhenTheirFileLoads)
{
    EXPECT_TRUE(m_players.PlaySoundEvent(8));
    const CPreRecordedAudioSource& selector = m_players.GetPlayer(Player::PLAYER_SELECTOR);
    EXPECT_TRUE(Listed(Player::PLAYER_SELECTOR));
    EXPECT_EQ(FirstSample(Player::PLAYER_SELECTOR), 8);
    EXPECT_EQ(selector.GetRepeatPeriod(), 0u);

    EXPECT_FALSE(m_players.PlaySoundEvent(31)); // no such event: the playing sound stays
    EXPECT_TRUE(Listed(Player::PLAYER_SELECTOR));
    // Unlike the unknown event 31, this one has already ended the sound of event 8 by the time its
    // file fails to load.
    EXPECT_FALSE(m_players.PlaySoundEvent(9)); // its file is missing
    EXPECT_FALSE(Listed(Player::PLAYER_SELECTOR));
    EXPECT_FALSE(m_players.PlayOnce(Player::PLAYER_BATTERY, "BatteryLevel@05.wav"));
    EXPECT_EQ(m_list.GetCount(), 0);
}

TEST_F(ClientSoundPlayersTest, NothingChangesWithoutTheMixMutex)
{
    m_players.PlayDialTone(true);
    // The first promise tells the test that the other thread owns the mutex, the second keeps it
    // owned until the calls under test have returned.
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
        m_mutex.Acquire();
        taken.set_value();
        release.get_future().wait();
        m_mutex.Release();
    });
    taken.get_future().wait();
    // The holder lets go only after these three calls, so each must give up on the mutex by
    // itself. One that waited without limit would hang the test.
    m_players.PlayDialTone(false);
    m_players.PlayRingbackTone(true);
    EXPECT_FALSE(m_players.PlaySoundEvent(8));
    release.set_value();
    holder.join();

    EXPECT_TRUE(Listed(Player::PLAYER_DIAL)); // a stop that found the mutex taken leaves it playing
    EXPECT_EQ(FirstSample(Player::PLAYER_DIAL), 26);
    EXPECT_FALSE(Listed(Player::PLAYER_RINGBACK));
    EXPECT_FALSE(Listed(Player::PLAYER_SELECTOR));
}

TEST_F(ClientSoundPlayersTest, PlayersLeaveTheListWithTheirClient)
{
    auto players = std::make_unique<CClientSoundPlayers>(uint16_t(9), m_folder.Path(), m_list, m_mutex);
    players->PlayDialTone(true);
    players->PlayDtmfTone(1);
    m_players.PlayRingbackTone(true);
    EXPECT_EQ(m_list.GetCount(), 3);
    // Destroying client 9's players removes its dial and digit entries, so the count falls from 3
    // to 1 and client 7's ringback stays.
    players.reset();
    EXPECT_EQ(m_list.GetCount(), 1);
    EXPECT_TRUE(Listed(Player::PLAYER_RINGBACK));
}

} // namespace
