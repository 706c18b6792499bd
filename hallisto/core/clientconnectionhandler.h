#pragma once
// The server side of one client TCP session (control panels and device interfaces): the login
// request and its answer, the binding of the session to the client's object, the configuration
// the client receives at login, its status reports, and the end of the session, which logs the
// client out. Sessions end themselves while client sessions are refused: the application thread
// refuses them and waits for the live count to reach 0 when it stops the services.

#include "common/connectionhandler.h"
#include "common/intervaltimer.h"
#include "common/sessionadmission.h"

#include <cstdint>
#include <string>

class CClientPort;
class CConfigurationData;
class CConnectionHandlerFactory;
class CSoftwareVersion;

class CClientConnectionHandler : public CConnectionHandler {
public:
    /** The admission whose client refusal ends the session and whose live count it keeps. */
    explicit CClientConnectionHandler(CSessionAdmission& admission = GetSessionAdmission());

    void OnConnect() override;
    void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) override;
    void OnIdle() override;
    void OnDisconnect() override;

    /** -1 until a login is accepted. */
    int GetClientIndex() const { return m_clientIndex; }

private:
    /** The session's name in its log lines: the label name once logged in, the peer before. */
    const std::string& SessionName() const;

    void ProcessLoginRequest(const uint8_t* payload, uint32_t length);
    void BindClient(int client);
    void ProcessStatusReport(const uint8_t* payload, uint32_t length);

    // The login sequence.
    void SendLoginSequence(CConfigurationData& configuration);
    void SendLoginAccepted(CConfigurationData& configuration);
    void SendDebugFilter(const CSoftwareVersion& version);
    void AdaptOlderIosConfiguration(CConfigurationData& configuration);
    void SendClientRecords(CConfigurationData& configuration, const CSoftwareVersion& version);
    void SendPanelState(CConfigurationData& configuration, const CSoftwareVersion& version);
    void SendDisabledLabels(const CConfigurationData& configuration);
    /** Restores the panel's talks (listens) as its label set holds them, or empties the set. */
    void RestoreLabelState(bool talk, const CSoftwareVersion& version);
    void SendSystemList(const CConfigurationData& configuration);
    /** The panels that talked to (listened to) this client at its logout see it back. */
    void NotifyPanelsAtLogout(bool talk);

    // The record sends that the login sequence and the periodic resend share.
    void SendSelectorAssignments(CConfigurationData& configuration, const CSoftwareVersion& version);
    void SendLabelList(CConfigurationData& configuration, const CSoftwareVersion& version);
    void SendSelectorLabels(CConfigurationData& configuration);
    void SendUserInterfaceSettings(const CConfigurationData& configuration, const CSoftwareVersion& version);
    /** LABEL_LIST_UPDATE of one label, once per session. */
    void SendLabelInfo(const CConfigurationData& configuration, int labelId);

    void Push(uint16_t messageId, uint16_t parameter, const void* data, size_t length);

    CSessionAdmission& m_admission;
    int16_t m_clientIndex = -1;
    CClientPort* m_pClientPort = nullptr;
    std::string m_sessionName;
    bool m_firstReportReceived = false;
};

/** Client sessions of the factory are served by CClientConnectionHandler. */
void RegisterClientConnectionHandler(CConnectionHandlerFactory& factory, CSessionAdmission& admission = GetSessionAdmission());
