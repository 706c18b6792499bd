// A console downloads its update from the server's catalogue over TCP.

#include "hallisto/core/applicationupdatecatalogue.h"

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/messageframe.h"
#include "platform/text.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "support/testserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

namespace {

// Writes a two-file update and its catalogue into a temporary folder, serves them from a test
// server and plays the console over a raw TCP connection. A console first states its application
// and version in a compatibility request. The info request after it carries the application id
// alone, so its answer rests on the version stated earlier on the same connection. Components are
// then fetched by index and block number, one request and one answer at a time. The fixture reads
// the catalogue before a test connects, and most checks look at raw payload bytes, so offsets and
// byte order count.
constexpr uint32_t kConsole5_6_0 = 0x56000062;
// Must equal BUILD_VERSION in the catalogue text below, which the server reports back in its info
// answer.
constexpr uint32_t kUpdate5_6_1_13 = 0x56100D62;
// Two full blocks of 16350 bytes and a last one of 7300, so a download meets both a full and a
// partial block.
constexpr uint32_t kComponentBytes = 40000;

// The payload is 8 bytes, low byte first: four of application id, two of component index, two of
// block number. Info requests pass block 0.
std::vector<uint8_t> ComponentRequest(uint16_t messageId, uint16_t component, uint16_t block)
{
    return Frame(messageId, 0, Concat({Le32(APP_ID_ADMIN_CONSOLE), {uint8_t(component), uint8_t(component >> 8)},
                                       {uint8_t(block), uint8_t(block >> 8)}}));
}

class UpdateDownloadTest : public ::testing::Test {
protected:
    UpdateDownloadTest()
    {
        // A fixed seed gives the same bytes on every run, and varied bytes make a swapped or
        // repeated block show up in the final comparison.
        std::mt19937 random(6);
        for (auto& byte : m_component)
            byte = uint8_t(random());
        std::filesystem::create_directories(m_dir.File("Pemberly Update"));
        WriteWholeFile(m_dir.File("Pemberly Update/Pemberly.exe"), std::string(m_component.begin(), m_component.end()));
        WriteWholeFile(m_dir.File("Pemberly Update/Readme.txt"), "read me");
        // The FILE lines number the components from 0 in the order they stand, and the figure
        // after each name comes back as that component's flag.
        WriteWholeFile(m_dir.File("ApplicationUpdate.txt"),
                       "[PEMBERLY]\r\n"
                       "ENABLE = YES\r\n"
                       "DESCRIPTION = \"Console\"\r\n"
                       "DIRECTORY = \"Pemberly Update\"\r\n"
                       "PROMPT = YES\r\n"
                       "VERSION = 50000000-5FFFFFFF\r\n"
                       "BUILD_VERSION = 56100D62\r\n"
                       "FILE = \"Pemberly.exe\", 2\r\n"
                       "FILE = \"Readme.txt\", 0\r\n");
        m_catalogue.SetLocation(m_dir.Path(), m_dir.File("ApplicationUpdate.txt"));
        EXPECT_EQ(m_catalogue.ReadUpdateCatalogue(), 0);
    }

    /** A console at 5.6.0 that has asked for compatibility; the answer's flags. */
    RawTcpClient& Console(uint8_t& compatible, uint8_t& updateAvailable)
    {
        RawTcpClient& client = m_server.listener.Connect();
        EXPECT_TRUE(client.Send(IdentityFrame(APPLICATION_COMPATIBILITY_REQUEST, APP_ID_ADMIN_CONSOLE, kConsole5_6_0)));
        const FramedMessage reply = ReadFrame(client);
        EXPECT_EQ(reply.payload.size(), sizeof(ApplicationCompatibilityResponse));
        // An answer of the wrong size gives 0xFF, which is neither 0 nor 1, so the caller's checks
        // fail too. ASSERT_EQ cannot stand here because it needs a function that returns void.
        compatible = reply.payload.size() == 12 ? reply.payload[8] : 0xFF;
        updateAvailable = reply.payload.size() == 12 ? reply.payload[9] : 0xFF;
        return client;
    }

    FakeClock m_clock;
    DebugCapture m_capture;
    TempDir m_dir;
    std::vector<uint8_t> m_component = std::vector<uint8_t>(kComponentBytes);
    CApplicationUpdateCatalogue m_catalogue;
    // Declared after the catalogue it points to, so it is built later and destroyed first.
    TestServer m_server{&m_catalogue};
};

TEST_F(UpdateDownloadTest, AConsoleDownloadsItsUpdateBlockByBlock)
{
    uint8_t compatible = 0, updateAvailable = 0;
    RawTcpClient& client = Console(compatible, updateAvailable);
    EXPECT_EQ(compatible, 0) << "5.6.0 is too old";
    EXPECT_EQ(updateAvailable, 1);

    ASSERT_TRUE(client.Send(Frame(APPLICATION_INFO_REQUEST, 0, Le32(APP_ID_ADMIN_CONSOLE))));
    // The total is the executable's 40000 bytes plus the 7 of "read me", 40007.
    EXPECT_EQ(ReadFrame(client), (FramedMessage{APPLICATION_INFO_RESPONSE, 0,
                                                Concat({Le32(kUpdate5_6_1_13), Le32(kComponentBytes + 7), {2, 0, 1, 0}})}));

    // The last row asks one past the final FILE line: an answer still comes, with an empty name,
    // size 0 and flag 0.
    const struct {
        uint16_t component;
        const char16_t* name;
        uint32_t size;
        uint8_t flag;
    } components[] = {{0, u"Pemberly.exe", kComponentBytes, 2}, {1, u"Readme.txt", 7, 0}, {2, u"", 0, 0}};
    for (const auto& c : components) {
        ASSERT_TRUE(client.Send(ComponentRequest(APPLICATION_COMPONENT_INFO_REQUEST, c.component, 0)));
        const FramedMessage info = ReadFrame(client);
        ASSERT_EQ(info.id, APPLICATION_COMPONENT_INFO_RESPONSE);
        ASSERT_EQ(info.payload.size(), sizeof(ApplicationComponentInfoResponse));
        ApplicationComponentInfoResponse response;
        // Copied out because a byte buffer does not promise the struct's alignment; the size check
        // above keeps the copy in bounds.
        std::memcpy(&response, info.payload.data(), sizeof(response));
        EXPECT_EQ(FixedToUtf8(response.fileName, kComponentFileNameChars), Utf16ToUtf8(c.name));
        EXPECT_EQ(ReadLe32(info.payload.data() + 204), c.size);
        EXPECT_EQ(info.payload[208], c.flag);
    }

    std::vector<uint8_t> downloaded;
    for (uint16_t block = 0; block < 3; ++block) {
        ASSERT_TRUE(client.Send(ComponentRequest(APPLICATION_COMPONENT_DATA_REQUEST, 0, block)));
        const FramedMessage data = ReadFrame(client);
        ASSERT_EQ(data.id, APPLICATION_COMPONENT_DATA_RESPONSE);
        // Block number and length take the first four bytes, so these must be there before either
        // is read.
        ASSERT_GE(data.payload.size(), 4u);
        EXPECT_EQ(ReadLe16(data.payload.data()), block);
        const uint16_t length = ReadLe16(data.payload.data() + 2);
        // Block 2 has 40000 - 2 x 16350 = 7300 bytes left. It comes at that length without
        // padding, so the payloads are 16354, 16354 and 7304 bytes.
        EXPECT_EQ(length, block < 2 ? kComponentBlockBytes : 7300u);
        EXPECT_EQ(data.payload.size(), length + 4u);
        downloaded.insert(downloaded.end(), data.payload.begin() + 4, data.payload.end());
    }
    EXPECT_EQ(downloaded, m_component);
}

TEST_F(UpdateDownloadTest, BlocksThatCannotBeReadAreFailedWithZeroedDataAndTheirLinesHeldBack)
{
    uint8_t compatible = 0, updateAvailable = 0;
    RawTcpClient& client = Console(compatible, updateAvailable);
    // Block number 0xFFFF in place of the one asked for, then length 0x3FDE, which is 16350, and a
    // full block of zeros.
    const std::vector<uint8_t> failed = Concat({{0xFF, 0xFF, 0xDE, 0x3F}, std::vector<uint8_t>(kComponentBlockBytes, 0)});
    // A file removed after the catalogue was read.
    std::filesystem::remove(m_dir.File("Pemberly Update/Readme.txt"));
    ASSERT_TRUE(client.Send(ComponentRequest(APPLICATION_COMPONENT_DATA_REQUEST, 1, 0)));
    EXPECT_EQ(ReadFrame(client), (FramedMessage{APPLICATION_COMPONENT_DATA_RESPONSE, 0, failed}));
    // Block 3 would start at byte 49050 of a 40000-byte file, component 2 is one past the last
    // FILE line, and 0xFFFF is the largest index the field holds.
    const struct {
        const char* name;
        uint16_t component, block;
    } cases[] = {{"beyond the file", 0, 3}, {"component beyond the entry", 2, 0}, {"far component", 0xFFFF, 0}};
    for (const auto& c : cases) {
        ASSERT_TRUE(client.Send(ComponentRequest(APPLICATION_COMPONENT_DATA_REQUEST, c.component, c.block)));
        EXPECT_EQ(ReadFrame(client), (FramedMessage{APPLICATION_COMPONENT_DATA_RESPONSE, 0, failed})) << c.name;
    }
    // The open is tried when a block is asked for, so a file lost after the catalogue was read
    // shows only here.
    EXPECT_EQ(m_capture.Count("ReadComponentData() ... Error 2 opening file " + m_dir.File("Pemberly Update/Readme.txt")),
              1u);
    // A peer that asks for what fails without end writes one line per 10 s.
    EXPECT_EQ(m_capture.Count("[-]: ERROR: Failed to read component data ... invalidating Block # to force re-request"),
              1u);
}

// 0x60000062 lies just above the catalogue's upper end, 5FFFFFFF. Console() does not serve here
// because it states 5.6.0.
TEST_F(UpdateDownloadTest, VersionsOutsideTheRangeAreOfferedNothing)
{
    RawTcpClient& client = m_server.listener.Connect();
    ASSERT_TRUE(client.Send(IdentityFrame(APPLICATION_COMPATIBILITY_REQUEST, APP_ID_ADMIN_CONSOLE, 0x60000062)));
    const FramedMessage compatibility = ReadFrame(client);
    ASSERT_EQ(compatibility.payload.size(), 12u);
    EXPECT_EQ(compatibility.payload[8], 1);
    EXPECT_EQ(compatibility.payload[9], 0);
    // The same request as in the download test; only the version stated before it differs, and
    // that turns the total from 40007 into 0.
    ASSERT_TRUE(client.Send(Frame(APPLICATION_INFO_REQUEST, 0, Le32(APP_ID_ADMIN_CONSOLE))));
    EXPECT_EQ(ReadFrame(client), (FramedMessage{APPLICATION_INFO_RESPONSE, 0,
                                                Concat({Le32(kUpdate5_6_1_13), Le32(0), {0, 0, 0, 0}})}))
        << "the update's version, but nothing to download";
}

} // namespace
