// The trunk master's alphas: the label sync of four full matrices into the label directory (and
// how long it holds the trunking lock), the dispatch rate of full 29 messages, and the memory of
// the alpha table as matrices fill it.

#include "common/intervaltimer.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/kelvoconnectionhandler.h"
#include "hallisto/trunking/kelvoremotealphas.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "hallisto/trunking/matrixalphatable.h"
#include "hallisto/trunking/trunkinglock.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Feeds hand-built messages to the trunk master's handlers and times what follows. FillMatrices
// puts names into the global alpha table, and UpdateRemoteLabels then carries them into the
// installed configuration step by step, so the filling has to come first. The handlers and the
// sync run under the trunking lock. The tag at the end of each name makes one filling differ from
// the one before.
constexpr int kPorts = 1024;

/** A full 29 of 39 entries for a matrix number, ports from `first`, names ending in `tag`. */
TrunkMasterPayload RemoteAlphas(uint8_t matrixNumber, uint16_t first, char tag)
{
    TrunkMasterPayload payload{matrixNumber, ALPHA_PORT, 1};
    // Stops at the last port: a message from port 1014 carries 10 entries instead of 39.
    for (uint16_t i = 0; i < 39 && first + i < kPorts; ++i) {
        RemoteAlphaEntry entry{};
        entry.functionIndex.Set(uint16_t(first + i));
        const std::string name = "P" + std::to_string(first + i) + tag;
        std::memset(entry.alpha4, ' ', 4);
        // Shorter names keep the blanks set above, and longer ones are cut: port 5 gives "P5a",
        // but port 1000 gives "P100" without its tag. The full name, at most 6 characters here,
        // goes into alpha8U.
        std::memcpy(entry.alpha4, name.data(), std::min<size_t>(name.size(), 4));
        std::memset(entry.alpha6, ' ', 6);
        std::memset(entry.alpha8, ' ', 8);
        for (size_t c = 0; c < 8; ++c)
            entry.alpha8U[c].Set(c < name.size() ? char16_t(name[c]) : u' ');
        const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
        payload.insert(payload.end(), bytes, bytes + sizeof entry);
    }
    return payload;
}

/** Fills four matrices with 1024 ports each through the 20 and 29 handlers. */
void FillMatrices(CKelvoConnectionHandler& link, char tag)
{
    // Held for the whole filling. The mutex is not recursive, so a caller must not hold it
    // already.
    std::lock_guard<std::mutex> lock(GetTrunkingLock());
    for (uint8_t m = 0; m < 4; ++m) {
        const TrunkMasterPayload crc = [&] {
            // The matrix number counts from 0 in this message but from 1 in the alphas below, so
            // matrix 0 is followed by alphas for 1. The tag also serves as the CRC, which
            // therefore changes along with the names.
            TrunkMasterPayload p{m};
            const TrunkMasterPayload tail = BuildLocalAlphasCrc(ALPHA_PORT, kPorts, 0, 64, uint16_t(tag));
            p.insert(p.end(), tail.begin(), tail.end());
            return p;
        }();
        ProcessRemoteAlphasCrc(link, crc.data(), crc.size());
        for (uint16_t first = 0; first < kPorts; first += 39) {
            const TrunkMasterPayload alphas = RemoteAlphas(uint8_t(m + 1), first, tag);
            ProcessRemoteAlphas(link, alphas.data(), alphas.size());
        }
    }
}

void BM_LabelSyncFourMatricesOf1024Ports(benchmark::State& state)
{
    auto configuration = std::make_unique<CConfigurationData>();
    SetConfigurationData(configuration.get());
    CKelvoConnectionHandler link(0);
    RemoteLabelSync sync;
    double longestMs = 0;
    char tag = 'a';
    for (auto _ : state) {
        state.PauseTiming();
        // The first round uses 'b', the next 'a', so every round has changed names to carry over.
        tag = tag == 'a' ? 'b' : 'a';
        FillMatrices(link, tag);
        // The change flag is cleared and the settle timer run out while timing is paused, so the
        // measured part holds the sync's work and not its waiting.
        GetMatrixAlphaTable().remoteDataChanged = false;
        sync.settleTimer.Start(1);
        while (!sync.settleTimer.IsExpired())
            ;
        state.ResumeTiming();
        for (bool more = true; more;) {
            const uint64_t start = MonotonicMicroseconds();
            {
                // Taken anew for every step, so that other users of the lock could get in between;
                // the longest single step is what counts, not the sum.
                std::lock_guard<std::mutex> lock(GetTrunkingLock());
                more = UpdateRemoteLabels(sync);
            }
            longestMs = std::max(longestMs, (MonotonicMicroseconds() - start) / 1000.0);
        }
    }
    state.counters["longest_lock_hold_ms"] = longestMs;
    // The global pointer is cleared before the configuration is destroyed on return.
    SetConfigurationData(nullptr);
}
BENCHMARK(BM_LabelSyncFourMatricesOf1024Ports)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RemoteAlphasDispatch(benchmark::State& state)
{
    CKelvoConnectionHandler link(0);
    const TrunkMasterPayload alphas = RemoteAlphas(1, 0, 'x');
    for (auto _ : state) {
        // The lock is taken once per message and is part of the cost. The payload stays the same,
        // so after the first round the names are already in the table.
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        ProcessRemoteAlphas(link, alphas.data(), alphas.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteAlphasDispatch);

void BM_AlphaTableMemory(benchmark::State& state)
{
    size_t bytes = 0;
    for (auto _ : state) {
        auto table = std::make_unique<MatrixAlphaTable>();
        // Writes a single character per matrix, so the figure shows what the table holds for a
        // matrix once it is touched; with 0 matrices it is the size of an empty table.
        for (int m = 0; m < state.range(0); ++m)
            table->Write(m).alpha4[0][0][0] = 'X';
        bytes = table->MemoryBytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["table_MB"] = double(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_AlphaTableMemory)->Arg(0)->Arg(4)->Arg(255)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
