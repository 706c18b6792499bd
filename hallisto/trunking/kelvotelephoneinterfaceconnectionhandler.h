#pragma once
// One link to the master controller of the maker's matrices, for which this server is a telephone
// interface (the main link, 0, or the backup link, 1): the announcement of the SIP lines with their
// names and hook states, the alphas of the master controller's functions into the lines' labels,
// and the dial and drop requests for the lines. Every virtual operation runs on the link library's
// task thread; the configuration work there runs only when the configuration's exchange lock is
// free at once (the library lock is held, and the exchange lock comes first), and what cannot run
// waits for a later turn, received messages included, in their order.

#include "common/bitset.h"
#include "common/intervaltimer.h"
#include "hallisto/trunking/rudplinkhandler.h"
#include "hallisto/trunking/telephoneinterfacelines.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class CConfigurationData;
class CClientPort;

/** Roles of a telephone-interface link: the primary announces the lines and takes requests. */
constexpr uint32_t kTifRoleUndetermined = 0;
constexpr uint32_t kTifRolePrimary = kLinkRolePrimary;
constexpr uint32_t kTifRoleSecondary = kLinkRoleSecondary;

/** The outcome of the role rule for one link. */
struct TifRoleDecision {
    uint32_t role;
    uint32_t exchangeState;
    bool switched; // the role changed
};
/**
 * The role rule: a link the master controller calls primary becomes primary (and initialises)
 * unless the other is called so too; a link whose other link is called primary becomes secondary;
 * otherwise the role is undetermined. A link that is down changes only its role: its exchange
 * starts again when it comes up.
 */
TifRoleDecision ApplyTifRoleRule(uint32_t ownRemoteState, uint32_t otherRemoteState, uint32_t role, uint32_t exchangeState,
                                 bool up);

class CKelvoTelephoneInterfaceConnectionHandler : public CRudpLinkHandler {
public:
    static constexpr uint32_t kConnectService = 193;
    static constexpr uint32_t kAcceptService = 192;
    static constexpr int kLines = TelephoneInterfaceLines::kLines;
    static constexpr uint32_t kSeizeTimeoutMs = 15000;
    static constexpr uint32_t kAlphaPollMs = 500;
    /** Collected characters per line; further ones are dropped. */
    static constexpr size_t kDialDigits = 25;
    /** Output characters one request may give; further ones are dropped. */
    static constexpr size_t kDialOutputChars = 50;
    /** Received messages held while the exchange lock is busy; further ones are dropped and counted. */
    static constexpr size_t kMaxHeldMessages = 256;

    /** Link 0 clears the process's line tables. */
    explicit CKelvoTelephoneInterfaceConnectionHandler(uint32_t linkNumber);

    /** The role rule for this link; takes the link library's lock. */
    void SelectRole(uint32_t otherRemoteState) override;

    /**
     * A line's hook state, from a SIP line, the REST API or the dialling: on-hook also ends the
     * four-wire client's talk to the line. Indexes of 1000 or more are logged and dropped. Any
     * thread; needs no link.
     */
    static void SetSIPPortStatus(int clientIndex, uint8_t state);
    /** Sends the line states that changed since they were last reported; not on the task thread. */
    void CheckPortStatusUpdate();

protected:
    void ProcessMessage(uint8_t messageId, const uint8_t* payload, size_t size) override;
    void ProcessExchangeState() override;
    void ProcessState() override;

private:
    struct HeldMessage {
        uint8_t id;
        std::vector<uint8_t> payload;
    };

    void Dispatch(CConfigurationData& configuration, uint8_t messageId, const uint8_t* payload, size_t size);
    void ProcessStatusMessage(const uint8_t* payload, size_t size);
    void ProcessCapabilitiesMessage(const uint8_t* payload, size_t size);
    void ProcessAlphaChangeCountersMessage(CConfigurationData& configuration, const uint8_t* payload, size_t size);
    void ProcessAlphasMessage(CConfigurationData& configuration, const uint8_t* payload, size_t size);
    void ProcessDialDropMessage(CConfigurationData& configuration, const uint8_t* payload, size_t size);
    void AccumulateDialSequence(int line, const std::string& output, bool lineConnected);
    void CompleteNumber(int line);
    void RunLineTimeouts(CConfigurationData& configuration);
    void RunSeizeTimeout(CConfigurationData& configuration, int line);
    void RunDialTimeout(CConfigurationData& configuration, int line);

    void InitialisePrimary(CConfigurationData& configuration);
    void ProcessLabelChanges(CConfigurationData& configuration);
    /** With the alpha query of each line on the way; an empty list only when evenEmpty. */
    void SendNumberOfLines(CConfigurationData& configuration, bool evenEmpty);
    void SendNamesMessage(CConfigurationData& configuration);
    void SendFullStatus(CConfigurationData& configuration);
    /** One TIF2MC_SIP_LINE_STATUS_MESSAGE with the entries (at most kSipLineStatusPerMessage). */
    void SendLineStatus(const std::vector<SipLineStatusEntry>& entries);
    void SendQueryAlphasMessage(uint8_t functionType, uint16_t functionIndex);
    /** The label's alpha query, when the master controller has alphas and the label names a function. */
    void QueryLabelAlpha(const LabelInfo& label);
    uint8_t AlphaSizeRequest(const CConfigurationData& configuration) const;

    // The task thread's alone.
    std::deque<HeldMessage> m_heldMessages;
    uint32_t m_droppedHeldMessages = 0;
    std::array<CIntervalTimer, kLines> m_dialTimers;
    std::array<std::array<char, kDialDigits + 1>, kLines> m_dialDigits{};
    std::array<uint32_t, kLines> m_digitCounts{};
    std::array<CIntervalTimer, kLines> m_seizeTimers;
    CIntervalTimer m_alphaPollTimer;
    CBitSet m_reportedLines{kLines};
    // The master controller's alpha size request of the moment (set where queries are made).
    uint8_t m_alphaSizeRequest = 4;
};
