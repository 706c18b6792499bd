// The mixer's cycle on real per-client objects and rings: sums, gain shifts and the -4 rule,
// clipping and its counts, short source frames, draining when there is nothing to hear, the
// pre-recorded sounds, the 5 ms grid after a stall and the level history. What a cycle prints
// reaches the log when the application thread's report turn writes it out.

#include "hallisto/core/audio/audiomixerthread.h"

#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"
#include "hallisto/core/routing/controlmutex.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "support/verbosedebugfilter.h"
#include "support/wavefile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMixRate = 16000;
// A cycle lasts 5 ms, so there are 200 a second and a frame is 16000 / 200 = 80 samples, or 160
// bytes.
constexpr int kFrame = kMixRate / 200;
// ABSENT has a port but never logs in or connects. Members run from FIRST_MEMBER to the last
// client, 4 to 15, which makes the twelve of the party line.
enum Clients { LISTENER = 0, TALKER = 1, SECOND_TALKER = 2, ABSENT = 3, FIRST_MEMBER = 4 };
constexpr int kClients = 16;

using Samples = std::vector<int16_t>;

/** A clock whose sleeps pass at once: the mixer's waits move it to their due time. */
class JumpingClock : public FakeClock {
public:
    // The clock only moves forward: a due time already past leaves it alone, which is how a late
    // mixer shows up as a wait that takes no time.
    void SleepUntil(uint64_t dueMs) override
    {
        if (NowMs64() < dueMs)
            Set(dueMs);
    }
};

// Sets up sixteen clients with real ports and a mixer whose cycles the tests mostly run by hand.
// Configuration, ports and statistics are reached through global functions, so the destructor has
// to undo them for the next test. Its body runs while the mixer member still exists, so a test
// that starts the mixer's thread must stop it before it ends.
class MixerTest : public testing::Test {
protected:
    MixerTest()
    {
        // Set before the configuration is published and before the ports and the mixer's run are
        // set up from it.
        configuration.GetSystemOptions().audioMixSampleRate = kMixRate;
        for (int client = 0; client < kClients; ++client)
            AddTestClient(configuration, {client, 10, u"Client " + std::u16string(1, char16_t(u'A' + client)), u"c", u"p"});
        SetConfigurationData(&configuration);
        CreateClientPorts(configuration);
        for (int client = 0; client < kClients; ++client) {
            if (client == ABSENT)
                continue;
            port(client).GoOnline();
            port(client).OnConnect();
            // Neutral levels in place of the configuration's; tests set the steps they need.
            port(client).SetGainSteps(0, 0);
        }
        // Comes last, when the ports are in place. It also fixes the start of the 5 ms grid that
        // the stall test counts from.
        mixer->BeginRun();
    }
    ~MixerTest() override
    {
        // The ports go while the configuration they were created from is still registered.
        // Clearing the statistics keeps one test's clip counts out of the next.
        DeleteClientPorts();
        SetConfigurationData(nullptr);
        ClearClientStatistics();
    }

    CClientPort& port(int client) { return *GetClientPort(client); }

    /** The source's next frame arrives in its receive ring, which is let flow. */
    void Talk(int source, const Samples& samples)
    {
        CRingBuffer& ring = *port(source).GetReceiveRing();
        // The ring counts bytes, hence two per sample. The data goes in before the ring is let
        // flow, so a running mixer finds the whole of it. A ring that ran short waits for prefill
        // again, which is why the wait is cleared on every call.
        ring.Write(samples.data(), int32_t(samples.size() * 2));
        ring.ClearPrefillWait();
    }

    void Hear(int listener, int source, int8_t talkerGain = -4)
    {
        // A listener hears a source only when it is in its source set; the gain alone adds
        // nothing. The default of -4 stands for no talker gain.
        port(listener).GetMixerSources().Set(uint16_t(source));
        port(listener).SetTalkerGain(source, talkerGain);
    }

    /**
     * The frame the listener should hear from the ports as they are now, given each client's
     * frame this cycle (empty: it delivered none): each source shifted by its input step and the
     * listener's talker gain (-4 and below none), the sum by the listener's output step (0 or less).
     */
    Samples MixOf(int listener, const std::vector<Samples>& frames)
    {
        // Reads the gains and source sets at the time of the call, so it has to be called before
        // the next change is applied.
        const CClientPort& hearing = port(listener);
        std::vector<int32_t> sum(kFrame, 0);
        for (int talker = 0; talker < kClients; ++talker) {
            if (frames[talker].empty() || !hearing.GetMixerSources().Test(uint16_t(talker)))
                continue;
            const int talkerGain = hearing.GetTalkerGain(talker);
            // Input step and talker gain are added first and applied as one shift per source, so
            // +1 and -1 cancel without losing a bit.
            const int step = port(talker).GetInputGainStep() + (talkerGain <= -4 ? 0 : talkerGain);
            for (int i = 0; i < kFrame; ++i)
                sum[i] += step >= 0 ? frames[talker][i] << step : frames[talker][i] >> -step;
        }
        Samples expected(kFrame);
        // The sum stays in 32 bits until the output shift is done and is limited only then: 35000
        // at step -1 gives 17500, not half of 32767.
        for (int i = 0; i < kFrame; ++i)
            expected[i] = int16_t(std::clamp(sum[i] >> -hearing.GetOutputGainStep(), -32768, 32767));
        return expected;
    }

    /** What the listener's send ring holds, taken out of it. */
    Samples Heard(int listener = LISTENER)
    {
        // Reading empties the ring, so a second call returns only what later cycles have added.
        CRingBuffer& ring = *port(listener).GetSendRing();
        Samples samples(size_t(ring.GetUsedBytes() / 2));
        int32_t length = int32_t(samples.size() * 2);
        ring.Read(samples.data(), length);
        return samples;
    }

    // First among the members, so it exists before the mixer is created and outlives it.
    JumpingClock clock;
    VerboseDebugFilter verbose;
    DebugCapture debug;
    CConfigurationData configuration;
    std::unique_ptr<CAudioMixerThread> mixer = std::make_unique<CAudioMixerThread>();
};

// 20000 + 15000 = 35000 is over the 16-bit limit, so all 80 samples are held at 32767 and counted.
// With an output step of -1 the same sum becomes 17500 and the count stays at 80, which shows that
// the shift comes before the limit.
TEST_F(MixerTest, SourcesAreSummedAndClippedSamplesCounted)
{
    Hear(LISTENER, TALKER);
    Hear(LISTENER, SECOND_TALKER);
    Talk(TALKER, Samples(kFrame, 20000));
    Talk(SECOND_TALKER, Samples(kFrame, 15000));
    ASSERT_TRUE(mixer->RunCycle());
    EXPECT_EQ(Heard(), Samples(kFrame, 32767));
    EXPECT_EQ(GetClientStatistics().GetRecord(LISTENER).receiveClipCount, kFrame);
    mixer->ReportPerformanceStatistics();
    EXPECT_EQ(debug.Count("Clipping occured on 80 samples during mix cycle time of 5 ms!"), 1u);

    port(LISTENER).SetGainSteps(0, -1);
    Talk(TALKER, Samples(kFrame, 20000));
    Talk(SECOND_TALKER, Samples(kFrame, 15000));
    ASSERT_TRUE(mixer->RunCycle());
    EXPECT_EQ(Heard(), Samples(kFrame, 17500));
    EXPECT_EQ(GetClientStatistics().GetRecord(LISTENER).receiveClipCount, kFrame);
}

struct GainCase {
    int32_t inputStep;   // the source's
    int8_t talkerGain;   // the listener's for the source
    int32_t outputStep;  // the listener's
    int16_t sample;
    int16_t heard;
};

// Has to stand in the namespace of GainCase, where GoogleTest finds it by argument type. The
// talker gain is cast to int because an int8_t would print as a character.
void PrintTo(const GainCase& c, std::ostream* os)
{
    *os << "input " << c.inputStep << ", talker " << int(c.talkerGain) << ", output " << c.outputStep << ": " << c.sample
        << " -> " << c.heard;
}

class GainTest : public MixerTest, public testing::WithParamInterface<GainCase> {};

TEST_P(GainTest, StepsShiftTheSourceAndTheMix)
{
    const GainCase& c = GetParam();
    port(TALKER).SetGainSteps(c.inputStep, 0);
    port(LISTENER).SetGainSteps(0, c.outputStep);
    Hear(LISTENER, TALKER, c.talkerGain);
    Talk(TALKER, Samples(kFrame, c.sample));
    ASSERT_TRUE(mixer->RunCycle());
    EXPECT_EQ(Heard(), Samples(kFrame, c.heard));
    // Counted as clipped when the shifted sample lies beyond 16 bits.
    const int step = c.inputStep + (c.talkerGain <= -4 ? 0 : c.talkerGain);
    // Worked out in 64 bits so that the value beyond the limit stays visible. A sample that lands
    // exactly on the limit is not clipped: -4096 raised by 1 and 2 gives -32768 and a count of 0,
    // while -4097 gives -32776, is heard the same and counts 80.
    int64_t exact = step >= 0 ? int64_t(c.sample) << step : int64_t(c.sample) >> -step;
    exact = c.outputStep >= 0 ? exact << c.outputStep : exact >> -c.outputStep;
    EXPECT_EQ(GetClientStatistics().GetRecord(LISTENER).receiveClipCount, exact > 32767 || exact < -32768 ? kFrame : 0);
}

// Shifts to the right round down, so -1001 at -2 is -251. Source and output shifts stay separate:
// -3 at -1 becomes -2 and at +1 then -4, whereas one combined shift would return -3. A talker gain
// of -3 is the lowest that takes effect, 1000 becoming 125. 4096 raised by 3 is 32768 and just too
// much, 4095 just fits.
INSTANTIATE_TEST_SUITE_P(Cases, GainTest,
                         testing::Values(GainCase{2, -4, 0, 1000, 4000},   // -4 is no talker gain
                                         GainCase{2, -7, 0, 1000, 4000},   // nor anything below
                                         GainCase{0, 1, 0, 1000, 2000}, GainCase{0, -3, 0, 1000, 125},
                                         GainCase{1, -1, 0, -1000, -1000}, GainCase{-1, -4, 0, -3, -2},
                                         GainCase{0, -4, 2, 1000, 4000}, GainCase{0, -4, -2, -1001, -251},
                                         GainCase{0, 2, 1, 5000, 32767}, GainCase{0, -4, 1, -20000, -32768},
                                         // At the limits of a raise, and shifts that go both ways.
                                         GainCase{0, -4, 3, 4096, 32767}, GainCase{0, -4, 3, 4095, 32760},
                                         GainCase{0, 1, 2, -4096, -32768}, GainCase{0, 1, 2, -4097, -32768},
                                         GainCase{-1, -4, 1, -3, -4}, GainCase{2, -4, -1, 1001, 2002}));

TEST_F(MixerTest, ShortSourceFrameIsMixedForTheSamplesItHasAndAbsentClientsAreLeftOut)
{
    Hear(LISTENER, TALKER);
    Hear(LISTENER, ABSENT);
    // Half a frame is 40 samples; the other 40 the listener gets are silence, so its own frame is
    // still whole.
    Talk(TALKER, Samples(kFrame / 2, 1000));
    Talk(ABSENT, Samples(kFrame, 3000)); // not logged in: its ring is not read
    ASSERT_TRUE(mixer->RunCycle());
    Samples expected(kFrame, 0);
    std::fill(expected.begin(), expected.begin() + kFrame / 2, 1000);
    EXPECT_EQ(Heard(), expected);
    EXPECT_TRUE(port(TALKER).GetReceiveRing()->IsWaitingForPrefill()) << "the underflow stops the source";
    EXPECT_EQ(port(ABSENT).GetReceiveRing()->GetUsedBytes(), kFrame * 2);
    EXPECT_EQ(port(ABSENT).GetSendRing()->GetUsedBytes(), 0) << "not connected: nothing mixed for it";
}

TEST_F(MixerTest, NothingToHearWritesNothingAndDrainsTheSendRing)
{
    Hear(LISTENER, TALKER);
    Talk(TALKER, Samples(kFrame, 1000));
    ASSERT_TRUE(mixer->RunCycle());
    CRingBuffer& send = *port(LISTENER).GetSendRing();
    EXPECT_EQ(send.GetUsedBytes(), kFrame * 2);
    EXPECT_FALSE(send.IsDraining());

    // The talker delivers nothing this time. The 160 bytes of the first cycle stay as they are,
    // with no frame of silence added behind them.
    ASSERT_TRUE(mixer->RunCycle());
    EXPECT_EQ(send.GetUsedBytes(), kFrame * 2);
    EXPECT_TRUE(send.IsDraining()) << "the send thread plays out the rest, then sends Audio Stop";
}

TEST_F(MixerTest, ListenersWithNearlyTheSameSourcesHearExactlyTheirOwnSums)
{
    // A party line of twelve: each member hears the other eleven. Some members hear one talker at
    // another gain, one hears a member less, and the talkers' own steps differ.
    std::vector<Samples> frames(kClients);
    for (int member = FIRST_MEMBER; member < kClients; ++member) {
        // The steps cycle through the members: 4 gets 0, 5 gets +1, 6 gets -1 and so on. With
        // right shifts among them, the rounding has to happen per source and before the sum for
        // the results to match.
        port(member).SetGainSteps(member % 3 - 1, 0);
        for (int i = 0; i < kFrame; ++i)
            frames[member].push_back(int16_t((member * 977 + i * 131) % 7001 - 3500));
        Talk(member, frames[member]);
    }
    // Listeners 4, 8 and 12 hear member 5 at +2. Together with that member's own input step of +1
    // this is a shift of 3.
    auto gain = [](int listener, int talker) { return int8_t(listener % 4 == 0 && talker == FIRST_MEMBER + 1 ? 2 : -4); };
    for (int listener = FIRST_MEMBER; listener < kClients; ++listener)
        for (int talker = FIRST_MEMBER; talker < kClients; ++talker)
            if (talker != listener && !(listener == kClients - 1 && talker == FIRST_MEMBER))
                Hear(listener, talker, gain(listener, talker));
    ASSERT_TRUE(mixer->RunCycle());

    // MixOf adds up every listener's frame from scratch, so a sum shared between listeners that
    // was corrected wrongly for one of them shows up here.
    for (int listener = FIRST_MEMBER; listener < kClients; ++listener)
        EXPECT_EQ(Heard(listener), MixOf(listener, frames)) << "listener " << listener;
}

TEST_F(MixerTest, ChangesBetweenCyclesAreHeardInTheNextCycle)
{
    // Two listeners hear the same ten members (one sum serves both) until the changes part them.
    constexpr int kOther = SECOND_TALKER;
    constexpr int kMembers = 10;
    for (int member = FIRST_MEMBER; member < FIRST_MEMBER + kMembers; ++member) {
        Hear(LISTENER, member);
        Hear(kOther, member);
    }
    struct Step {
        const char* change;
        std::function<void()> apply;
    };
    bool fifthSilent = false;
    // The changes add up from step to step and stay unless a later step takes them back: the input
    // step of member 6 remains at -1 to the end, while the talker gain and the removed source are
    // restored in the fifth step.
    const Step steps[] = {
        {"none", [] {}},
        {"a talker gain of one listener", [&] { port(kOther).SetTalkerGain(FIRST_MEMBER + 1, 1); }},
        {"a member's input step", [&] { port(FIRST_MEMBER + 2).SetGainSteps(-1, 0); }},
        {"a source taken from one listener", [&] { port(LISTENER).GetMixerSources().Clear(FIRST_MEMBER + 3); }},
        {"the same sources again",
         [&] {
             port(kOther).SetTalkerGain(FIRST_MEMBER + 1, -4);
             port(LISTENER).GetMixerSources().Set(FIRST_MEMBER + 3);
         }},
        {"a member sends nothing", [&] { fifthSilent = true; }},
        {"that member again", [&] { fifthSilent = false; }},
        {"a listener's output step", [&] { port(kOther).SetGainSteps(0, -1); }},
        {"a member logs out", [&] { port(FIRST_MEMBER + 6).GoOffline(); }},
    };
    for (const Step& step : steps) {
        step.apply();
        std::vector<Samples> frames(kClients);
        for (int member = FIRST_MEMBER; member < FIRST_MEMBER + kMembers; ++member) {
            // Silence is made by not writing to the ring at all. The ring then runs short, and the
            // Talk of the following step lets it flow again.
            if (fifthSilent && member == FIRST_MEMBER + 5)
                continue;
            Samples frame;
            for (int i = 0; i < kFrame; ++i)
                frame.push_back(int16_t((member * 977 + i * 131) % 3001 - 1500));
            Talk(member, frame);
            // The member that logged out still gets data in its ring, but its expected frame stays
            // empty, since the mixer must leave that data alone.
            if (port(member).IsLoggedIn())
                frames[member] = frame;
        }
        ASSERT_TRUE(mixer->RunCycle());
        EXPECT_EQ(Heard(LISTENER), MixOf(LISTENER, frames)) << "after " << step.change;
        EXPECT_EQ(Heard(kOther), MixOf(kOther, frames)) << "after " << step.change;
    }
    port(kOther).OnDisconnect();
    ASSERT_TRUE(mixer->RunCycle());
    EXPECT_TRUE(Heard(kOther).empty()) << "nothing is mixed for a listener gone";
}

TEST_F(MixerTest, PreRecordedSoundsJoinTheMixOneAfterAnother)
{
    TempDir folder;
    // A sound is one frame long, so it plays in a single cycle. The test does not delete the
    // source: it is handed to the list and freed after playback, which the two log lines counted
    // at the end confirm.
    auto load = [&](const std::string& name, int16_t value) {
        WriteWholeFile(folder.File(name), MakeWaveFile(kMixRate, Samples(kFrame, value)));
        auto* source = new CPreRecordedAudioSource();
        EXPECT_TRUE(source->LoadWaveFile(name, folder.Path()));
        source->AddListener(LISTENER);
        EXPECT_TRUE(GetMixerSourceList().AddSource(source, true));
    };
    load("first.wav", 1000);
    load("second.wav", 3000);
    port(TALKER).SetGainSteps(1, 0);
    Hear(LISTENER, TALKER);

    std::vector<int16_t> heard;
    // The talker's 100 is doubled to 200 by its input step. The first cycle adds 1000, the second
    // has no sound because the first one still holds the listener, the third adds 3000 and the
    // fourth is the talker alone.
    for (int cycle = 0; cycle < 4; ++cycle) {
        Talk(TALKER, Samples(kFrame, 100));
        ASSERT_TRUE(mixer->RunCycle());
        heard.push_back(Heard().at(0));
    }
    // The sounds are added unshifted; the second starts the cycle after the first let the listener go.
    EXPECT_EQ(heard, (std::vector<int16_t>{1200, 200, 3200, 200}));
    EXPECT_EQ(GetMixerSourceList().GetCount(), 0);
    mixer->ReportPerformanceStatistics();
    EXPECT_EQ(debug.Count("De-allocated Pre-Recorded Audio Source"), 2u);
}

TEST_F(MixerTest, ASleepingMixerHearsATalkerFromItsFirstFrameAndPlaysASoundWhole)
{
    // The thread itself: on the jumping clock its cycles run back to back, so it runs out of work
    // (and goes to sleep) at once.
    struct StopAtEnd {
        // Stops the thread on every way out, including a failed ASSERT that returns early, and so
        // before the fixture deletes the ports the thread works on.
        CAudioMixerThread& mixer;
        ~StopAtEnd() { mixer.Stop(); }
    } stop{*mixer};
    auto sleeps = [&](uint32_t count) {
        // Polls in real time, as the test's clock does not pace this thread, and gives up after
        // some ten seconds. The count only has to reach the number asked for, so a sleep that
        // began between two looks is not missed.
        for (int i = 0; i < 10000 && mixer->GetSleepCount() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return mixer->GetSleepCount() >= count;
    };
    Hear(LISTENER, TALKER);
    ASSERT_TRUE(mixer->Start());
    ASSERT_TRUE(sleeps(1)) << "nothing to mix: the mixer sleeps";

    // A ramp gives every sample of the three frames its own value, so a frame lost, repeated or
    // out of order changes the result.
    Samples talk;
    for (int i = 0; i < 3 * kFrame; ++i)
        talk.push_back(int16_t(i * 7 - 1000));
    Talk(TALKER, talk);
    ASSERT_TRUE(sleeps(2)) << "the talker's frames are mixed, then the mixer sleeps again";
    EXPECT_EQ(Heard(), talk) << "every frame once, from the first";

    TempDir folder;
    Samples sound;
    for (int i = 0; i < 4 * kFrame; ++i)
        sound.push_back(int16_t(2000 - i * 3));
    WriteWholeFile(folder.File("sound.wav"), MakeWaveFile(kMixRate, sound));
    auto* source = new CPreRecordedAudioSource();
    ASSERT_TRUE(source->LoadWaveFile("sound.wav", folder.Path()));
    source->AddListener(LISTENER);
    {
        // Other tests fill the list without the lock because they run the cycles themselves; here
        // the mixer's thread is alive. The block ends the lock before the wait below, so it is not
        // held while the sound is to be played.
        CControlMutexLock lock(GetAudioMixControlMutex());
        ASSERT_TRUE(lock.IsHeld());
        ASSERT_TRUE(GetMixerSourceList().AddSource(source, true));
    }
    ASSERT_TRUE(sleeps(3)) << "the sound plays out, then the mixer sleeps again";
    EXPECT_EQ(Heard(), sound);
}

TEST_F(MixerTest, ACycleNeverWaitsOnTheDebugLog)
{
    TempDir folder;
    WriteWholeFile(folder.File("tone.wav"), MakeWaveFile(kMixRate, Samples(kFrame, 500)));
    auto* sound = new CPreRecordedAudioSource();
    ASSERT_TRUE(sound->LoadWaveFile("tone.wav", folder.Path()));
    // The sound goes to a client other than the one whose sum clips, so both kinds of message
    // arise in the same two cycles.
    sound->AddListener(FIRST_MEMBER);
    ASSERT_TRUE(GetMixerSourceList().AddSource(sound, true));
    Hear(LISTENER, TALKER);
    Hear(LISTENER, SECOND_TALKER);

    // Another thread is stuck writing a line: the log takes nothing more for now.
    debug.Hold();
    std::thread writer([] { DebugPrint("a line that waits"); });
    ASSERT_TRUE(debug.WaitForHeldWriter());
    // Two cycles that clip; the second ends the sound.
    auto cycles = std::async(std::launch::async, [&] {
        bool ran = true;
        for (int cycle = 0; cycle < 2; ++cycle) {
            Talk(TALKER, Samples(kFrame, 20000));
            Talk(SECOND_TALKER, Samples(kFrame, 15000));
            // RunCycle stands on the left of the && so that the second cycle runs even if the
            // first reported a failure.
            ran = mixer->RunCycle() && ran;
        }
        return ran;
    });
    const bool finished = cycles.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    // Released and joined before the ASSERT: the future from std::async waits for its task when
    // destroyed, and a thread destroyed unjoined ends the program. A cycle that is stuck therefore
    // fails the test instead of hanging it.
    debug.Release();
    writer.join();
    ASSERT_TRUE(finished) << "a cycle waited on the log";
    EXPECT_TRUE(cycles.get());

    // The cycles have only kept their messages so far; the report writes both clip lines and the
    // end of the sound. The clip count in the statistics does not depend on that.
    EXPECT_EQ(debug.Count("Clipping occured"), 0u);
    mixer->ReportPerformanceStatistics();
    EXPECT_EQ(debug.Count("Clipping occured on 80 samples during mix cycle time of 5 ms!"), 2u);
    EXPECT_EQ(debug.Count("Removed Pre-Recorded Audio Source after playback"), 1u);
    EXPECT_EQ(GetClientStatistics().GetRecord(LISTENER).receiveClipCount, 2 * kFrame);
}

TEST_F(MixerTest, AfterAStallCyclesRunBackToBackUntilTheGridIsReached)
{
    const uint64_t start = clock.NowMs64();
    clock.Advance(50);
    int withoutWait = 0;
    // Ten calls return with the clock unmoved, for the starts at 5 to 50 ms. The eleventh moves it
    // to 55 and is counted too before the loop ends, hence 11. The limit of 20 keeps a mixer that
    // never waits from looping for good.
    while (clock.NowMs64() == start + 50 && withoutWait < 20) {
        mixer->WaitForNextCycle();
        ++withoutWait;
    }
    // Starts 5 to 45 ms were missed, the one at 50 ms is now; the next is waited for.
    EXPECT_EQ(withoutWait, 11);
    EXPECT_EQ(clock.NowMs64(), start + 55);
    mixer->ReportPerformanceStatistics();
    // Only the nine starts before 50 ms are late. The first, due at 5, is 45 ms behind and the
    // last, due at 45, is 5 ms behind; the one due at 50 is on time and gives no warning.
    EXPECT_EQ(debug.Count("WARNING: Scheduled start time for next mix cycle already missed ... Time differential:"), 9u);
    EXPECT_EQ(debug.Count("already missed ... Time differential: 45 ms"), 1u);
    EXPECT_EQ(debug.Count("already missed ... Time differential: 5 ms"), 1u);
    mixer->WaitForNextCycle();
    EXPECT_EQ(clock.NowMs64(), start + 60) << "on the grid again";
}

TEST_F(MixerTest, LevelsAreRecordedFromTheFirstRequestOn)
{
    float average = 0;
    float peak = 0;
    // 100 ms need 20 entries at one per cycle, and nothing before this request is kept, so 19
    // cycles are one too few. No listener is set to hear the talker: its level is recorded all the
    // same.
    EXPECT_FALSE(mixer->GetSignalLevel(TALKER, 100, average, peak)) << "the first request starts the recording";
    for (int cycle = 0; cycle < 19; ++cycle) {
        Talk(TALKER, Samples(kFrame, 0));
        mixer->RunCycle();
    }
    EXPECT_FALSE(mixer->GetSignalLevel(TALKER, 100, average, peak)) << "19 of the 20 entries";
    Talk(TALKER, Samples(kFrame, 0));
    mixer->RunCycle();
    ASSERT_TRUE(mixer->GetSignalLevel(TALKER, 100, average, peak));
    // Pure silence has no finite level in decibels, so it is reported as -100.
    EXPECT_EQ(average, -100.0f);
    EXPECT_EQ(peak, -100.0f);

    for (int cycle = 0; cycle < 4; ++cycle) {
        Samples frame(kFrame, 8192);
        frame[0] = int16_t(cycle == 2 ? -16384 : 8192);
        Talk(TALKER, frame);
        mixer->RunCycle();
    }
    // 20 ms cover just the last four cycles, so the silent ones before them do not pull the
    // average down. The peak goes by magnitude: -16384 is half of full scale, about -6 dB.
    ASSERT_TRUE(mixer->GetSignalLevel(TALKER, 20, average, peak));
    // Means per cycle 8192, 8192, (79 * 8192 + 16384) / 80 = 8294, 8192: their mean is 8217.
    EXPECT_NEAR(average, 20 * std::log10(8217.0 / 32768), 0.001);
    EXPECT_NEAR(peak, 20 * std::log10(0.5), 0.001);
    EXPECT_FALSE(mixer->GetSignalLevel(TALKER, 4, average, peak)) << "no whole entry in 4 ms";
}

} // namespace
