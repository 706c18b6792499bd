#pragma once
// A server's client port that serves administration consoles over loopback, with a configuration
// of a few labels, services of the rest of the server that record what the sessions ask of them,
// and test consoles connected to it.

#include "common/applicationupdateservice.h"
#include "common/connectionhandlerfactory.h"
#include "common/listenerservices.h"
#include "common/sessionadmission.h"
#include "hallisto/config/testconfiguration.h"
#include "common/administrationmessages.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/administration/administrationsessiontable.h"
#include "hallisto/core/administration/sysadminconnectionhandler.h"
#include "platform/clock.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/inprocessserver.h"
#include "support/tempdir.h"
#include "support/testconsole.h"
#include "support/testlistener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

/** Records what the sessions ask of the rest of the server and answers from fields the test sets. */
class FakeAdministrationServices : public IAdministrationServices {
public:
    struct ClientMessage {
        int client;
        uint16_t id;
        size_t length;
    };

    /** Runs f under the lock that guards every recorded field. */
    template <typename F>
    auto Locked(F f)
    {
        // The return type is plain auto, so a getter hands out a copy made before the lock is
        // released, not a reference into a guarded field.
        std::lock_guard lock(mutex);
        return f();
    }
    // Not recursive: a function run by Locked must not call another method that locks.
    std::mutex mutex;

    void WriteLogLine(std::string_view text) override { Locked([&] { logLines.emplace_back(text); }); }
    void RequestRestart(uint16_t delayMs) override { Locked([&] { restarts.push_back(delayMs); }); }
    bool RequestRestartAndAwaitVerdict(uint16_t delayMs) override
    {
        // RequestRestart takes the lock itself, so it is called without it. Both kinds of restart
        // end up in the same list, and the verdict is true at once.
        RequestRestart(delayMs);
        return true;
    }
    int64_t GetServerStartTime() override { return Locked([&] { return startTime; }); }
    std::string GetActivityLogFileName() override { return Locked([&] { return activityLog; }); }
    std::string GetGraphicsFolder() override { return graphicsFolder; }
    std::string GetSoundFolder() override { return soundFolder; }

    bool IsClientLoggedIn(int client) override { return Locked([&] { return loggedIn.count(client) != 0; }); }
    bool HasAudioRings(int client) override { return Locked([&] { return rings.count(client) != 0; }); }
    void CreateAudioRings(int client) override { Locked([&] { rings.insert(client); }); }
    void DestroyAudioRingsAfterLogout(int client) override
    {
        // Only notes the request: the client stays in the ring set, so HasAudioRings goes on
        // answering true for it.
        Locked([&] { ringsFreedAfterLogout.push_back(client); });
    }
    void RequestListenRefresh(int client) override { Locked([&] { listenRefreshes.push_back(client); }); }
    std::vector<int> GetOnlineClients() override
    {
        return Locked([&] { return std::vector<int>(loggedIn.begin(), loggedIn.end()); });
    }
    uint32_t GetClientSoftwareVersion(int client) override
    {
        // A client without an entry reports version 0; the count check keeps at() from throwing.
        return Locked([&] { return clientVersions.count(client) ? clientVersions.at(client) : 0u; });
    }
    bool SendToClient(int client, uint16_t id, uint16_t, const void*, int32_t length) override
    {
        // The payload is not kept, so a test can check only the receiver, the ID and the length.
        Locked([&] { clientMessages.push_back({client, id, size_t(length)}); });
        return true;
    }
    uint16_t GetConnectedClientCount() override { return Locked([&] { return uint16_t(loggedIn.size()); }); }
    void CountClientsWithAudio(uint16_t& receiving, uint16_t& sending) override
    {
        // Both counts are copied under one lock, so they belong to the same moment.
        Locked([&] {
            receiving = audioReceiving;
            sending = audioSending;
        });
    }

    void ResetClientStatistics(int client) override { Locked([&] { statisticsResets.push_back(client); }); }
    std::vector<uint8_t> CopyClientStatistics(int count) override
    {
        // Twelve header bytes that begin with the count, then zeroed records whose fourth byte
        // numbers them from 1. With a count of 2, byte 15 holds 1 and the byte one record size
        // further on holds 2.
        std::vector<uint8_t> block(12 + size_t(count) * kClientStatisticsRecordBytes);
        block[0] = uint8_t(count);
        for (int i = 0; i < count; ++i)
            block[12 + size_t(i) * kClientStatisticsRecordBytes + 3] = uint8_t(i + 1);
        return block;
    }

    uint8_t GetFailoverStatus() override { return 3; }
    void RequestForcedFailover() override { Locked([&] { ++forcedFailovers; }); }
    void RestartFailbackTimer() override { Locked([&] { ++failbackRestarts; }); }
    void DistributeDebugFilter() override { Locked([&] { ++debugFilterDistributions; }); }

    void RequestSipRestart() override { Locked([&] { ++sipRestarts; }); }
    void RemoveSipClient(int client) override { Locked([&] { removedSipClients.push_back(client); }); }
    std::vector<uint8_t> CopySipRegistrations() override
    {
        // Four header bytes that begin with 1, then one record that is zero but for its first
        // byte.
        std::vector<uint8_t> table(4 + kSipRegistrationRecordBytes, 0);
        table[0] = 1;
        table[4] = 's';
        return table;
    }
    // The six values all differ, so a reply that mixes up two fields does not pass for a correct
    // one.
    TrunkingStatusValues GetTrunkingStatus() override { return {3, 4, 5, 2, 1, 7}; }

    size_t CountLogLines(const std::string& fragment)
    {
        // Counts lines, not occurrences: a line that holds the fragment twice counts once, and an
        // empty fragment matches every line.
        return Locked([&] {
            return size_t(std::count_if(logLines.begin(), logLines.end(),
                                        [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
        });
    }

    // The session threads write to these fields, so a test that reads or sets them while sessions
    // run does it through Locked.
    std::vector<std::string> logLines;
    std::vector<uint16_t> restarts;
    int64_t startTime = 0;
    std::string activityLog;
    std::string graphicsFolder;
    std::string soundFolder;
    // This one set answers the login query, the list of online clients (in ascending order) and
    // the connected count, so the three agree.
    std::set<int> loggedIn;
    std::set<int> rings;
    std::vector<int> ringsFreedAfterLogout;
    std::vector<int> listenRefreshes;
    std::map<int, uint32_t> clientVersions;
    std::vector<ClientMessage> clientMessages;
    uint16_t audioReceiving = 0;
    uint16_t audioSending = 0;
    std::vector<int> statisticsResets;
    int forcedFailovers = 0;
    int failbackRestarts = 0;
    int debugFilterDistributions = 0;
    int sipRestarts = 0;
    std::vector<int> removedSipClients;
};

/** IDs of a sequence of messages. */
inline std::vector<uint16_t> Ids(const std::vector<FramedMessage>& messages)
{
    std::vector<uint16_t> ids;
    for (const FramedMessage& message : messages)
        ids.push_back(message.id);
    return ids;
}

// Low byte first, as in the messages: 0x1234 becomes 34 12.
inline std::vector<uint8_t> Le16(uint16_t value)
{
    return {uint8_t(value), uint8_t(value >> 8)};
}

// The session table, the configuration pointer and the services pointer belong to the whole
// process, so only one fixture can be alive at a time.
class AdminSessionTest : public ::testing::Test {
protected:
    // Clients of this server: a standard-privileged panel, a master-privileged panel, a disabled
    // administrator, a panel without privileges, a domain-authenticated administrator and a SIP line.
    static constexpr int kStandardAdmin = 0, kMasterAdmin = 1, kDisabledAdmin = 2, kNoPrivileges = 3,
                         kDomainAdmin = 4, kSipLine = 5;
    // Clear of the client labels, which run from 11000 to 11005 here.
    static constexpr int kPartyLine = 11100;

    AdminSessionTest()
    {
        // Places left over from an earlier test in the same process would otherwise count against
        // this one.
        GetAdministrationSessionTable().Clear();
        SetConfigurationData(config.get());
        SetAdministrationServices(&services);
        // The folders are set before the listener exists, because their getters read them without
        // the lock.
        services.graphicsFolder = dir.File("Graphics Files");
        services.soundFolder = dir.File("Sound Files");
        // The master administrator gets credentials only; unlike the clients below it has no
        // label.
        SetCredentials(kMasterAdministrator, u"admin", u"secret");
        AddClient(kStandardAdmin, 10, u"Desk", u"operator", u"op-pass", STANDARD_PRIVILEGES);
        AddClient(kMasterAdmin, 10, u"Chief", u"chief", u"chief-pass", MASTER_PRIVILEGES);
        AddClient(kDisabledAdmin, 10, u"Gone", u"gone", u"gone-pass", STANDARD_PRIVILEGES, LABEL_FLAG_LABEL_DISABLED);
        AddClient(kNoPrivileges, 50, u"Radio", u"radio", u"radio-pass", NO_PRIVILEGES);
        AddClient(kDomainAdmin, 10, u"Domain", u"Jane.Doe", u"", STANDARD_PRIVILEGES, 0,
                  LABEL_OPTION_USE_DOMAIN_AUTHENTICATION);
        AddClient(kSipLine, 101, u"Phone", u"phone", u"phone-pass", NO_PRIVILEGES);
        LabelInfo line = MakeLabelRecord(kPartyLine, 0, 0, CATEGORY_PARTY_LINE, 0, 0, u"Line A");
        config->StoreLabelInfo(kPartyLine, &line, sizeof line);
        // The factory has to know the console handler before the listener can accept a first
        // connection.
        RegisterSysAdminConnectionHandler(factory, admission);
        listener = std::make_unique<TestListener>(clientPort);
    }

    ~AdminSessionTest() override
    {
        // Sessions may use the services and the configuration as long as the listener serves, so
        // both pointers are cleared only after the consoles and the listener are gone, and before
        // the members they point to are destroyed.
        consoles.clear();
        listener.reset();
        SetAdministrationServices(nullptr);
        SetConfigurationData(nullptr);
    }

    void SetCredentials(int index, std::u16string_view name, std::u16string_view password)
    {
        // Zeroed first, so that fields not set here are stored as zero.
        LoginCredentials credentials{};
        credentials.clientIndex = int16_t(index);
        credentials.loginName.Set(name);
        credentials.loginPassword.Set(password);
        config->StoreClientCredentials(index, &credentials, sizeof credentials);
    }

    int LabelOf(int client) const { return 11000 + client; }

    // Label and credentials carry the same client index, which ties the login name to the
    // privileges and flags of the label.
    void AddClient(int client, uint8_t deviceType, std::u16string_view selectorName, std::u16string_view loginName,
                   std::u16string_view password, uint8_t privilege, uint8_t flags = 0, uint8_t optionFlags = 0)
    {
        LabelInfo label = MakeLabelRecord(LabelOf(client), 0, 0, CATEGORY_CLIENT, client, deviceType, selectorName);
        label.privileges = privilege;
        label.flags = flags;
        label.optionFlags = optionFlags;
        config->StoreLabelInfo(LabelOf(client), &label, sizeof label);
        SetCredentials(client, loginName, password);
    }

    /** A new console, connected and announced (not logged in). */
    /** A console from 127.0.0.1, or from the local address (network order) when not 0. */
    TestConsole& Connect(uint32_t version = TestConsole::kCompatibleVersion, uint32_t localAddress = 0)
    {
        // Held by pointer, so a returned reference stays valid when a later Connect makes the
        // vector grow.
        consoles.push_back(std::make_unique<TestConsole>());
        // A fatal assertion needs a function that returns void; a failed connect is therefore
        // recorded and the console returned all the same.
        EXPECT_TRUE(consoles.back()->Connect(listener->Port(), TestConsole::kApplicationId, version, 0, localAddress));
        return *consoles.back();
    }

    /** A console logged in as the master administrator, its login messages read. */
    TestConsole& MasterConsole()
    {
        TestConsole& console = Connect();
        const std::vector<FramedMessage> messages = console.Login(u"admin", u"secret");
        EXPECT_FALSE(messages.empty());
        // The check above does not stop the function, so an empty reply must be kept away from
        // back().
        EXPECT_EQ(messages.empty() ? 0 : messages.back().id, ADMIN_LOGIN_COMPLETE);
        return console;
    }

    // Logs in as the client kStandardAdmin; the login messages are consumed, so the next read
    // yields something newer.
    TestConsole& StandardConsole()
    {
        TestConsole& console = Connect();
        const std::vector<FramedMessage> messages = console.Login(u"operator", u"op-pass");
        EXPECT_EQ(messages.empty() ? 0 : messages.back().id, ADMIN_LOGIN_COMPLETE);
        return console;
    }

    /** Waits until the condition holds (at most 30 s of real time: a busy machine is slow). */
    template <typename F>
    bool WaitFor(F condition)
    {
        return WaitUntil(condition, 30000);
    }

    /** A request whose reply shows that every earlier message of the console has been handled. */
    FramedMessage RoundTrip(TestConsole& console)
    {
        console.Send(ADMIN_DEBUG_FILTER_REQUEST, 0);
        // Takes the next message whatever it is, so messages pushed to the console earlier have to
        // be read first.
        return console.Read(10000);
    }

    /** The configuration for one statement, under the exchange lock that the sessions take. */
    struct LockedConfiguration {
        // Held until the temporary dies at the end of the full expression. Kept in a named
        // variable, it would block the sessions for as long as that variable lives.
        std::unique_lock<std::recursive_mutex> lock;
        TestConfiguration* configuration;
        TestConfiguration* operator->() const { return configuration; }
    };
    /**
     * The test reads and changes the configuration through this while sessions run: the sockets
     * between the test and the sessions order nothing that the thread sanitizer can see.
     */
    LockedConfiguration Config() { return {std::unique_lock(config->GetExchangeLock()), config.get()}; }

    // Members are built from top to bottom and destroyed in reverse. The factory refers to the
    // admission, and the client port to the factory and the update service, so each is declared
    // after what it uses.
    FakeClock clock;
    DebugCapture capture;
    TempDir dir;
    std::unique_ptr<TestConfiguration> config = MakeConfiguration();
    FakeAdministrationServices services;
    CSessionAdmission admission;
    CConnectionHandlerFactory factory{admission};
    CApplicationUpdateService updates{nullptr, 0x5610016A};
    CListenerServices clientPort{ListenerRole::ClientPort, factory, updates};
    std::unique_ptr<TestListener> listener;
    std::vector<std::unique_ptr<TestConsole>> consoles;
};
