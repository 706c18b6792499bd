// The update step: an update the server's catalogue offers is downloaded byte for byte into a
// private folder, never run, announced, and the login follows; names that leave the folder are refused.

#include "sessionfixture.h"

#include "common/applicationids.h"
#include "pemberly/shell/serverconnectionupdatesubhandler.h"
#include "support/testserver.h"

#include <filesystem>
#include <random>
#include <sys/stat.h>

namespace {

// The seed fixes the byte sequence, so a failed comparison can be repeated with the same content.
// The conversion to `char` keeps the low eight bits of each draw, so zero bytes and bytes above
// 127 occur too.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = char(random());
    return bytes;
}

/** The files of the one download folder below `folder`. */
std::vector<std::filesystem::path> DownloadedFiles(const std::string& folder)
{
    std::vector<std::filesystem::path> files;
    // The walk is recursive because the session puts its files in a subfolder of its own choosing.
    // Directories are skipped, so an empty subfolder still counts as nothing downloaded. The
    // iterator throws when `folder` does not exist, which is why the tests create it first.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    // Directory order is unspecified. Sorting by bytes puts capitals first, so "Readme.txt" comes
    // before "pemberly-setup" and the tests can index the result.
    std::sort(files.begin(), files.end());
    return files;
}

/** Offers one update whose components the test names. */
class ScriptedUpdateSource : public IApplicationUpdateSource {
public:
    explicit ScriptedUpdateSource(std::vector<ApplicationUpdateComponent> components, uint8_t prompt = 0)
        : m_components(std::move(components)), m_prompt(prompt)
    {
    }
    // The application ID and version are ignored, so whatever this console announces, an update is
    // on offer.
    bool IsUpdateAvailable(uint32_t, uint32_t) const override { return true; }
    bool GetApplicationVersion(uint32_t, uint32_t& version) const override
    {
        version = 0x56200150;
        return true;
    }
    // Sizes are handed on as the test wrote them and are not measured from the file, so an
    // announced size can differ from the one on disk. The flag in the third parameter has no
    // effect here.
    bool FindUpdate(uint32_t, uint32_t, bool, ApplicationUpdate& update) const override
    {
        update.prompt = m_prompt;
        update.components = m_components;
        return true;
    }

private:
    std::vector<ApplicationUpdateComponent> m_components;
    uint8_t m_prompt;
};

/** Announces components of one size in the offer and of another when each is asked for. */
class LyingUpdateSource : public ScriptedUpdateSource {
public:
    LyingUpdateSource(std::vector<ApplicationUpdateComponent> offered, std::vector<ApplicationUpdateComponent> given)
        : ScriptedUpdateSource(std::move(offered)), m_given(std::move(given))
    {
    }
    // The first call keeps the offered list that the base class filled in, and each later call
    // replaces it with `m_given`. The count is not reset, so one source serves one login: a second
    // login would see the given list already in its offer.
    bool FindUpdate(uint32_t id, uint32_t version, bool sizes, ApplicationUpdate& update) const override
    {
        ScriptedUpdateSource::FindUpdate(id, version, sizes, update);
        if (m_calls++ > 0)
            update.components = m_given;
        return true;
    }

private:
    std::vector<ApplicationUpdateComponent> m_given;
    // Mutable because the interface declares `FindUpdate` const.
    mutable int m_calls = 0;
};

} // namespace

// The server's catalogue files console updates under other application IDs than this console's,
// so the real update service is driven here from a scripted source.
TEST_F(SessionTest, AnOfferedUpdateIsDownloadedUnchangedNeverRunAndTheLoginFollows)
{
    // Exactly one full block, the boundary at which an extra empty block would show up in the
    // block count.
    const std::string binary = RandomBytes(kComponentBlockBytes, 3);
    WriteWholeFile(dir.File("pemberly-setup"), binary);
    WriteWholeFile(dir.File("Readme.txt"), "read me");
    ScriptedUpdateSource source({{"pemberly-setup", dir.File("pemberly-setup"), kComponentBlockBytes, 2},
                                 {"Readme.txt", dir.File("Readme.txt"), 7, 0}},
                                1);
    // Declared after the source it points to, so it is destroyed first.
    TestServer fake(&source);
    // Replaces the address the fixture's constructor wrote. The hallisto program is not started in
    // this test.
    profile.WriteString(kConsoleValueServerIpAddress, "127.0.0.1");
    profile.WriteDword(kConsoleValueDataIpPort, fake.listener.Port());
    const std::string downloads = dir.File("downloads");
    std::filesystem::create_directories(downloads);
    connection.SetDownloadFolder(downloads);

    // The fixture's `Login` is not used because it pumps until the state leaves
    // CONNECTION_CONNECTING, with no chance to answer the offer on the way.
    connection.RequestLogin();
    connection.StartLogin({u"admin", u"", false});
    ASSERT_TRUE(Pump([&] { return connection.GetPhase() == ConnectPhase::UpdateOffered; }));
    // Ends the test here if there is no offer, before the lines below dereference it.
    ASSERT_TRUE(connection.GetUpdateOffer());
    EXPECT_EQ(connection.GetUpdateOffer()->componentCount, 2);
    EXPECT_TRUE(connection.GetUpdateOffer()->prompt);
    connection.AnswerUpdate(true);
    // `Pump` waits in real time but leaves `clockMs` alone, so the session's own time-outs do not
    // advance during the download.
    ASSERT_TRUE(Pump([&] { return connection.GetPhase() == ConnectPhase::AwaitingLogin; }, 20000));
    // One block for the full-sized setup file and one for the 7 bytes of the text file.
    EXPECT_EQ(connection.GetBlocksReceived(), 2u) << "a 16,350-byte file is one block";

    const auto files = DownloadedFiles(downloads);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "Readme.txt");
    EXPECT_EQ(ReadWholeFile(files[0]), "read me");
    EXPECT_EQ(files[1].filename(), "pemberly-setup");
    EXPECT_EQ(ReadWholeFile(files[1]), binary);
    struct stat info {};
    ASSERT_EQ(::stat(files[1].c_str(), &info), 0);
    // The mask covers the execute bits of owner, group and others.
    EXPECT_EQ(info.st_mode & 0111, 0u) << "not executable, whatever its run flag";
    EXPECT_EQ(connection.TakeUpdateNotice(),
              "An updated version of Pemberly has been downloaded to " + files[1].parent_path().string() +
                  ". Install it, then start Pemberly again.");

    // Declined once, the offer is not put to the operator again in this run.
    connection.Disconnect();
    connection.RequestLogin();
    connection.StartLogin({u"admin", u"", false});
    ASSERT_TRUE(Pump([&] { return connection.GetPhase() == ConnectPhase::UpdateOffered; }));
    connection.AnswerUpdate(false);
    // Checked without pumping: declining moves the phase on within the call itself.
    EXPECT_EQ(connection.GetPhase(), ConnectPhase::AwaitingLogin);
    connection.Disconnect();
    connection.RequestLogin();
    connection.StartLogin({u"admin", u"", false});
    // If the offer were put again, the phase would wait at UpdateOffered and this would run into
    // the bound.
    ASSERT_TRUE(Pump([&] { return connection.GetPhase() == ConnectPhase::AwaitingLogin; }));
    EXPECT_EQ(DownloadedFiles(downloads).size(), 2u);
    // The fake server's listener waits for every connection thread to end: the console's too.
    connection.Disconnect();
}

TEST_F(SessionTest, AComponentNameThatLeavesTheDownloadFolderAbandonsTheUpdate)
{
    // Four bytes, as announced, so the name alone is the reason for refusal.
    WriteWholeFile(dir.File("payload"), "evil");
    ScriptedUpdateSource source({{"../x", dir.File("payload"), 4, 0}});
    TestServer fake(&source);
    profile.WriteString(kConsoleValueServerIpAddress, "127.0.0.1");
    profile.WriteDword(kConsoleValueDataIpPort, fake.listener.Port());
    const std::string downloads = dir.File("downloads");
    std::filesystem::create_directories(downloads);
    connection.SetDownloadFolder(downloads);

    connection.RequestLogin();
    connection.StartLogin({u"admin", u"", false});
    // Without a prompt the download starts at once; the refused name lets the login go on.
    ASSERT_TRUE(Pump([&] { return connection.GetPhase() == ConnectPhase::AwaitingLogin && !connection.GetUpdateOffer(); }));
    EXPECT_TRUE(DownloadedFiles(downloads).empty());
    // From a folder directly below `downloads`, "../x" would land here.
    EXPECT_FALSE(std::filesystem::exists(downloads + "/x"));
    EXPECT_EQ(connection.TakeUpdateNotice(), "The update offered by Hallisto was not downloaded: file name \"../x\" refused.");
    connection.Disconnect();
}

TEST_F(SessionTest, AnUpdateTooLargeOrLargerThanItsOfferIsAbandonedAndTheLoginFollows)
{
    WriteWholeFile(dir.File("payload"), std::string(5000, 'p'));
    WriteWholeFile(dir.File("p2000"), std::string(2000, 'q'));
    const uint32_t tooLarge = CServerConnectionUpdateSubHandler::kMaxUpdateBytes + 1;
    // An empty `given` means the offer is repeated unchanged. In the last case the offer totals
    // 3000 + 1 = 3001 bytes. Component "a" takes 2000, within its own 3000, which leaves 1001, so
    // "b" with 1002 exceeds the total by a single byte.
    struct Case {
        const char* what;
        std::vector<ApplicationUpdateComponent> offered, given;
        const char* notice;
    } cases[] = {
        {"an offer above the bound", {{"setup", dir.File("payload"), tooLarge, 0}}, {},
         "an update of 268435457 bytes is more than the 268435456 bytes a console update may have"},
        {"a component larger than the offer", {{"setup", dir.File("payload"), 1000, 0}},
         {{"setup", dir.File("payload"), 5000, 0}}, "file \"setup\" of 5000 bytes is larger than the update announced"},
        {"components that add up to more", {{"a", dir.File("payload"), 3000, 0}, {"b", dir.File("payload"), 1, 0}},
         {{"a", dir.File("p2000"), 2000, 0}, {"b", dir.File("payload"), 1002, 0}},
         "file \"b\" of 1002 bytes is larger than the update announced"},
    };
    for (const Case& c : cases) {
        LyingUpdateSource source(c.offered, c.given.empty() ? c.offered : c.given);
        TestServer fake(&source);
        profile.WriteString(kConsoleValueServerIpAddress, "127.0.0.1");
        profile.WriteDword(kConsoleValueDataIpPort, fake.listener.Port());
        // `c` refers to the array element itself, so the subtraction gives its index. A folder for
        // each case keeps files of an earlier one out of the checks below.
        const std::string downloads = dir.File(std::string("downloads-") + std::to_string(&c - cases));
        std::filesystem::create_directories(downloads);
        connection.SetDownloadFolder(downloads);
        connection.RequestLogin();
        connection.StartLogin({u"admin", u"", false});
        ASSERT_TRUE(Pump([&] { return connection.GetPhase() == ConnectPhase::AwaitingLogin && !connection.GetUpdateOffer(); }))
            << c.what;
        EXPECT_EQ(connection.TakeUpdateNotice(), std::string("The update offered by Hallisto was not downloaded: ") + c.notice + ".")
            << c.what;
        // The last case is refused only at "b", so the 2000 bytes of "a" may already be on disk.
        for (const auto& file : DownloadedFiles(downloads))
            EXPECT_LE(std::filesystem::file_size(file), 2000u) << c.what << ": nothing beyond what was announced";
        // Abandoning the update does not end the connection: it is still waiting for the login.
        EXPECT_EQ(connection.GetState(), CONNECTION_CONNECTING) << c.what;
        // The connection belongs to the fixture and outlives `fake`, whose listener waits for the
        // connection's thread when the iteration ends.
        connection.Disconnect();
    }
}
