#pragma once
// The session of a tally client of the telephone interface: a peer that announces application ID
// 0x23F93A2F on the client port and is sent, unasked, the levels of the phone lines ten times a
// second, the connection states of the first 100 clients once a second and the lines' names and
// numbers at the start and whenever they change. It accepts no requests and has no login.

#include "common/connectionbudget.h"
#include "common/fairsharecap.h"
#include "common/connectionhandler.h"
#include "common/intervaltimer.h"
#include "common/sessionadmission.h"
#include "hallisto/trunking/peerlograte.h"

#include <cstdint>
#include <string>
#include <vector>

class CConnectionHandlerFactory;
class CTallyLabelChanges;
struct PhoneLineDescription;

class CQuorvaneConnectionHandler : public CConnectionHandler {
public:
    static constexpr int32_t kLevelPeriodMs = 100;
    static constexpr uint32_t kStatePeriodMs = 1000;
    static constexpr uint32_t kDescriptionPeriodMs = 250;
    // Tally sessions have no login, and each reads the mixer's levels ten times a second: few in all.
    static constexpr int kMaxSessions = 16;
    static constexpr int kMaxSessionsPerAddress = 4;
    /** At most one session's login line (and its logout line) to the activity log in this time. */
    static constexpr uint32_t kLoginLinesIntervalMs = 10000;

    explicit CQuorvaneConnectionHandler(CSessionAdmission& admission = GetSessionAdmission());
    explicit CQuorvaneConnectionHandler(CSessionAdmission& admission, CTallyLabelChanges& changes);

    void OnConnect() override;
    void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) override;
    void OnIdle() override;
    /** The earliest of the level, state and description periods; a refusal and messages wake it. */
    uint32_t NextTurnDueMs() const override;
    void OnDisconnect() override;
    /** Tally sessions have no login: a session that holds its slot is one of the tally pool. */
    std::string GetSettlingCredential(int& bound) const override;

    /** Queues the descriptions of every phone line (the first 100 in client-index order). */
    void SendPhoneLineDescriptions();
    /** Queues the levels of the lines that gave fresh values; nothing when none did. */
    void SendPhoneLineLevels();
    /** Queues the connection states of clients 0-99. */
    void SendConnectionStates();
    /** Queues the descriptions of the phone lines changed since this session last looked. */
    void SendChangedDescriptions();

    const std::string& GetSessionName() const { return m_sessionName; }

private:
    void QueueDescriptions(const std::vector<PhoneLineDescription>& lines);
    /** Logs, once per session, when the phone lines outnumber what a message holds. */
    void WarnTooManyLines(size_t lines);

    CSessionAdmission& m_admission;
    CTallyLabelChanges& m_changes;
    CIntervalTimer m_levelTimer{0};
    CIntervalTimer m_stateTimer{0};
    CIntervalTimer m_descriptionTimer{0};
    int32_t m_levelPeriod = kLevelPeriodMs;
    std::string m_sessionName;
    bool m_sendAllDescriptions = false;
    bool m_descriptionPeer = false;
    bool m_counted = false;
    CFairShareCap::CPlace m_slot;
    bool m_loginLogged = false;
    CPeerLogRates m_peerLogRates;
    bool m_warnedTooManyLines = false;
};

/** Makes the handler factory create this session for the tally client's application ID. */
void RegisterQuorvaneConnectionHandler(CConnectionHandlerFactory& factory,
                                       CSessionAdmission& admission = GetSessionAdmission());
