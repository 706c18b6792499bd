// One cycle of the 5 ms audio mixer with 1000 clients online: 100, 500 or 1000 of them listening
// to 1, 4 or 16 talkers each, at the 32 and 48 kHz mix rates, and a party line of 1000 listeners
// with 100 talkers. Feeding the talkers' rings and emptying the listeners' is left out of the
// time. "cycle_us" is the median cycle of a run (a cycle the system took the processor from
// does not move it), "budget_%" its share of the 5 ms between two cycles. BM_PlainSum does the same
// summing as bare loops over one array (int32 accumulate, shift, clip), the floor a cycle is
// measured against.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audio/audiomixerthread.h"
#include "hallisto/core/clients/clientport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

constexpr int kClients = 1000;
constexpr double kCycleMicroseconds = 5000.0;
/** Cycles through the receive rings (1400 ms) once. */
constexpr int kWarmUpCycles = 300;

/** The time of each timed cycle of a run. */
class CycleTimes {
public:
    void Start() { m_start = std::chrono::steady_clock::now(); }
    void Stop(benchmark::State& state)
    {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - m_start;
        state.SetIterationTime(elapsed.count());
        m_times.push_back(elapsed.count() * 1e6);
    }
    /** Microseconds. */
    double Median()
    {
        if (m_times.empty())
            return 0;
        std::nth_element(m_times.begin(), m_times.begin() + std::ptrdiff_t(m_times.size() / 2), m_times.end());
        return m_times[m_times.size() / 2];
    }

private:
    std::chrono::steady_clock::time_point m_start;
    std::vector<double> m_times;
};

/** The configuration and the 1000 online clients of one benchmark, with who hears whom (on the heap: the configuration is large). */
class MixScene {
public:
    explicit MixScene(int mixRate) : m_frame(size_t(mixRate / 200))
    {
        m_configuration.GetSystemOptions().audioMixSampleRate = uint16_t(mixRate);
        for (int client = 0; client < kClients; ++client) {
            const int labelId = m_configuration.AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
            m_configuration.SetLabelDeviceType(labelId, 10);
        }
        SetConfigurationData(&m_configuration);
        CreateClientPorts(m_configuration);
        for (int client = 0; client < kClients; ++client) {
            GetClientPort(client)->GoOnline();
            GetClientPort(client)->OnConnect();
            // Neutral input and output levels: the speech-like frames below then seldom clip.
            GetClientPort(client)->SetGainSteps(0, 0);
        }
        // A speech-like level: sums of several talkers stay mostly below clipping.
        for (size_t i = 0; i < m_frame.size(); ++i)
            m_frame[i] = int16_t((i * 2654435761u >> 20) % 6000) - 3000;
        m_mixer->BeginRun();
    }
    ~MixScene()
    {
        DeleteClientPorts();
        SetConfigurationData(nullptr);
    }

    void Hear(int listener, int source)
    {
        GetClientPort(listener)->GetMixerSources().Set(uint16_t(source));
        GetClientPort(listener)->SetTalkerGain(source, int8_t(source % 3 - 1));
        m_talking.resize(kClients);
        m_talking[size_t(source)] = true;
    }

    /** Every talker's next frame arrives; the listeners' send threads take what was mixed. */
    void Feed()
    {
        std::vector<uint8_t> sink(4096);
        for (int client = 0; client < kClients; ++client) {
            CClientPort& port = *GetClientPort(client);
            if (m_talking[size_t(client)]) {
                port.GetReceiveRing()->Write(m_frame.data(), int32_t(m_frame.size() * 2));
                port.GetReceiveRing()->ClearPrefillWait();
            }
            int32_t length = port.GetSendRing()->GetUsedBytes();
            port.GetSendRing()->Read(sink.data(), length);
        }
    }

    void Run(benchmark::State& state)
    {
        // The first pass through the rings touches their pages (a fault each, some 100 a cycle);
        // a running server has long passed it.
        for (int cycle = 0; cycle < kWarmUpCycles; ++cycle) {
            Feed();
            m_mixer->RunCycle();
        }
        CycleTimes times;
        for (auto _ : state) {
            Feed();
            times.Start();
            m_mixer->RunCycle();
            times.Stop(state);
        }
        const double perCycle = times.Median();
        state.counters["cycle_us"] = perCycle;
        state.counters["budget_%"] = 100.0 * perCycle / kCycleMicroseconds;
    }

private:
    CConfigurationData m_configuration;
    std::unique_ptr<CAudioMixerThread> m_mixer = std::make_unique<CAudioMixerThread>();
    std::vector<int16_t> m_frame;
    std::vector<bool> m_talking;
};

/** Who hears whom in BM_MixerCycle and BM_PlainSum. */
int SourceOf(int listener, int k)
{
    return (listener + 1 + k * 37) % kClients;
}

void BM_MixerCycle(benchmark::State& state)
{
    const int listeners = int(state.range(0));
    const int sources = int(state.range(1));
    auto scene = std::make_unique<MixScene>(int(state.range(2)));
    for (int listener = 0; listener < listeners; ++listener)
        for (int k = 0; k < sources; ++k)
            scene->Hear(listener, SourceOf(listener, k));
    scene->Run(state);
}
BENCHMARK(BM_MixerCycle)
    ->ArgNames({"listeners", "sources", "rate"})
    ->ArgsProduct({{100, 500, 1000}, {1, 4, 16}, {32000, 48000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PartyLineCycle(benchmark::State& state)
{
    constexpr int kTalkers = 100;
    auto scene = std::make_unique<MixScene>(int(state.range(0)));
    // Everyone on the line hears every talker but themselves.
    for (int listener = 0; listener < kClients; ++listener)
        for (int talker = 0; talker < kTalkers; ++talker)
            if (talker != listener)
                scene->Hear(listener, talker);
    scene->Run(state);
}
/**
 * Each listener's sources summed, shifted by its step and clipped, from one array of input frames;
 * made for the widest vectors the processor has, as the mixer's loops are.
 */
[[gnu::noinline]] __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void PlainSum(const int16_t* input, int16_t* output, const uint16_t* heard, int listeners, int sources,
                                int frame, int step)
{
    int32_t accumulator[240];
    for (int listener = 0; listener < listeners; ++listener) {
        std::fill(accumulator, accumulator + frame, 0);
        for (int k = 0; k < sources; ++k) {
            const int16_t* from = input + size_t(heard[listener * sources + k]) * size_t(frame);
            for (int i = 0; i < frame; ++i)
                accumulator[i] += from[i];
        }
        int16_t* to = output + size_t(listener) * size_t(frame);
        for (int i = 0; i < frame; ++i)
            to[i] = int16_t(std::clamp(accumulator[i] >> step, -32768, 32767));
    }
}

void BM_PlainSum(benchmark::State& state)
{
    const int listeners = int(state.range(0));
    const int sources = int(state.range(1));
    const int frame = int(state.range(2)) / 200;
    std::vector<int16_t> input(size_t(kClients * frame));
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = int16_t((i * 2654435761u >> 20) % 6000) - 3000;
    std::vector<int16_t> output(size_t(listeners * frame));
    std::vector<uint16_t> heard;
    for (int listener = 0; listener < listeners; ++listener)
        for (int k = 0; k < sources; ++k)
            heard.push_back(uint16_t(SourceOf(listener, k)));
    // The listeners' output step (0), which the compiler cannot fold into the loops.
    const int step = listeners / 2000;
    CycleTimes times;
    for (auto _ : state) {
        times.Start();
        PlainSum(input.data(), output.data(), heard.data(), listeners, sources, frame, step);
        times.Stop(state);
        benchmark::DoNotOptimize(output.data());
    }
    state.counters["cycle_us"] = times.Median();
}
BENCHMARK(BM_PlainSum)
    ->ArgNames({"listeners", "sources", "rate"})
    ->ArgsProduct({{100, 500, 1000}, {1, 4, 16}, {32000, 48000}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_PartyLineCycle)->ArgNames({"rate"})->Arg(32000)->Arg(48000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
