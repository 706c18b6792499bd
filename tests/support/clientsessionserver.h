#pragma once
// The server's client sessions run in-process: a configuration installed as the process's one,
// the 1000 per-client objects, and the client handler behind the handler factory and the update
// service on a loopback listener; on request the data-processing thread runs beside them.
// Destruction ends every session first, then stops data processing and frees the objects.
// Beside it, the few calls that give a test configuration its clients, party lines and groups.

#include "common/applicationupdateservice.h"
#include "common/connectionhandlerfactory.h"
#include "common/listenerservices.h"
#include "common/sessionadmission.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientconnectionhandler.h"
#include "support/testlistener.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

class ClientSessionServer {
public:
    /** The folders are where sessions read the files panels ask for, and the sound players their sounds. */
    explicit ClientSessionServer(std::unique_ptr<CConfigurationData> configuration = std::make_unique<CConfigurationData>(),
                                 ClientContentFolders folders = {});
    ~ClientSessionServer();
    ClientSessionServer(const ClientSessionServer&) = delete;
    ClientSessionServer& operator=(const ClientSessionServer&) = delete;

    CConfigurationData& Configuration() { return *m_configuration; }
    CSessionAdmission& Admission() { return m_admission; }
    uint16_t Port() const { return m_listener->Port(); }
    /** Until exactly `count` client sessions are live; false after the time (real ms). */
    bool WaitSessions(int count, int timeoutMs = 5000);
    /** What the application thread does when it stops the services: refuse, then wait for 0 sessions. */
    bool ShutDownSessions();
    /** Starts the process's data-processing thread; it runs until the server is destroyed. */
    void StartDataProcessing();

private:
    std::unique_ptr<CConfigurationData> m_configuration;
    const ClientContentFolders m_folders;
    bool m_dataProcessing = false;
    CSessionAdmission m_admission;
    CConnectionHandlerFactory m_factory{m_admission};
    CApplicationUpdateService m_updates;
    CListenerServices m_services{ListenerRole::ClientPort, m_factory, m_updates};
    std::unique_ptr<TestListener> m_listener;
};

/** One client of this server as a test needs it. */
struct TestClient {
    int client = 0;
    uint8_t deviceType = 10;
    std::u16string selectorName;
    std::u16string loginName;
    std::u16string password;
    uint8_t optionFlags = 0;    // LABEL_OPTION_*
};

/** The label ID a test gives the nth label it makes. */
constexpr int TestLabelId(int n)
{
    return 10000 + n;
}

/** Creates the client's label (label ID 10000 + client index) with its credentials; the label ID. */
int AddTestClient(CConfigurationData& configuration, const TestClient& client);
/** Creates a party line of this server with the label ID and name. */
void AddTestPartyLine(CConfigurationData& configuration, int labelId, int partyLine, std::u16string_view name);
/** Creates a fixed group of this server with the label ID, name and member clients. */
void AddTestFixedGroup(CConfigurationData& configuration, int labelId, int group, std::u16string_view name,
                       std::initializer_list<int> members);
/** Appends a selector-list entry for the label with the mode (1 talk, 2 listen, 3 both). */
void AddTestSelector(CConfigurationData& configuration, int client, int labelId, uint8_t mode);
