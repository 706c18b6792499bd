#pragma once
// The per-client objects of a small configuration, without sessions: clients are logged in the
// way the login paths leave them, their keys set crosspoints, and data-processing turns run on
// the test's thread. The process-wide client sets start and end empty.

#include "common/messageframe.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/routing/dataprocessingthread.h"
#include "support/rawtcpclient.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

class ClientPortFixture : public ::testing::Test {
public:
    ClientPortFixture();
    ~ClientPortFixture() override;

    /** Call from the constructor of a derived fixture once its labels exist: creates the 1000 objects. */
    void CreatePorts();

    /** A client as a login leaves it: online, connected, its queue on, announcing the version. */
    CClientPort& LogIn(int client, uint32_t packedVersion);
    CClientPort& Port(int client) { return *GetClientPort(client); }

    void Talk(int client, int label, bool on = true) { Port(client).SetCrosspoint(on ? 0 : 1, label); }
    void Listen(int client, int label, bool on = true) { Port(client).SetCrosspoint(on ? 2 : 3, label); }
    /** Data-processing turns: enough for a change to reach every client it concerns. */
    void Resolve(int turns = 3);

    /** The members of a client set, ascending. */
    static std::vector<int> Members(const CBitSet& set);

    /** Where the clients' players and data processing load their sounds. */
    TempDir sounds;
    CConfigurationData configuration;
    CDataProcessingThread processing;

private:
    static void EmptySharedSets();

    std::vector<int> m_loggedIn;
};

/** The messages waiting in a queue, taken out of it. */
std::vector<FramedMessage> Drain(CMessageQueue& queue);

/** The IDs of messages, in order. */
std::vector<uint16_t> IdsOf(const std::vector<FramedMessage>& messages);
