/*
 * Runs the mixer's list of sound sources through simulated 5 ms cycles and checks what each
 * listener hears. A cycle asks the list for one frame per listener, then removes finished sources
 * and moves the fake clock on, in that order. Sources hold a constant value, so the first mixed
 * sample tells which one was heard. The flag given to AddSource decides who frees a source: with
 * true the list does, with false the test keeps it alive.
 */
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "support/wavefile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMixRate = 16000;
// 16000 / 200 = 80 samples, which is the 5 ms that the fake clock advances per cycle.
constexpr int kFrameSamples = kMixRate / 200;

// Sources of constant value, two mixer frames long, loaded from files as the players load them.
class SourceListTest : public testing::Test {
protected:
    // Must precede any load: with the target equal to the files' own rate, the samples stay
    // unconverted and a source lasts exactly the frames asked for.
    SourceListTest() { CPreRecordedAudioSource::SetTargetSampleRate(kMixRate); }

    // Writes a numbered file for each source and loads it. The caller owns the result and calls
    // release() when the list is to take it over.
    std::unique_ptr<CPreRecordedAudioSource> MakeSource(int16_t value, int frames = 2)
    {
        const std::string name = "s" + std::to_string(m_files++) + ".wav";
        WriteWholeFile(m_folder.File(name), MakeWaveFile(kMixRate, std::vector<int16_t>(frames * kFrameSamples, value)));
        auto source = std::make_unique<CPreRecordedAudioSource>();
        EXPECT_TRUE(source->LoadWaveFile(name, m_folder.Path()));
        return source;
    }

    /** One mixer cycle for the listeners: the first sample each heard (0 for nothing added). */
    std::vector<int32_t> RunCycle(const std::vector<uint16_t>& listeners)
    {
        std::vector<int32_t> heard;
        for (uint16_t listener : listeners) {
            // A zeroed accumulator for each listener, so the value found is that of the source
            // alone and not a sum with another listener's frame.
            std::vector<int32_t> accumulator(kFrameSamples);
            heard.push_back(m_list.MixFirstSourceFor(listener, accumulator.data(), kFrameSamples) ? accumulator[0] : 0);
        }
        // Runs after all listeners have been served, so a source that ends for one of them is
        // still listed for the others in this cycle.
        m_list.RemoveFinishedSources();
        m_clock.Advance(5);
        return heard;
    }

    FakeClock m_clock;
    TempDir m_folder;
    int m_files = 0;
    // Declared last and so destroyed first, while the clock and the folder still exist.
    CPreRecordedAudioSourceList m_list;
};

TEST_F(SourceListTest, TwoSourcesForOneListenerPlayOneAfterTheOther)
{
    auto first = MakeSource(1000);
    auto second = MakeSource(2000);
    first->AddListener(4);
    second->AddListener(4);
    ASSERT_TRUE(m_list.AddSource(first.get(), false));
    ASSERT_TRUE(m_list.AddSource(second.release(), true));

    DebugCapture capture;
    std::vector<int32_t> heard;
    // Seven cycles: two frames and one end for each source, then one cycle with an empty list.
    for (int cycle = 0; cycle < 7; ++cycle)
        heard.push_back(RunCycle({4})[0]);
    // The cycle in which the first source finds its end plays nothing; the second follows.
    EXPECT_EQ(heard, (std::vector<int32_t>{1000, 1000, 0, 2000, 2000, 0, 0}));
    EXPECT_EQ(m_list.GetCount(), 0);
    // The pointer is still valid here, because the list did not own this source and the test holds
    // it.
    EXPECT_FALSE(m_list.Contains(first.get()));
    EXPECT_EQ(capture.Count("Removed Pre-Recorded Audio Source after playback"), 2u);
    EXPECT_EQ(capture.Count("De-allocated Pre-Recorded Audio Source"), 1u); // only the owned one
}

TEST_F(SourceListTest, RepeatingSourceRestartsForEveryListenerWhenItsPeriodHasPassed)
{
    auto tone = MakeSource(500);
    tone->AddListener(1);
    tone->AddListener(2);
    tone->SetRepeatPeriod(4000);
    ASSERT_TRUE(m_list.AddSource(tone.get(), false));

    std::vector<int> playedAt[2];
    // 1700 cycles of 5 ms cover 8500 ms, enough for starts at 0, 4000 and 8000 ms but not for a
    // fourth at 12000 ms.
    for (int cycle = 0; cycle < 1700; ++cycle) {
        const std::vector<int32_t> heard = RunCycle({1, 2});
        for (int n = 0; n < 2; ++n) {
            if (heard[n] == 500)
                playedAt[n].push_back(cycle * 5);
        }
    }
    // Two frames from 0 ms, then again together as soon as each period has passed.
    const std::vector<int> expected = {0, 5, 4000, 4005, 8000, 8005};
    EXPECT_EQ(playedAt[0], expected);
    EXPECT_EQ(playedAt[1], expected);
    // A repeating source stays listed between its plays, unlike the one-shot sources, which are
    // removed once they have ended.
    EXPECT_TRUE(m_list.Contains(tone.get()));
}

TEST_F(SourceListTest, AFullListStartsOverAndFreesTheSourcesItOwns)
{
    std::vector<std::unique_ptr<CPreRecordedAudioSource>> sources;
    for (int n = 0; n < CPreRecordedAudioSourceList::kMaxSources; ++n) {
        // Gives the list ownership of n = 0, 25, 50 and 75, four of the 100 sources.
        const bool owned = n % 25 == 0;
        auto source = MakeSource(int16_t(n + 1), 1);
        source->AddListener(uint16_t(n));
        ASSERT_TRUE(m_list.AddSource(source.get(), owned));
        // The list holds plain pointers to the others too, so they move into a vector that keeps
        // them alive beyond this loop pass.
        if (owned)
            source.release();
        else
            sources.push_back(std::move(source));
    }

    DebugCapture capture;
    auto newcomer = MakeSource(-1);
    newcomer->AddListener(0);
    // The add fails, yet the newcomer was handed over as owned and is freed by the list. A caller
    // must not touch or delete such a source after a false result.
    EXPECT_FALSE(m_list.AddSource(newcomer.release(), true));
    EXPECT_EQ(capture.Count("***ERROR*** Failed to add Pre-Recorded Audio Source to Source List"), 1u);
    EXPECT_EQ(capture.Count("Removed Pre-Recorded Audio Source ... Address: "), 100u);
    EXPECT_EQ(capture.Count("De-allocated Pre-Recorded Audio Source"), 5u) << "four owned sources and the newcomer";
    EXPECT_EQ(m_list.GetCount(), 0);

    // The list takes sources again from its first slot.
    auto late = MakeSource(-2);
    late->AddListener(50);
    EXPECT_TRUE(m_list.AddSource(late.get(), false));
    EXPECT_EQ(capture.Count("Index: 0, # of Sources: 1"), 1u);
    // Listener 50 hears the new source and not the earlier one, whose value was 51.
    EXPECT_EQ(RunCycle({50})[0], -2);
}

TEST_F(SourceListTest, ClientLeavingIsDroppedFromEverySource)
{
    auto a = MakeSource(1);
    auto b = MakeSource(2);
    a->AddListener(7);
    b->AddListener(7);
    b->AddListener(8);
    m_list.AddSource(a.get(), false);
    m_list.AddSource(b.get(), false);
    EXPECT_TRUE(m_list.AddSource(a.get(), false)); // listed once only

    // Source a has no listener left and is gone by the end of the cycle, while b stays for
    // listener 8. That gives 0 and 2 as heard and a count of 1.
    m_list.RemoveListener(7);
    EXPECT_EQ(RunCycle({7, 8}), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(m_list.GetCount(), 1);
}

} // namespace
