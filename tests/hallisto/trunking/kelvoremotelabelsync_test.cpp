// The remote-alpha handlers and the label sync against a configuration of their own, without
// links: which functions become labels, what a lowered count removes, the bounded work per turn,
// the share of the label directory the remote matrices may hold, and when a CRC block is in step.

#include "common/debugfilter.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/kelvoconnectionhandler.h"
#include "hallisto/trunking/kelvoremotealphas.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "hallisto/trunking/matrixalphatable.h"
#include "hallisto/trunking/trunkinglock.h"
#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

class KelvoRemoteLabelSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetConfigurationData(m_configuration.get());
        const uint32_t everything = 0x7FFFFFFF;
        GetDebugFilter().SetFilters(1, &everything, false);
    }
    void TearDown() override { SetConfigurationData(nullptr); }

    /** A 20 for a matrix index. */
    void Crc(uint8_t matrixIndex, uint8_t type, uint16_t total, uint16_t start, uint16_t crc)
    {
        Bytes payload{matrixIndex};
        const Bytes tail = BuildLocalAlphasCrc(type, total, start, 64, crc);
        payload.insert(payload.end(), tail.begin(), tail.end());
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        ProcessRemoteAlphasCrc(m_link, payload.data(), payload.size());
    }

    /** 29s for a matrix index with the functions [first, end), 39 to a message, named "Fn" + index. */
    void Alphas(uint8_t matrixIndex, uint8_t type, int first, int end)
    {
        for (int at = first; at < end; at += 39) {
            Bytes payload{uint8_t(matrixIndex + 1), type, 1};
            for (int index = at; index < end && index < at + 39; ++index) {
                RemoteAlphaEntry entry{};
                entry.functionIndex.Set(uint16_t(index));
                const std::string name = "F" + std::to_string(index);
                std::memset(entry.alpha4, ' ', 4);
                std::memcpy(entry.alpha4, name.data(), std::min<size_t>(name.size(), 4));
                std::memset(entry.alpha6, ' ', 6);
                std::memset(entry.alpha8, ' ', 8);
                for (size_t c = 0; c < 8; ++c)
                    entry.alpha8U[c].Set(c < name.size() ? char16_t(name[c]) : u' ');
                const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
                payload.insert(payload.end(), bytes, bytes + sizeof entry);
            }
            std::lock_guard<std::mutex> lock(GetTrunkingLock());
            ProcessRemoteAlphas(m_link, payload.data(), payload.size());
        }
    }

    /** Runs the sync as the trunking thread would, turn by turn; returns the number of turns. */
    int Sync(RemoteLabelSync& sync)
    {
        {
            std::lock_guard<std::mutex> lock(GetTrunkingLock());
            GetMatrixAlphaTable().remoteDataChanged = false;
        }
        sync.settleTimer.Start(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int turns = 0;
        for (bool more = true; more && turns < 100000; ++turns) {
            std::lock_guard<std::mutex> lock(GetTrunkingLock());
            more = UpdateRemoteLabels(sync);
        }
        return turns;
    }

    int Sync()
    {
        RemoteLabelSync sync;
        return Sync(sync);
    }

    /** Labels of a matrix index and function type, and the highest function index among them. */
    int LabelsOf(int matrixIndex, int type, int* highest = nullptr)
    {
        std::lock_guard<std::recursive_mutex> lock(m_configuration->GetExchangeLock());
        int count = 0;
        for (int index = 0; index < kAlphaFunctionIndexes; ++index) {
            if (m_configuration->LabelIdFromAddress(SYSTEM_TYPE_KELVO, matrixIndex, type, index) >= 0) {
                ++count;
                if (highest)
                    *highest = index;
            }
        }
        return count;
    }

    std::unique_ptr<CConfigurationData> m_configuration = std::make_unique<CConfigurationData>();
    CKelvoConnectionHandler m_link{0};
};

TEST_F(KelvoRemoteLabelSyncTest, OnlyArrivedFunctionsBelowTheCountAreLabelsAndALoweredCountRemovesTheRest)
{
    // The largest count of every type of many matrices, without a single alpha: no label.
    for (uint8_t matrix = 0; matrix < 32; ++matrix)
        for (uint8_t type = 0; type < kAlphaFunctionTypes; ++type)
            Crc(matrix, type, 1024, 0, 0x1111);
    Sync();
    {
        std::lock_guard<std::recursive_mutex> lock(m_configuration->GetExchangeLock());
        int labelId = -1;
        EXPECT_EQ(m_configuration->NextLabelId(labelId, SYSTEM_TYPE_KELVO, 0, 0, true), -1) << "a count alone made a label";
    }

    // 200 alphas of ports of matrix index 5: 200 labels, names as sent.
    Alphas(5, 0, 0, 200);
    Sync();
    EXPECT_EQ(LabelsOf(5, 0), 200);
    {
        std::lock_guard<std::recursive_mutex> lock(m_configuration->GetExchangeLock());
        const LabelInfo* label = m_configuration->GetLabelInfo(m_configuration->LabelIdFromAddress(SYSTEM_TYPE_KELVO, 5, 0, 123));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->externalNameLong.Get(), u"F123");
    }

    // Lowered counts take the labels at and above them; a raised count brings back only what came.
    const struct {
        uint16_t total;
        int labels;
        int highest;
    } steps[] = {{150, 150, 149}, {1, 1, 0}, {0, 0, -1}, {300, 200, 199}};
    for (const auto& step : steps) {
        Crc(5, 0, step.total, 0, uint16_t(0x2000 + step.total));
        Sync();
        int highest = -1;
        EXPECT_EQ(LabelsOf(5, 0, &highest), step.labels) << "count " << step.total;
        EXPECT_EQ(highest, step.highest) << "count " << step.total;
    }
}

TEST_F(KelvoRemoteLabelSyncTest, RemoteLabelsStayBelowTheirShareInBoundedTurnsWithOneLineWhenRefused)
{
    // Eleven full matrices: more functions than the remote matrices' share of the directory.
    constexpr int kMatrices = 11;
    for (uint8_t matrix = 0; matrix < kMatrices; ++matrix) {
        Crc(matrix, 0, 1024, 0, 0x3333);
        Alphas(matrix, 0, 0, 1024);
    }
    DebugCapture debug;
    RemoteLabelSync sync;
    const int turns = Sync(sync);
    EXPECT_GT(turns, 20) << "the sync did its whole work in few turns: it holds the locks too long";
    int labels = 0;
    for (int matrix = 0; matrix < kMatrices; ++matrix)
        labels += LabelsOf(matrix, 0);
    EXPECT_EQ(labels, kRemoteLabelShare);
    EXPECT_EQ(debug.Count("Label directory refuses further remote labels"), 1u);
    {
        std::lock_guard<std::recursive_mutex> lock(m_configuration->GetExchangeLock());
        EXPECT_GE(m_configuration->AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, 0, 5), 0) << "no room left for a local client";
    }

    // A directory that others filled: the sync stops at the first refusal, with its one line.
    {
        std::lock_guard<std::recursive_mutex> lock(m_configuration->GetExchangeLock());
        while (m_configuration->AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, kNoCategory, 0) >= 0)
            ;
    }
    Crc(20, 0, 1024, 0, 0x4444);
    Alphas(20, 0, 0, 1024);
    debug.Clear();
    EXPECT_LT(Sync(), 20);
    EXPECT_EQ(LabelsOf(20, 0), 0);
    EXPECT_EQ(debug.Count("Label directory refuses further remote labels"), 1u);
}

TEST_F(KelvoRemoteLabelSyncTest, BlockIsInStepOnlyOnceEveryFunctionAskedForCame)
{
    MatrixAlphaTable& table = GetMatrixAlphaTable();
    const auto inStep = [&](uint16_t crc) {
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        return table.CompareAndStoreRemoteCrc(40, 0, 1, crc);
    };
    // Block 1 of 200 functions: 64 asked for, the first 29 brings 39 of them.
    Crc(40, 0, 200, 64, 0x5555);
    Alphas(40, 0, 64, 103);
    EXPECT_FALSE(inStep(0x5555)) << "functions 103-127 never came";
    Crc(40, 0, 200, 64, 0x5555);
    Alphas(40, 0, 64, 128);
    EXPECT_TRUE(inStep(0x5555));

    // The last block asks only for what the count holds.
    Crc(40, 0, 200, 192, 0x6666);
    Alphas(40, 0, 192, 200);
    std::lock_guard<std::mutex> lock(GetTrunkingLock());
    EXPECT_TRUE(table.CompareAndStoreRemoteCrc(40, 0, 3, 0x6666));
}

} // namespace
