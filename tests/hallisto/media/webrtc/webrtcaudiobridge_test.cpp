// The audio device of a browser peer against a fake transport, the client's real rings and codec,
// and a clock the test moves: frame sizes by mix rate, what each tick pulls and pushes, the
// flags of the device interface and the absolute 10 ms schedule.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "hallisto/media/webrtc/fakeaudiocapturemodule.h"
#include "support/audiosignal.h"
#include "support/clientsessionserver.h"
#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace {

constexpr int kClient = 3;

/** Hands out a tone as the browser's audio and keeps every recorded frame. */
class FakeTransport : public IWebrtcAudioTransport {
public:
    int32_t NeedMorePlayData(size_t samples, size_t, size_t, uint32_t rate, void* audio, size_t& samplesOut, int64_t&,
                             int64_t&) override
    {
        pulls.push_back({samples, rate});
        // The pull is recorded first, so the count starts at 1 and the pitches run 660, 880, 440
        // Hz and round again; no frame has the pitch of the one before.
        const std::vector<int16_t> tone = MakeTone(int(rate), int(samples), 440.0 + double(pulls.size() % 3) * 220.0);
        std::copy(tone.begin(), tone.end(), static_cast<int16_t*>(audio));
        samplesOut = samples;
        return 0;
    }
    int32_t RecordedDataIsAvailable(const void* audio, size_t samples, size_t, size_t, uint32_t rate, uint32_t, int32_t,
                                    uint32_t level, bool, uint32_t& newLevel) override
    {
        const auto* pcm = static_cast<const int16_t*>(audio);
        // Copies the samples, because the buffer is the caller's and the tests look at the frames
        // after the call.
        recorded.emplace_back(pcm, pcm + samples);
        recordedRates.push_back(rate);
        newLevel = level;
        return 0;
    }

    // These have no lock. Read them only where the test calls ProcessFrameP itself; for a module
    // on a process thread CountingTransport has an atomic count.
    std::vector<std::pair<size_t, uint32_t>> pulls;
    std::vector<std::vector<int16_t>> recorded;
    std::vector<uint32_t> recordedRates;
};

/** Counts the playout pulls; read from the test while a process thread ticks. */
class CountingTransport : public IWebrtcAudioTransport {
public:
    int32_t NeedMorePlayData(size_t samples, size_t, size_t, uint32_t, void* audio, size_t& samplesOut, int64_t&,
                             int64_t&) override
    {
        std::fill_n(static_cast<int16_t*>(audio), samples, int16_t(0));
        samplesOut = samples;
        ++pulls;
        return 0;
    }
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t level, bool,
                                    uint32_t& newLevel) override
    {
        newLevel = level;
        return 0;
    }
    std::atomic<int> pulls{0};
};

/** Real time, bounded: the process thread's ticks come on its own schedule. */
bool Eventually(const std::function<bool()>& condition)
{
    // The limit runs on the real clock, since the test's clock stands still while this waits and
    // would never reach an end.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class WebrtcAudioBridgeTest : public ::testing::Test {
protected:
    // The module goes first, while the client port it works on still exists. The global
    // configuration pointer is cleared before the member it points to is destroyed. The frame
    // format is static, so it is put back for the tests that follow.
    ~WebrtcAudioBridgeTest() override
    {
        module.reset();
        DeleteClientPorts();
        SetConfigurationData(nullptr);
        FakeAudioCaptureModule::SetFrameFormat(48000);
    }

    /** A logged-in browser client at the mix rate, talking, with a module driven by hand. */
    void Prepare(uint32_t rate)
    {
        // The configuration must be filled and published before the ports are made from it, and
        // the rings and codec need the port. The frame format is set to the same rate before the
        // module is created, so that module and client agree on the frame size.
        configuration.GetSystemOptions().audioMixSampleRate = uint16_t(rate);
        AddTestClient(configuration, {kClient, 10, u"Browser", u"browser", u"pw"});
        SetConfigurationData(&configuration);
        CreateClientPorts(configuration);
        FakeAudioCaptureModule::SetFrameFormat(rate);
        port().SetBrowserClient(true);
        port().GoOnline();
        port().CreateAudioRings();
        port().CreateClientCodec();
        port().SetAudioInputActive(true);
        // With false the module gets no process thread: a tick happens only when the test calls
        // ProcessFrameP.
        module = FakeAudioCaptureModule::Create(kClient, false);
    }
    // Init has to come before Start, which fails with -1 otherwise. A failed ASSERT leaves only
    // this helper; the calling test goes on.
    void StartBoth(bool withTransport = true)
    {
        if (withTransport)
            module->RegisterAudioCallback(&transport);
        ASSERT_EQ(module->InitPlayout(), 0);
        ASSERT_EQ(module->StartPlayout(), 0);
        ASSERT_EQ(module->InitRecording(), 0);
        ASSERT_EQ(module->StartRecording(), 0);
    }
    std::vector<int16_t> TakeReceived()
    {
        // Room for 300 ms at 16 kHz. Read takes the capacity in bytes and leaves in the same
        // variable what it delivered: one frame gives 320 bytes, so 160 samples remain, and an
        // empty ring gives an empty vector.
        std::vector<int16_t> samples(4800);
        int32_t bytes = int32_t(samples.size() * 2);
        port().GetReceiveRing()->Read(samples.data(), bytes);
        samples.resize(size_t(bytes) / 2);
        return samples;
    }
    CClientPort& port() { return *GetClientPort(kClient); }

    // Members are destroyed in reverse order, so the clock declared here outlives the module, as
    // do the configuration and the transport.
    FakeClock clock;
    CConfigurationData configuration;
    FakeTransport transport;
    std::shared_ptr<FakeAudioCaptureModule> module;
};

TEST(WebrtcAudioFrameFormat, FollowsTheMixRateAsTheMixerTakesIt)
{
    // A frame is 10 ms, so the rate is 100 times the samples: 16000 Hz gives 160. 96000 Hz is held
    // to 48000. 100 Hz would make a single sample per frame; two are expected, hence 200 Hz.
    const struct {
        uint32_t mixRate;
        uint32_t rate;
        size_t samples;
    } cases[] = {{16000, 16000, 160}, {32000, 32000, 320}, {48000, 48000, 480}, {96000, 48000, 480}, {8000, 8000, 80},
                 {100, 200, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mixRate);
        FakeAudioCaptureModule::SetFrameFormat(c.mixRate);
        EXPECT_EQ(FakeAudioCaptureModule::SamplesPerSecond(), c.rate);
        EXPECT_EQ(FakeAudioCaptureModule::SamplesPerFrame(), c.samples);
        EXPECT_EQ(FakeAudioCaptureModule::Create(0, false)->FrameSamples(), c.samples);
    }
    // This test has no fixture to put the static format back.
    FakeAudioCaptureModule::SetFrameFormat(48000);
}

TEST_F(WebrtcAudioBridgeTest, EachTickMovesOneFrameEachWay)
{
    Prepare(16000);
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> check;
    } cases[] = {
        {"16 kHz: 160 samples each way at 16000 Hz, the browser's frame in the receive ring",
         [&] {
             // The 49 ticks here and the one in the loop below make the 50 pulls and 50 recorded
             // frames that the check counts.
             StartBoth();
             // The client's voice processing settles on the first frames.
             for (int i = 0; i < 49; ++i)
                 module->ProcessFrameP();
             TakeReceived();
         },
         [&] {
             ASSERT_EQ(transport.pulls.size(), 50u);
             EXPECT_EQ(transport.pulls.back(), (std::pair<size_t, uint32_t>{160, 16000}));
             ASSERT_EQ(transport.recorded.size(), 50u);
             EXPECT_EQ(transport.recorded.back().size(), 160u);
             EXPECT_EQ(transport.recordedRates.back(), 16000u);
             // The client's decode side (its voice processing) shapes the samples; one frame arrives.
             const std::vector<int16_t> received = TakeReceived();
             // More than one frame may be waiting, so the check asks for whole frames and measures
             // the newest 160 samples only.
             ASSERT_GE(received.size(), 160u);
             EXPECT_EQ(received.size() % 160, 0u);
             EXPECT_GT(Rms(std::vector<int16_t>(received.end() - 160, received.end())), 1000.0);
         }},
        {"half a frame in the send ring: that half, then zeros",
         [&] {
             // 80 samples are 5 ms, half of a frame. The ring counts in bytes, hence the 160 in
             // the write.
             const std::vector<int16_t> half = MakeTone(16000, 80, 1000.0);
             ASSERT_TRUE(port().GetSendRing()->Write(half.data(), 160));
             port().GetSendRing()->ClearPrefillWait();
             StartBoth();
         },
         [&] {
             ASSERT_EQ(transport.recorded.size(), 1u);
             // The same tone again, then lengthened with zeros to a full frame, which must match
             // sample for sample.
             std::vector<int16_t> expected = MakeTone(16000, 80, 1000.0);
             expected.resize(160, 0);
             EXPECT_EQ(transport.recorded[0], expected);
         }},
        {"an empty send ring: a silent frame, never a missing one",
         [&] { StartBoth(); },
         [&] {
             ASSERT_EQ(transport.recorded.size(), 1u);
             EXPECT_EQ(transport.recorded[0], std::vector<int16_t>(160, 0));
         }},
        {"no transport: nothing stored, voice unchanged",
         [&] {
             // Voice is switched on beforehand, since an unchanged state could not be told from
             // one switched off if it started off.
             SetClientVoiceActivity(kClient, true);
             StartBoth(false);
         },
         [&] {
             EXPECT_EQ(port().GetReceiveRing()->GetUsedBytes(), 0);
             EXPECT_TRUE(GetClientVoiceActivity().Test(kClient));
         }},
        {"routed nowhere: nothing stored and voice goes off",
         [&] {
             // Voice starts on so that its going off can be seen. The input is closed before the
             // tick, yet the check still expects one pull: the browser's audio is taken and then
             // dropped.
             SetClientVoiceActivity(kClient, true);
             port().SetAudioInputActive(false);
             StartBoth();
         },
         [&] {
             EXPECT_EQ(port().GetReceiveRing()->GetUsedBytes(), 0);
             EXPECT_FALSE(GetClientVoiceActivity().Test(kClient));
             EXPECT_EQ(transport.pulls.size(), 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh: the module goes before the ports it uses, and the recorded
        // frames and the voice flag, which outlives the ports, are cleared. Prepare then builds
        // everything again.
        module.reset();
        DeleteClientPorts();
        transport = FakeTransport();
        SetClientVoiceActivity(kClient, false);
        Prepare(16000);
        c.arrange();
        module->ProcessFrameP();
        c.check();
    }
}

TEST_F(WebrtcAudioBridgeTest, DeviceFlagsAndTheProcessThread)
{
    Prepare(16000);
    // Replaces the module from Prepare with one that may use a process thread. It joins none until
    // something is started, and both starts are refused before their Init.
    module = FakeAudioCaptureModule::Create(kClient, true);
    EXPECT_EQ(module->StartPlayout(), -1);
    EXPECT_EQ(module->StartRecording(), -1);
    EXPECT_FALSE(module->Playing());
    EXPECT_FALSE(module->HasProcessThread());
    EXPECT_EQ(module->SetStereoRecording(true), -1);
    EXPECT_EQ(module->SetStereoRecording(false), 0);
    bool available = true;
    module->StereoRecordingIsAvailable(&available);
    EXPECT_FALSE(available);
    uint32_t level = 0;
    module->MicrophoneVolume(&level);
    EXPECT_EQ(level, 14392u);

    StartBoth();
    EXPECT_TRUE(module->HasProcessThread());
    EXPECT_EQ(module->SetPlayoutDeviceKind(0), -1);
    // Playout and recording share one place on the thread, which is given up only when the second
    // of them stops.
    EXPECT_EQ(module->StopPlayout(), 0);
    EXPECT_TRUE(module->HasProcessThread()) << "recording keeps the schedule";
    EXPECT_TRUE(module->Recording());
    EXPECT_EQ(module->StopRecording(), 0);
    EXPECT_FALSE(module->HasProcessThread());
}

TEST_F(WebrtcAudioBridgeTest, TicksCatchUpAfterAStallOnTheAbsoluteSchedule)
{
    Prepare(16000);
    StartBoth();
    // The first tick sets the schedule, with the next due at 1010. The tick at 1013 counts as that
    // one, so the next is due at 1020, 7 ms away. At 1075 the six ticks move the due time to 1030,
    // 1040, 1050, 1060, 1070 and 1080: five are already past and wait 0, the last waits 5. With
    // the first two that makes 8 ticks.
    clock.Set(1000);
    EXPECT_EQ(module->ProcessFrameP(), 10);
    clock.Set(1013); // a late tick shortens the next wait
    EXPECT_EQ(module->ProcessFrameP(), 7);
    clock.Set(1075); // a stall: ticks follow without waiting until the schedule is met
    std::vector<int64_t> waits;
    for (int i = 0; i < 6; ++i)
        waits.push_back(module->ProcessFrameP());
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(transport.pulls.size(), 8u);
    EXPECT_EQ(transport.recorded.size(), 8u);
}

TEST_F(WebrtcAudioBridgeTest, ModulesShareAProcessThreadEachOnItsScheduleAndAStoppedOneIsNotTickedAgain)
{
    Prepare(16000);
    // Declared before the modules, so that they outlive them: the process thread may call a
    // transport as long as its module is running.
    CountingTransport first;
    CountingTransport second;
    std::shared_ptr<FakeAudioCaptureModule> modules[] = {FakeAudioCaptureModule::Create(kClient, true),
                                                         FakeAudioCaptureModule::Create(kClient, true)};
    modules[0]->RegisterAudioCallback(&first);
    modules[1]->RegisterAudioCallback(&second);
    for (auto& m : modules) {
        ASSERT_EQ(m->InitPlayout(), 0);
        ASSERT_EQ(m->StartPlayout(), 0);
        EXPECT_TRUE(m->HasProcessThread());
    }
    // Each starts with a tick of its own at once, then one per 10 ms of the clock.
    ASSERT_TRUE(Eventually([&] { return first.pulls == 1 && second.pulls == 1; }));
    clock.Advance(10);
    ASSERT_TRUE(Eventually([&] { return first.pulls == 2 && second.pulls == 2; }));
    // The ticks due at 20, 30 and 40 ms after the start all run now, which takes each count from 2
    // to 5.
    clock.Advance(30); // late: the schedule catches up without waiting
    ASSERT_TRUE(Eventually([&] { return first.pulls == 5 && second.pulls == 5; }));

    EXPECT_EQ(modules[0]->StopPlayout(), 0);
    EXPECT_FALSE(modules[0]->HasProcessThread());
    // Read after the stop, so any later tick would show. The wait for the second module's five
    // further ticks, from 5 to 10, proves that the clock's step was worked through before the
    // first count is compared.
    const int stoppedAt = first.pulls;
    clock.Advance(50);
    ASSERT_TRUE(Eventually([&] { return second.pulls == 10; }));
    EXPECT_EQ(first.pulls, stoppedAt) << "a stopped module has no tick to come";
    modules[1].reset(); // the destructor leaves the schedule
    clock.Advance(50);
    // That something does not happen cannot be waited for, so the thread gets 30 ms of real time
    // in which a stray tick would raise the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(second.pulls, 10);
}

} // namespace
