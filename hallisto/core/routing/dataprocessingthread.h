#pragma once
// The server's housekeeping turn for routing and panel state: 25 ms after a change woke it, and
// every 25 ms while changes go on. Each turn it lets every logged-in client resolve its
// crosspoints into destinations, sources and gains, hands changed source sets to the mixer, works
// out which labels carry voice activity and tells the panels, plays the party-line alert, shows
// the talking member of fixed groups, and pushes changed labels, the system list and the debug
// filter to the clients: a label at most kLabelSendsPerInterval times a kLabelResendIntervalMs, as
// it stands when it goes,
// so that however often a console or the voice activity changes it, a panel's share of that
// output stays bounded. It owns change-subscriber slot 0.

#include "common/configurationrecords.h"
#include "common/thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CBitSet;
class CConfigurationData;
struct LabelInfo;

class CDataProcessingThread : public CThread {
public:
    static constexpr uint32_t kTurnMs = 25;
    /**
     * A label that went to the panels kLabelSendsPerInterval times within this waits for the first
     * of them to be this old, and then goes as it stands.
     */
    static constexpr uint32_t kLabelResendIntervalMs = 1000;
    static constexpr int kLabelSendsPerInterval = 2;

    CDataProcessingThread();

    /**
     * Waits up to 200 ms for the data-processing control mutex; the caller releases it. Taken by
     * this thread every turn and by a client logout, always before the audio-mix control mutex.
     */
    static bool AcquireControlMutex();
    static void ReleaseControlMutex();

    /** The folder of "Announce.wav", the party-line alert; set before the thread starts. */
    void SetSoundFolder(std::string folder) { m_soundFolder = std::move(folder); }

    /** One turn without its sleep: the body runs one 25 ms after a wake, and tests run them directly. */
    void ProcessTurn();
    /** Forgets the voice states and saved names of the last run, as every start of the body does. */
    void ResetState();

    /** The turns the body has run. */
    uint32_t GetTurnCount() const { return m_turns.load(std::memory_order_acquire); }

    /** The server's debug filter to every online Windows client whose version reads it. */
    static void PushDebugFilterToClients();

protected:
    void Thread() override;

private:
    /** The turn's work under the data-processing control mutex. */
    void ProcessRouting(CConfigurationData& configuration);
    void ResolveClients(CConfigurationData& configuration, bool onlineChanged, bool systemsChanged);
    void UpdateClientLabelVoiceActivity(const CConfigurationData& configuration, const CBitSet& voice);
    void UpdatePartyLines(const CConfigurationData& configuration, const CBitSet& voice);
    void PlayPartyLineAlert(int partyLine);
    void UpdateFixedGroups(CConfigurationData& configuration, const CBitSet& voice);
    void ShowTalkingGroupMember(CConfigurationData& configuration, int group, const LabelInfo& groupLabel,
                                const CBitSet& activeMembers);
    static void SendVoiceActivityChanges(const CConfigurationData& configuration);
    static void HandSourcesToMixer(const CConfigurationData& configuration);

    /** Change-subscriber slot 0: changed labels, fixed-group memberships and the system list. */
    void SendConfigurationChanges(CConfigurationData& configuration);
    void SendChangedLabels(const CConfigurationData& configuration);
    /** The body's sleep until a waiting label is due; kNoDeadlineMs with none waiting. */
    uint32_t MsUntilLabelDue() const;
    static void ResolveChangedFixedGroups(const CConfigurationData& configuration);
    static void SendSystemList(const CConfigurationData& configuration);

    std::string m_soundFolder;
    std::atomic<uint32_t> m_turns{0};
    std::array<bool, 1000> m_clientLabelVoice{};
    std::array<bool, 200> m_partyLineVoice{};
    std::array<bool, 100> m_fixedGroupVoice{};
    std::array<bool, 200> m_alertPlayed{};
    /** The own selector name of a fixed group while it shows its talking member's. */
    std::array<std::optional<std::u16string>, 100> m_savedGroupNames{};
    /** By label bit: when it went to the panels the last kLabelSendsPerInterval times (monotonic ms, oldest first, 0 for never), and whether a change of it waits. */
    std::vector<std::array<uint64_t, kLabelSendsPerInterval>> m_labelSentMs =
        std::vector<std::array<uint64_t, kLabelSendsPerInterval>>(kLabelCount);
    std::vector<bool> m_labelWaiting = std::vector<bool>(kLabelCount, false);
    /** When the first waiting label is due; 0 with none waiting. */
    uint64_t m_nextLabelDueMs = 0;
};

/** The one data-processing thread of the process. */
CDataProcessingThread& GetDataProcessingThread();
