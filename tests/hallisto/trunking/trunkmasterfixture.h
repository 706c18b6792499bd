#pragma once
// The server in-process with its trunking thread, against trunk-master simulators in processes of
// their own over real reliable-UDP links: the settings that point the links at a simulator, the
// start-up exchange up to on-line, and the debug lines to wait for. The server and the simulators
// run in real time: a link's supervision gives up after 2.5 to 5 s without an acknowledgement, and
// a faster clock would let a busy machine drop the link, and the messages in flight with it.

#include "common/debugfilter.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/connectedsystemowners.h"
#include "hallisto/trunking/kelvotrunkingthread.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "hallisto/trunking/trunkmastersharedtext.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"
#include "support/testpanel.h"
#include "support/trunkmastersimulator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

constexpr uint16_t kServerLinkPort = 27400;
constexpr uint16_t kMainPort = 27415;
constexpr uint16_t kBackupPort = 27416;
constexpr uint16_t kIntercomSize = 640; // 10 port blocks, 4 party-line blocks, 2 special-list blocks
// A panel's login and audio test, and what the server says in debug lines: a sanitized run with a
// fifth of a core may take tens of seconds over them.
constexpr int kPanelWaitMs = 60000;
constexpr uint32_t kDebugWaitMs = 120000;

/** The text the challenge reply hashes: bytes 255 down to 0. */
inline std::vector<uint8_t> SharedText()
{
    std::vector<uint8_t> text(256);
    for (int i = 0; i < 256; ++i)
        text[i] = uint8_t(255 - i);
    return text;
}

class TrunkMasterFixture : public ::testing::Test {
protected:
    TrunkMasterFixture() = default;

    void SetUp() override
    {
        SetTrunkMasterTaskPort(kServerLinkPort);
        const std::vector<uint8_t> text = SharedText();
        WriteWholeFile(m_server.File(kTrunkMasterSharedTextFile), std::string(text.begin(), text.end()));
        ::chmod(m_server.File(kTrunkMasterSharedTextFile).c_str(), 0600);
        m_server.Start();
        ASSERT_TRUE(m_server.WaitUntilRunning());
        const uint32_t everything = 0x7FFFFFFF;
        GetDebugFilter().SetFilters(1, &everything, false);
        ClearConnectedSystemBits(ConnectedSystemOwner::KelvoTrunkMaster);
        ClearConnectedSystemBits(ConnectedSystemOwner::Delec);
    }

    void TearDown() override { m_server.Stop(); }

    template <typename F>
    void EditOptions(F f)
    {
        CConfigurationData* configuration = GetConfigurationData();
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        f(configuration->GetSystemOptions());
    }

    void Configure(uint16_t mainPort = kMainPort, uint16_t backupPort = 0)
    {
        EditOptions([&](SystemOptions& options) {
            options.trunkMasterBackupAddress = backupPort ? Ipv4(127, 0, 0, 1) : 0;
            options.trunkMasterBackupPort = backupPort;
            options.trunkMasterPort = mainPort;
            options.zebTrunkingIntercomSize = kIntercomSize;
            options.trunkMasterAddress = Ipv4(127, 0, 0, 1);
        });
    }

    /** Starts a simulator on the port. */
    static bool StartSimulator(TrunkMasterSimulator& sim, uint16_t port = kMainPort)
    {
        return sim.Start(port, "127.0.0.1", kServerLinkPort, 1);
    }

    /**
     * Link state and options (out-of-service trunks, 255 matrices) from the trunk master; waits for
     * the end of the local CRCs. A link that a loaded machine dropped and brought back starts its
     * exchange again: each start is answered.
     */
    void CompleteStartUp(TrunkMasterSimulator& sim, std::vector<uint8_t> linkState = {0x01, 0x06})
    {
        ASSERT_GE(sim.WaitForMessages(MC2TM_ETHERNET_LINK_STATE_MESSAGE), 1u);
        size_t answered = 0;
        ASSERT_TRUE(WaitUntil([&] {
            AnswerStarts(sim, answered, linkState);
            const auto received = sim.Received();
            bool started = false;
            for (auto m = received.rbegin(); m != received.rend() && !started; ++m) {
                started = m->id == MC2TM_ETHERNET_LINK_STATE_MESSAGE;
                if (!started && m->id == MC2TM_LOCAL_ALPHAS_CRC_MESSAGE && m->payload[0] == 0xFF)
                    return true;
            }
            return false;
        }));
    }

    /**
     * Answers each start of the link's exchange beyond the `answered` first with the link state and
     * options, as a trunk master does; true when there was one.
     */
    static bool AnswerStarts(TrunkMasterSimulator& sim, size_t& answered, const std::vector<uint8_t>& linkState = {0x01, 0x06})
    {
        const size_t before = answered;
        for (const size_t starts = sim.Received(MC2TM_ETHERNET_LINK_STATE_MESSAGE).size(); answered < starts; ++answered) {
            sim.Send(TM2MC_ETHERNET_LINK_STATE_MESSAGE, linkState);
            sim.Send(TM2MC_TRUNK_MASTER_OPTIONS_MESSAGE, {0x00, 0x18});
        }
        return answered > before;
    }

    void StartConnected(TrunkMasterSimulator& sim)
    {
        ASSERT_TRUE(StartSimulator(sim));
        Configure();
        CompleteStartUp(sim);
        ASSERT_TRUE(WaitUntil([] { return Status() == CKelvoTrunkingThread::STATUS_ON_LINE; }));
    }

    static uint8_t Status()
    {
        uint8_t status = 0, inUse = 0, defined = 0;
        GetKelvoTrunkingStatus(status, inUse, defined);
        return status;
    }

    bool WaitForDebug(const std::string& fragment, size_t count = 1)
    {
        return WaitUntil([&] { return m_debug.Count(fragment) >= count; }, kDebugWaitMs);
    }

    FastClock m_clock{1};
    DebugCapture m_debug;
    InProcessServer m_server;
};
