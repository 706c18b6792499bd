// Command files and the debug filter against the real server: files run at their time, one
// command at a time, and leave the folder; their changes are in the server's stored
// configuration; a file that cannot be deleted never runs twice; a membership exchange held by
// another window is waited for.

#include "fakecommandfilesystem.h"
#include "monitorserver.h"

#include "pemberly/shell/commandfiles.h"
#include "pemberly/shell/debugfilterdlg.h"
#include "support/inprocessserver.h"
#include "support/scriptedprompts.h"

#include <fstream>
#include <sys/stat.h>

namespace {

/** The disk, on a clock the test sets. */
class DiskOnTestClock : public CDiskCommandFileSystem {
public:
    // Listing, reading and deleting still go to the real folder; only the time is replaced, so a
    // file falls due when the test moves the clock and not while it waits.
    LocalTime Now() override { return now; }
    // Noon on the full minute leaves room to add a few seconds to the field directly, without a
    // carry.
    LocalTime now{2027, 6, 1, 12, 0, 0};
};

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // Binary mode keeps the line ends and the zero bytes of UTF-16 as given. The temporary stream
    // closes at the end of the statement, so the file is complete before the next scan.
    std::ofstream(path, std::ios::binary) << bytes;
}

// For ASCII text only: each character becomes its own byte followed by a zero high byte, behind
// the little-endian mark FF FE.
std::string Utf16File(const std::string& ascii)
{
    std::string bytes = "\xFF\xFE";
    for (char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

} // namespace

class CommandFileSessionTest : public MonitorServerTest {
protected:
    /** Runs the files as the main window does until the condition holds. */
    bool Run(CCommandFiles& files, const std::function<bool()>& condition, std::vector<std::string>* statuses = nullptr)
    {
        // Each turn scans, then processes, and only then tests the condition, so the condition
        // sees the result of both. TakeChanged is called only when statuses are wanted; after a
        // change, every row of the list is recorded, not just the changed one.
        return Pump([&] {
            files.CheckFileUpdates(*mirror);
            files.CheckFileProcessing(connection);
            if (statuses && files.TakeChanged())
                for (const CommandFileRow& row : files.Rows())
                    statuses->push_back(row.name + " " + row.status);
            return condition();
        }, 20000);
    }
};

TEST_F(CommandFileSessionTest, FilesInUtf16AndEightBitTextRunAtTheirTimeAndLeaveTheFolder)
{
    StartSeeded();
    const std::string folder = dir.File("Command Files");
    // Mode 0700 gives access to the owner alone. A folder that others can write to would leave the
    // list empty.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    WriteBytes(folder + "/wide.txt", Utf16File("DESCRIPTION: wide\r\nTIME_RELATIVE: 0:0:2\r\n"
                                               "BLOCKED_LISTEN: SET desk hears wire\r\n"
                                               "PARTY_LINE: ADD TALK member wire on _pl.0_\r\n"));
    // Due one second after wide.txt, and naming clients partly by address where the other file
    // uses names, so both forms reach the server.
    WriteBytes(folder + "/narrow.txt", "DESCRIPTION: narrow\r\nTIME_RELATIVE: 0:0:3\r\n"
                                       "BLOCKED_LISTEN: SET _client.0_ hears _client.2_\r\n"
                                       "PARTY_LINE: ADD TALK member wire2 on _pl.1_\r\n");
    DiskOnTestClock disk;
    CCommandFiles files(folder, disk);
    std::vector<std::string> statuses;
    files.CheckFileUpdates(*mirror);
    // At 12:00:00 neither file is due (12:00:02 and 12:00:03), so there is nothing to process.
    EXPECT_FALSE(files.CheckFileProcessing(connection));
    ASSERT_EQ(files.Rows().size(), 2u);
    EXPECT_EQ(files.Rows()[0].status, "Pending");
    // Ordered by time: by name, narrow.txt would come first.
    EXPECT_EQ(files.Rows()[0].description, "wide");

    // At 12:00:03 both files are due at once, so their order must come from the list and not from
    // the clock.
    disk.now.second += 3;
    ASSERT_TRUE(Run(files, [&] { return files.Rows().empty(); }, &statuses));
    // The first recorded change already shows the earlier file running, since scan and processing
    // happen in the same turn.
    EXPECT_EQ(statuses.front(), "wide.txt Processing");
    EXPECT_TRUE(ListFiles(folder).empty());

    const std::string configuration = StoppedConfiguration();
    // Both files set a listen for desk: _client.1_ comes from wide.txt, where it is called wire,
    // and _client.2_ from narrow.txt.
    const std::string desk = Section(configuration, "_client.0_");
    EXPECT_NE(desk.find("BLOCKED_LISTEN"), std::string::npos) << desk;
    EXPECT_NE(desk.find("_client.1_"), std::string::npos) << desk;
    EXPECT_NE(desk.find("_client.2_"), std::string::npos) << desk;
    // A party line membership is looked up in the section of the member, not in that of the party
    // line.
    EXPECT_NE(Section(configuration, "_client.1_").find("_pl.0_"), std::string::npos) << configuration;
    EXPECT_NE(Section(configuration, "_client.2_").find("_pl.1_"), std::string::npos) << configuration;
}

TEST_F(CommandFileSessionTest, AFileThatCannotBeDeletedIsListedAsCompletedAndNeverRunsAgain)
{
    StartSeeded();
    FakeCommandFileSystem disk;
    disk.now = {2027, 6, 1, 12, 0, 0};
    // Remove still counts the attempt, but returns false and leaves the file in place.
    disk.removeFails = true;
    disk.Write("stuck.txt", "TIME_RELATIVE: 0:0:0\r\nFORCED_LISTEN: SET desk hears wire\r\n");
    CCommandFiles files("/Command Files", disk);
    ASSERT_TRUE(Run(files, [&] { return disk.removals > 0; }));
    ASSERT_EQ(files.Rows().size(), 1u);
    EXPECT_EQ(files.Rows()[0].status, "Completed, not deleted");
    // The same name with a newer write time, which for a pending file would mean reading it again.
    // A completed file that is still present must not start over.
    disk.Write("stuck.txt", "TIME_RELATIVE: 0:0:0\r\nFORCED_LISTEN: SET desk hears wire\r\n");
    // Turns are made by hand because there is no event to wait for. Ticking the connection gives a
    // second run, if one began, the chance to get as far as another removal, which the count below
    // would show.
    for (int turn = 0; turn < 20; ++turn) {
        files.CheckFileUpdates(*mirror);
        files.CheckFileProcessing(connection);
        connection.Tick();
    }
    EXPECT_EQ(disk.removals, 1);
    EXPECT_EQ(files.Rows()[0].status, "Completed, not deleted");

    // Once the file is gone its name is free: a new file under it runs.
    disk.files.clear();
    // This scan has to come between the deletion and the new file: it is what drops the completed
    // row and frees the name. Without it, the new file would look like the rewrite above.
    files.CheckFileUpdates(*mirror);
    EXPECT_TRUE(files.Rows().empty());
    disk.removeFails = false;
    disk.Write("stuck.txt", "TIME_RELATIVE: 0:0:0\r\nFORCED_LISTEN: CLEAR desk hears wire\r\n");
    ASSERT_TRUE(Run(files, [&] { return disk.files.empty(); }));
    EXPECT_EQ(disk.removals, 2);
}

TEST_F(CommandFileSessionTest, AFileWaitsForAMembershipExchangeThatAnotherWindowHoldsAndBothChangesArrive)
{
    StartSeeded();
    // A membership window open on party line 0 holds the exchange from its request to its update.
    const uintptr_t window = 1;
    // The number stands for the holder, and the release below must pass the same one.
    ASSERT_TRUE(connection.HoldMembershipExchange(window));
    const int lineA = mirror->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, 0);
    const Ticket ticket =
        connection.Request(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, uint16_t(lineA), {}, ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE);
    TicketReply reply;
    // The exchange is now half done: the reply has arrived, but the update has not been sent.
    ASSERT_TRUE(Pump([&] { return connection.Poll(ticket, &reply) == TicketStatus::Answered; }));

    FakeCommandFileSystem disk;
    disk.now = {2027, 6, 1, 12, 0, 0};
    disk.Write("join.txt", "TIME_RELATIVE: 0:0:0\r\nPARTY_LINE: ADD TALK member wire2 on _pl.1_\r\n");
    CCommandFiles files("/Command Files", disk);
    files.CheckFileUpdates(*mirror);
    EXPECT_TRUE(files.CheckFileProcessing(connection));
    // A condition that is never true just lets time pass, so the file would have the chance to go
    // ahead if it did not wait.
    Pump([&] { return false; }, 300);
    EXPECT_TRUE(files.CheckFileProcessing(connection)) << "still waiting for the exchange";
    EXPECT_EQ(files.Rows()[0].status, "Processing");

    PartyLineMembershipHead head{uint16_t(lineA), 1};
    PartyLineMembershipEntry entry{};
    entry.client = kWire;
    entry.mode = SELECTOR_MODE_TALK;
    // The message is the head followed directly by its entries; the 1 in the head matches the
    // single entry appended here.
    std::vector<uint8_t> update = BytesOf(head);
    const std::vector<uint8_t> entryBytes = BytesOf(entry);
    update.insert(update.end(), entryBytes.begin(), entryBytes.end());
    // The update must go out before the release. Otherwise the file's own exchange could start
    // between the window's request and its update.
    connection.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, uint16_t(lineA), update);
    connection.ReleaseMembershipExchange(window);

    ASSERT_TRUE(Run(files, [&] { return files.Rows().empty(); }));
    const std::string configuration = StoppedConfiguration();
    EXPECT_NE(Section(configuration, "_client.1_").find("_pl.0_"), std::string::npos) << configuration;
    EXPECT_NE(Section(configuration, "_client.2_").find("_pl.1_"), std::string::npos) << configuration;
}

TEST_F(CommandFileSessionTest, TheDebugFilterLoadsFromTheServerAndOkStoresTheWholeList)
{
    StartSeeded();
    ScriptedPrompts prompts;
    const std::string file = server.Folder() + "/DebugFilter.bin";
    {
        // This dialog adds a row and is destroyed without OnOK; the next one loads its list from
        // the server anew.
        CDebugFilterDlg cancelled(connection, prompts);
        ASSERT_TRUE(Pump([&] { cancelled.OnFastTick(); return cancelled.IsLoaded(); }));
        cancelled.Add({});
    }
    CDebugFilterDlg filters(connection, prompts);
    // OK stays disabled until the server's list has arrived, since OK stores the whole list.
    EXPECT_FALSE(filters.IsOkEnabled());
    ASSERT_TRUE(Pump([&] { filters.OnFastTick(); return filters.IsLoaded(); }));
    EXPECT_TRUE(filters.IsOkEnabled());
    const size_t loaded = filters.Rows().size();
    ASSERT_TRUE(filters.CanAdd());
    filters.Add({});
    ASSERT_TRUE(filters.OnOK());
    ASSERT_TRUE(Pump([&] {
        const std::string bytes = ReadWholeFile(file);
        // The default entry was added last and is stored as four FF bytes at the end of the file.
        // The size is tested first because substr would throw on a file shorter than four bytes.
        return bytes.size() >= 4 && bytes.substr(bytes.size() - 4) == std::string(4, '\xFF');
    }));

    // The list holds 256 words at most.
    while (filters.Rows().size() < size_t(CDebugFilterDlg::kMaxEntries))
        filters.Add({1, 7, 1023, 63, 1023});
    EXPECT_FALSE(filters.CanAdd());
    // Only the refusal informs the user; the successful CanAdd above added no message.
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "The filter list cannot hold more than 256 entries.");
    EXPECT_GT(filters.Rows().size(), loaded);

    filters.Select(0);
    // Each deletion asks for confirmation, so an answer is supplied anew before each one.
    prompts.answers = {true};
    filters.OnDelete();
    EXPECT_EQ(filters.Selected(), 0) << "the row now at its place";
    filters.Select(int(filters.Rows().size()) - 1);
    prompts.answers = {true};
    filters.OnDelete();
    EXPECT_EQ(filters.Selected(), -1) << "no row after the last";
}
