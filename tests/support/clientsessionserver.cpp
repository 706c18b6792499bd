#include "support/clientsessionserver.h"

#include "common/softwareversion.h"
#include "hallisto/core/clientconnectionhandler.h"
#include "hallisto/core/clientport.h"
#include "hallisto/core/clientstatistics.h"
#include "platform/clock.h"

ClientSessionServer::ClientSessionServer(std::unique_ptr<CConfigurationData> configuration)
    : m_configuration(std::move(configuration)), m_updates(nullptr, ServerSoftwareVersion().Pack())
{
    SetConfigurationData(m_configuration.get());
    ClearClientStatistics();
    CreateClientPorts(*m_configuration);
    RegisterClientConnectionHandler(m_factory, m_admission);
    m_listener = std::make_unique<TestListener>(m_services);
}

ClientSessionServer::~ClientSessionServer()
{
    CClientConnectionHandler::ForceShutdownOfClientHandlers(m_admission);
    m_listener.reset();
    DeleteClientPorts();
    SetConfigurationData(nullptr);
}

bool ClientSessionServer::WaitSessions(int count, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; ++waited) {
        if (m_admission.GetSessionCount(SessionKind::Client) == count)
            return true;
        SleepMs(1);
    }
    return false;
}

namespace {

LabelInfo LabelRecord(int labelId, int category, int objectIndex, uint8_t deviceType, std::u16string_view name)
{
    LabelInfo label{};
    label.labelId = static_cast<uint16_t>(labelId);
    label.labelCategory = static_cast<uint8_t>(category);
    label.labelIndex = static_cast<int16_t>(objectIndex);
    label.labelType = deviceType;
    label.selectorName.Set(name);
    label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
    label.associatedFourWire = label.alphaFunctionIndex = -1;
    label.alphaFunctionType = 0xFF;
    return label;
}

} // namespace

int AddTestClient(CConfigurationData& configuration, const TestClient& client)
{
    const int labelId = TestLabelId(client.client);
    LabelInfo label = LabelRecord(labelId, CATEGORY_CLIENT, client.client, client.deviceType, client.selectorName);
    label.optionFlags = client.optionFlags;
    configuration.StoreLabelInfo(labelId, &label, sizeof label);
    configuration.SetClientLoginName(client.client, client.loginName);
    configuration.SetClientLoginPassword(client.client, client.password);
    return labelId;
}

void AddTestPartyLine(CConfigurationData& configuration, int labelId, int partyLine, std::u16string_view name)
{
    LabelInfo label = LabelRecord(labelId, CATEGORY_PARTY_LINE, partyLine, 0, name);
    configuration.StoreLabelInfo(labelId, &label, sizeof label);
}

void AddTestSelector(CConfigurationData& configuration, int client, int labelId, uint8_t mode)
{
    int position = -1;
    configuration.InsertSelector(client, position, labelId, mode);
}
