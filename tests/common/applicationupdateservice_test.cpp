/*
 * Drives the update service over real connections to a test server and checks the reply bytes. A
 * client names its application in an identity or compatibility message, which makes its handler;
 * later requests are answered through that handler. The update source is a fake that offers the
 * same small file to everyone and records the versions it is asked about, so a test can see both
 * the reply and the lookup behind it.
 */
#include "common/applicationupdateservice.h"

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/messageframe.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "support/testserver.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

constexpr uint32_t kServerVersion = 0x5710A062;
// Version 5.6.1 build 13 (0x00D), which differs from the server's own version, so a reply that
// mixed up the two would show.
constexpr uint32_t kUpdateVersion = 0x56100D62;

// An update of one 5-byte file for every application, available to everyone; it records the
// versions that the service looks updates up for.
class FakeUpdateSource : public IApplicationUpdateSource {
public:
    explicit FakeUpdateSource(std::string path) : m_path(std::move(path)) {}

    bool IsUpdateAvailable(uint32_t, uint32_t) const override { return true; }
    bool GetApplicationVersion(uint32_t, uint32_t& packedVersion) const override
    {
        packedVersion = kUpdateVersion;
        return true;
    }
    bool FindUpdate(uint32_t, uint32_t packedVersion, bool withSizes, ApplicationUpdate& update) const override
    {
        // The lookup may run on a server thread while the test reads Versions, so both take the
        // lock; the members are mutable because the interface's methods are const.
        std::lock_guard lock(m_mutex);
        m_versions.push_back(packedVersion);
        update.prompt = 1;
        // The size is filled in only on request; 5 is the length of the text that the fixture
        // writes to the file.
        update.components = {{"Setup.exe", m_path, withSizes ? 5u : 0u, 2}};
        return true;
    }
    std::vector<uint32_t> Versions() const
    {
        std::lock_guard lock(m_mutex);
        return m_versions;
    }

private:
    std::string m_path;
    mutable std::mutex m_mutex;
    mutable std::vector<uint32_t> m_versions;
};

// Cuts a payload to its first length bytes; a length beyond the payload would pad it with zeros
// instead.
std::vector<uint8_t> Truncated(std::vector<uint8_t> payload, size_t length)
{
    payload.resize(length);
    return payload;
}

class UpdateServiceTest : public ::testing::Test {
protected:
    UpdateServiceTest()
    {
        // The server already exists when this body runs; the file only has to be there before the
        // first request for its data.
        WriteWholeFile(m_dir.File("Setup.exe"), "setup");
    }

    /** A client with a console handler, announced at that version. */
    RawTcpClient& Console(uint32_t applicationId = APP_ID_PEMBERLY, uint32_t version = 0x56100062)
    {
        RawTcpClient& client = m_server.listener.Connect();
        // The count is taken before the send, so the wait is for this client's session even when
        // others are already connected.
        const size_t sessions = m_server.log.Sessions().size();
        EXPECT_TRUE(client.Send(IdentityFrame(APPLICATION_ID, applicationId, version)));
        EXPECT_TRUE(m_server.log.WaitSessions(sessions + 1));
        return client;
    }

    FakeClock m_clock;
    DebugCapture m_capture;
    TempDir m_dir;
    // The order of these members matters: the source needs the folder's path, and the server keeps
    // a pointer to the source. Destruction runs the other way, so the server goes before the
    // source and the folder that it may still be using.
    FakeUpdateSource m_source{m_dir.File("Setup.exe")};
    TestServer m_server{&m_source, kServerVersion};
};

TEST_F(UpdateServiceTest, TheCompatibilityResponseHasTheFormThePeerKnows)
{
    const struct {
        uint32_t version;
        size_t size;
        uint8_t compatible;
    } cases[] = {
        {0x22000062, 2, 0},  // 2.2: the short form
        {0x02020000, 2, 0},  // 2.2 in the older layout
        {0x23000062, 12, 0}, // 2.3: the long form
        {0x56000D62, 12, 0}, // console 5.6.0
        {0x56100062, 12, 1}, // console 5.6.1
    };
    for (const auto& c : cases) {
        RawTcpClient& client = m_server.listener.Connect();
        ASSERT_TRUE(client.Send(IdentityFrame(APPLICATION_COMPATIBILITY_REQUEST, APP_ID_PEMBERLY, c.version)));
        const FramedMessage reply = ReadFrame(client);
        EXPECT_EQ(reply.id, APPLICATION_COMPATIBILITY_RESPONSE);
        ASSERT_EQ(reply.payload.size(), c.size) << std::hex << c.version;
        // The two flags are at the start of the short form and at offset 8 of the long one: 12 - 4
        // = 8, with the reserved word after them at 10.
        const uint8_t* flags = reply.payload.data() + c.size - (c.size == 2 ? 2 : 4);
        EXPECT_EQ(flags[0], c.compatible) << std::hex << c.version;
        EXPECT_EQ(flags[1], 1) << "update available";
        if (c.size == 12) {
            EXPECT_EQ(ReadLe32(reply.payload.data()), 0xE992A923u);
            EXPECT_EQ(ReadLe32(reply.payload.data() + 4), kServerVersion);
            EXPECT_EQ(ReadLe16(reply.payload.data() + 10), 0) << "reserved";
        }
    }
    // Each case has its own connection and sends no identity message, so five requests must have
    // made five sessions.
    EXPECT_EQ(m_server.log.Sessions().size(), std::size(cases)) << "the request makes the handler";
}

TEST_F(UpdateServiceTest, AnIosClientWithoutPlatformIsRangeTestedAsIos)
{
    RawTcpClient& client = m_server.listener.Connect();
    // The low byte 0x02 leaves its upper hex digit, the platform, at zero; the first lookup below
    // shows it filled in, as 0x22.
    ASSERT_TRUE(client.Send(IdentityFrame(APPLICATION_COMPATIBILITY_REQUEST, APP_ID_IOS_CLIENT, 0x40000002)));
    ASSERT_EQ(ReadFrame(client).id, APPLICATION_COMPATIBILITY_RESPONSE);
    ASSERT_TRUE(client.Send(Frame(APPLICATION_COMPONENT_INFO_REQUEST, 0, Concat({Le32(APP_ID_IOS_CLIENT), {0, 0, 0, 0}}))));
    ASSERT_EQ(ReadFrame(client).id, APPLICATION_COMPONENT_INFO_RESPONSE);
    // The information request leaves platform and release type out of later range tests.
    ASSERT_TRUE(client.Send(Frame(APPLICATION_INFO_REQUEST, 0, Le32(APP_ID_IOS_CLIENT))));
    ASSERT_EQ(ReadFrame(client).id, APPLICATION_INFO_RESPONSE);
    ASSERT_TRUE(client.Send(Frame(APPLICATION_COMPONENT_DATA_REQUEST, 0, Concat({Le32(APP_ID_IOS_CLIENT), {0, 0, 0, 0}}))));
    ASSERT_EQ(ReadFrame(client).id, APPLICATION_COMPONENT_DATA_RESPONSE);
    // Reading each reply before the next request fixes the order of the lookups. Four requests
    // make only three entries because the compatibility request does not go through FindUpdate;
    // the other three look up once each.
    EXPECT_EQ(m_source.Versions(), (std::vector<uint32_t>{0x40000022, 0x40000000, 0x40000000}));
}

TEST_F(UpdateServiceTest, MessagesShorterThanTheirFieldsAreIgnored)
{
    RawTcpClient& client = m_server.listener.Connect();
    const auto identity = Concat({Le32(APP_ID_PEMBERLY), Le32(0x56100062)});
    // An identity is two 32-bit values, 8 bytes, so 7 bytes cut into the version.
    ASSERT_TRUE(client.Send(Frame(APPLICATION_ID, 0, Truncated(identity, 7))));
    EXPECT_TRUE(client.IsQuiet(100));
    EXPECT_TRUE(m_server.log.Sessions().empty()) << "no application was named";

    ASSERT_TRUE(client.Send(Frame(APPLICATION_ID, 0, identity)));
    ASSERT_TRUE(m_server.log.WaitSessions(1));
    const auto dataRequest = Concat({Le32(APP_ID_PEMBERLY), {0, 0, 0, 0}});
    // All six go out in one send. Had one of the five short ones been answered, its reply would be
    // read first in place of the expected one.
    ASSERT_TRUE(client.Send(Concat({
        Frame(APPLICATION_COMPATIBILITY_REQUEST, 0, Truncated(identity, 7)),
        Frame(APPLICATION_INFO_REQUEST, 0, {1, 2, 3}),
        Frame(APPLICATION_COMPONENT_INFO_REQUEST, 0, Truncated(dataRequest, 5)),
        Frame(APPLICATION_COMPONENT_DATA_REQUEST, 0, Truncated(dataRequest, 7)),
        Frame(APPLICATION_COMPONENT_DATA_REQUEST, 0),
        // Older consoles send the component information request without its reserved word.
        Frame(APPLICATION_COMPONENT_INFO_REQUEST, 0, Truncated(dataRequest, 6)),
    })));
    const FramedMessage reply = ReadFrame(client);
    EXPECT_EQ(reply.id, APPLICATION_COMPONENT_INFO_RESPONSE) << "the first reply answers the last request";
    ASSERT_EQ(reply.payload.size(), sizeof(ApplicationComponentInfoResponse));
    // The file size is at offset 204 and comes from the fake source, which shows that this request
    // asks for sizes.
    EXPECT_EQ(ReadLe32(reply.payload.data() + 204), 5u);
    EXPECT_TRUE(client.IsQuiet(100));
    // Seven is the identity message plus the six sent together.
    EXPECT_TRUE(m_server.log.WaitMessages(0, 7)) << "the handler still sees every message";
}

TEST_F(UpdateServiceTest, NothingIsAnsweredWithoutAHandler)
{
    RawTcpClient& client = m_server.listener.Connect();
    // No application has this id, so even the compatibility request, which otherwise makes a
    // handler, makes none.
    ASSERT_TRUE(client.Send(Concat({
        IdentityFrame(APPLICATION_COMPATIBILITY_REQUEST, 0x12345678, 0x56100062),
        Frame(APPLICATION_INFO_REQUEST, 0, Le32(0x12345678)),
        Frame(APPLICATION_COMPONENT_INFO_REQUEST, 0, Concat({Le32(0x12345678), {0, 0, 0, 0}})),
        Frame(APPLICATION_COMPONENT_DATA_REQUEST, 0, Concat({Le32(0x12345678), {0, 0, 0, 0}})),
    })));
    // Silence can only be seen by waiting, so this costs the test 200 ms.
    EXPECT_TRUE(client.IsQuiet(200));
    EXPECT_TRUE(m_source.Versions().empty());
}

TEST_F(UpdateServiceTest, AnsweredThroughTheHandlersQueueInOrder)
{
    RawTcpClient& client = Console();
    // Both requests are sent before any reply is read, so the replies have to come back in the
    // order of the requests.
    ASSERT_TRUE(client.Send(Concat({
        Frame(APPLICATION_INFO_REQUEST, 0, Le32(APP_ID_PEMBERLY)),
        Frame(APPLICATION_COMPONENT_DATA_REQUEST, 0, Concat({Le32(APP_ID_PEMBERLY), {0, 0, 0, 0}})),
    })));
    const FramedMessage info = ReadFrame(client);
    // The update's version and its total size of 5 bytes lead the payload, both little-endian.
    EXPECT_EQ(info, (FramedMessage{APPLICATION_INFO_RESPONSE, 0,
                                   Concat({Le32(kUpdateVersion), Le32(5), {1, 0, 1, 0}})}));
    const FramedMessage data = ReadFrame(client);
    // The word 5, 0 just before the text is the little-endian length of the five file bytes that
    // follow.
    EXPECT_EQ(data, (FramedMessage{APPLICATION_COMPONENT_DATA_RESPONSE, 0, {0, 0, 5, 0, 's', 'e', 't', 'u', 'p'}}));
}

} // namespace
