// A browser peer's costs: one tick of its audio device (a frame each way between the media side
// and the client's rings) at 32 and 48 kHz, and the whole media path per 10 ms frame with one
// peer connected to an in-process browser (both pipelines run in this process and both count).
// Run it in the test namespace (scripts/netns-run.sh) so that ICE has an address to use.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/media/webrtc/conductor.h"
#include "hallisto/media/webrtc/fakeaudiocapturemodule.h"
#include "hallisto/media/webrtc/peertextsender.h"
#include "hallisto/media/webrtc/webrtcpeerthread.h"
#include "platform/clock.h"
#include "support/audiosignal.h"
#include "support/clientsessionserver.h"
#include "support/webrtcbrowser.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

namespace {

constexpr int kClient = 5;

class ToneTransport : public IWebrtcAudioTransport {
public:
    int32_t NeedMorePlayData(size_t samples, size_t, size_t, uint32_t rate, void* audio, size_t& samplesOut, int64_t&,
                             int64_t&) override
    {
        if (m_tone.size() != samples)
            m_tone = MakeTone(int(rate), int(samples), 440.0);
        std::copy(m_tone.begin(), m_tone.end(), static_cast<int16_t*>(audio));
        samplesOut = samples;
        return 0;
    }
    int32_t RecordedDataIsAvailable(const void* audio, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t level,
                                    bool, uint32_t& newLevel) override
    {
        benchmark::DoNotOptimize(audio);
        newLevel = level;
        return 0;
    }

private:
    std::vector<int16_t> m_tone;
};

/** A logged-in browser client at the rate, talking. */
struct BrowserClient {
    explicit BrowserClient(uint32_t rate)
    {
        configuration.GetSystemOptions().audioMixSampleRate = uint16_t(rate);
        configuration.GetSystemOptions().iceServerHostName.Set("");
        // The test network's veth interfaces are passed over by ICE unless named.
        SetIceLocalAddresses({"10.200.0.1"});
        AddTestClient(configuration, {kClient, 10, u"Browser", u"browser", u"pw"});
        SetConfigurationData(&configuration);
        CreateClientPorts(configuration);
        FakeAudioCaptureModule::SetFrameFormat(rate);
        CClientPort& port = *GetClientPort(kClient);
        port.SetBrowserClient(true);
        port.GoOnline();
        port.CreateAudioRings();
        port.CreateClientCodec();
        port.SetAudioInputActive(true);
    }
    ~BrowserClient()
    {
        DeleteClientPorts();
        SetConfigurationData(nullptr);
    }
    CConfigurationData configuration;
};

void BM_BridgeTick(benchmark::State& state)
{
    const auto rate = uint32_t(state.range(0));
    auto client = std::make_unique<BrowserClient>(rate); // the configuration is too large for the stack
    CClientPort& port = *GetClientPort(kClient);
    ToneTransport transport;
    auto module = FakeAudioCaptureModule::Create(kClient, false);
    module->RegisterAudioCallback(&transport);
    module->InitPlayout();
    module->StartPlayout();
    module->InitRecording();
    module->StartRecording();
    const std::vector<int16_t> frame = MakeTone(int(rate), int(rate / 100), 1000.0);
    std::vector<int16_t> drained(rate / 100);
    for (auto _ : state) {
        // The mixer's part: one frame into the send ring, one out of the receive ring.
        port.GetSendRing()->ClearPrefillWait();
        port.GetSendRing()->Write(frame.data(), int32_t(frame.size() * 2));
        module->ProcessFrameP();
        int32_t bytes = int32_t(drained.size() * 2);
        port.GetReceiveRing()->Read(drained.data(), bytes);
    }
    module.reset();
}
BENCHMARK(BM_BridgeTick)->Arg(32000)->Arg(48000);

class BrowserSender : public IPeerTextSender {
public:
    bool SendTextToPeer(int16_t, const std::string& text) override
    {
        browser->Receive(text);
        return true;
    }
    WebrtcTestBrowser* browser = nullptr;
};

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_ConnectedPeerFrame(benchmark::State& state)
{
    const auto rate = uint32_t(state.range(0));
    auto client = std::make_unique<BrowserClient>(rate); // the configuration is too large for the stack
    CClientPort& port = *GetClientPort(kClient);
    WebrtcTestBrowser browser(440.0);
    BrowserSender sender;
    sender.browser = &browser;
    CWebrtcPeerThread thread(kClient, sender);
    thread.Start();
    while (!thread.GetConductor())
        SleepMs(5);
    browser.Start([&](const std::string& text) { thread.PostPeerMessage(text); });
    const uint64_t bound = MonotonicMs64() + 10000;
    while (!(thread.GetConductor()->IsConnected() && browser.IsConnected()) && MonotonicMs64() < bound)
        SleepMs(10);
    if (!browser.IsConnected()) {
        state.SkipWithError("ICE did not connect");
        return;
    }
    const std::vector<int16_t> frame = MakeTone(int(rate), int(rate / 100), 1000.0);
    std::vector<int16_t> drained(rate / 100 * 4);
    uint64_t due = MonotonicMs64();
    const double cpuStart = ProcessCpuSeconds();
    int64_t frames = 0;
    for (auto _ : state) {
        port.GetSendRing()->ClearPrefillWait();
        port.GetSendRing()->Write(frame.data(), int32_t(frame.size() * 2));
        int32_t bytes = int32_t(drained.size() * 2);
        port.GetReceiveRing()->Read(drained.data(), bytes);
        due += 10;
        SleepUntilMs(due);
        ++frames;
    }
    const double cpu = ProcessCpuSeconds() - cpuStart;
    state.counters["cpu_us_per_frame"] = cpu * 1e6 / double(frames);
    state.counters["cpu_%"] = cpu * 1e6 / double(frames) / 100.0;
    thread.Stop();
}
BENCHMARK(BM_ConnectedPeerFrame)->Arg(48000)->Iterations(500)->Unit(benchmark::kMillisecond);

} // namespace
