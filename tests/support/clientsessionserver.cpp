/*
 * Brings up client sessions inside the test process and takes them down again in a fixed order.
 * The constructor installs the configuration, creates the ports from it and registers the handler
 * before the listener opens, so a connection finds what it needs. Sessions are counted by the
 * admission object, on which both WaitSessions and ShutDownSessions rely. The AddTest functions
 * work on a configuration alone and can fill it before it is handed over.
 */
#include "support/clientsessionserver.h"

#include "common/softwareversion.h"
#include "hallisto/core/clients/clientconnectionhandler.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/routing/dataprocessingthread.h"
#include "hallisto/server/servicewiring.h"
#include "platform/clock.h"
#include "support/configurationfixture.h"

ClientSessionServer::ClientSessionServer(std::unique_ptr<CConfigurationData> configuration, ClientContentFolders folders)
    : m_configuration(std::move(configuration)), m_folders(std::move(folders)), m_updates(nullptr, ServerSoftwareVersion().Pack())
{
    // The sessions reach the services (trunks, SIP lines) through the core's seams, as in the server.
    WireServices();
    SetConfigurationData(m_configuration.get());
    ClearClientStatistics();
    CreateClientPorts(*m_configuration, m_folders.sounds);
    RegisterClientConnectionHandler(m_factory, m_admission, &m_folders);
    m_listener = std::make_unique<TestListener>(m_services);
}

// The sessions use the ports and the configuration, so they end first; the listener, the
// data-processing thread, the ports and the configuration pointer follow in that order.
ClientSessionServer::~ClientSessionServer()
{
    ShutDownSessions();
    m_listener.reset();
    if (m_dataProcessing)
        GetDataProcessingThread().Stop();
    DeleteClientPorts();
    SetConfigurationData(nullptr);
}

void ClientSessionServer::StartDataProcessing()
{
    CDataProcessingThread& thread = GetDataProcessingThread();
    thread.SetSoundFolder(m_folders.sounds);
    m_dataProcessing = thread.Start();
}

bool ClientSessionServer::WaitSessions(int count, int timeoutMs)
{
    // The time is counted in 1 ms sleeps, not read from a clock, so slow sleeps stretch the wait.
    // With timeoutMs 0 the count is not looked at and the result is false.
    for (int waited = 0; waited < timeoutMs; ++waited) {
        if (m_admission.GetSessionCount(SessionKind::Client) == count)
            return true;
        SleepMs(1);
    }
    return false;
}

bool ClientSessionServer::ShutDownSessions()
{
    // Refusing comes first: otherwise a new session could keep the count above 0 during the wait.
    m_admission.SetRefused(SessionKind::Client, true);
    return WaitSessions(0);
}

int AddTestClient(CConfigurationData& configuration, const TestClient& client)
{
    const int labelId = TestLabelId(client.client);
    LabelInfo label = MakeFixtureLabel(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client.client, client.deviceType);
    label.selectorName.Set(client.selectorName);
    label.optionFlags = client.optionFlags;
    configuration.StoreLabelInfo(labelId, &label, sizeof label);
    configuration.SetClientLoginName(client.client, client.loginName);
    configuration.SetClientLoginPassword(client.client, client.password);
    return labelId;
}

void AddTestPartyLine(CConfigurationData& configuration, int labelId, int partyLine, std::u16string_view name)
{
    LabelInfo label = MakeFixtureLabel(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, partyLine);
    label.selectorName.Set(name);
    configuration.StoreLabelInfo(labelId, &label, sizeof label);
}

void AddTestFixedGroup(CConfigurationData& configuration, int labelId, int group, std::u16string_view name,
                       std::initializer_list<int> members)
{
    LabelInfo label = MakeFixtureLabel(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_FIXED_GROUP, group);
    label.selectorName.Set(name);
    configuration.StoreLabelInfo(labelId, &label, sizeof label);
    uint8_t bytes[125] = {};
    // One bit per client, lowest bit first: member 10 sets bit 2 of byte 1. The 125 bytes hold
    // clients 0 to 999.
    for (int member : members)
        bytes[member / 8] |= uint8_t(1 << (member % 8));
    configuration.StoreFixedGroupMembership(group, bytes, sizeof bytes);
}

void AddTestSelector(CConfigurationData& configuration, int client, int labelId, uint8_t mode)
{
    int position = -1;
    configuration.InsertSelector(client, position, labelId, mode);
}
