/*
 * Runs client ports and data processing on the test's own thread, without sessions. The
 * constructor installs the configuration as the process's one; a derived fixture then adds its
 * labels and calls CreatePorts, after which LogIn, the crosspoint helpers and Resolve can be used.
 * The client sets belong to the whole process, so they are emptied at both ends of a test. Drain
 * and IdsOf turn a client's queue into values that a test can compare.
 */
#include "support/clientportfixture.h"

#include "common/applicationids.h"
#include "hallisto/core/clients/clientsets.h"

ClientPortFixture::ClientPortFixture()
{
    SetConfigurationData(&configuration);
    // Data processing's own change slot: changed labels, groups and volume lists reach the turns.
    configuration.ActivateChangeSubscriber(CHANGE_SLOT_DATA_PROCESSING);
    processing.SetSoundFolder(sounds.Path());
    EmptySharedSets();
}

// Ports are logged out while they and the configuration still exist; the sets are emptied after
// that, so nothing a logout marks in them stays for the next test.
ClientPortFixture::~ClientPortFixture()
{
    for (int client : m_loggedIn)
        if (CClientPort* port = GetClientPort(client))
            port->Logout();
    EmptySharedSets();
    DeleteClientPorts();
    SetConfigurationData(nullptr);
}

void ClientPortFixture::CreatePorts()
{
    CreateClientPorts(configuration, sounds.Path());
}

CClientPort& ClientPortFixture::LogIn(int client, uint32_t packedVersion)
{
    CClientPort& port = Port(client);
    port.IncrementSessionCount();
    IncrementConnectedClientCount();
    port.SetClientApplication(APP_ID_CONTROL_PANEL_FOR_JAVA, packedVersion);
    port.GoOnline();
    port.OnConnect();
    port.SetOnlineFlag(true);
    port.GetQueue().Enable();
    m_loggedIn.push_back(client);
    return port;
}

void ClientPortFixture::Resolve(int turns)
{
    for (int turn = 0; turn < turns; ++turn)
        processing.ProcessTurn();
}

std::vector<int> ClientPortFixture::Members(const CBitSet& set)
{
    std::vector<int> members;
    for (int16_t bit = -1; set.NextSet(bit) >= 0;)
        members.push_back(bit);
    return members;
}

void ClientPortFixture::EmptySharedSets()
{
    for (int client = 0; client < kClientSetBits; ++client) {
        GetActiveTalkLabels().Empty(client);
        GetActiveListenLabels().Empty(client);
    }
    // The pending change marks are taken and dropped, so the first turn of a test starts without
    // them.
    GetActiveTalkLabels().TakeChangedClients();
    GetActiveListenLabels().TakeChangedClients();
    for (auto* sets : {&GetTalkersOf(), &GetListenersOf()})
        for (CBitSet& set : *sets)
            set.SetAll(false);
    for (CSharedBitSet* set : {&GetOnlineClients(), &GetClientVoiceActivity(), &GetLabelVoiceActivity(),
                               &GetLabelVoiceActivityChanges(), &GetConnectedSystems()}) {
        set->ClearAll();
        set->TakeChanged();
    }
    ClearMixerSourcesChanged();
}

std::vector<FramedMessage> Drain(CMessageQueue& queue)
{
    std::vector<FramedMessage> messages;
    std::vector<uint8_t> buffer(100000);
    // A result of 0 ends the loop. The payload lies between a 16-byte header and 4 trailing bytes:
    // with n = 30 it is bytes 16 to 25, 10 in number.
    while (int32_t n = queue.SerializeFront(0, buffer.data(), int32_t(buffer.size())))
        messages.push_back({ReadLe16(buffer.data() + 12), ReadLe16(buffer.data() + 14), {buffer.data() + 16, buffer.data() + n - 4}});
    return messages;
}

std::vector<uint16_t> IdsOf(const std::vector<FramedMessage>& messages)
{
    std::vector<uint16_t> ids;
    for (const FramedMessage& message : messages)
        ids.push_back(message.id);
    return ids;
}
