// The three reports against the real server: the connection status of a live test panel, and the
// party-line membership and selector assignments reports of the editors' fixture, whose lists
// the test extends with a repeated listen entry and a talk-only one.

#include "editorfixture.h"

#include "common/applicationids.h"
#include "common/softwareversion.h"
#include "pemberly/editors/reportconnectionstatusdlg.h"
#include "pemberly/editors/selectorlistreportdlg.h"
#include "support/testpanel.h"

#include <arpa/inet.h>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace reportstest {

using namespace editorfixture;

namespace {

// Both tests follow one path: start the server and log in, change what the server holds, open a
// report through its editor, and compare the finished text. A report is asynchronous: OnInit
// starts it and repeated OnTick calls carry it on until RequestState gives 2, after which Lines or
// Text can be read. The date in the headings is made reproducible by a fixed clock and a fixed
// time zone, and both are needed for the literal 14:03:07.
constexpr std::time_t kReportTime = 1589119387; // 05/10/2020 14:03:07 UTC

class ReportsTest : public EditorTest {
protected:
    ReportsTest()
    {
        // The zone is process-wide state, so it is set before a report formats its date; tzset
        // makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Gives true once the report reaches state 2, and false if the pump's limit of 20000 runs out
    // first. The tick sits inside the condition, so the report advances on each check.
    bool Written(CReportDlg& report)
    {
        report.OnInit();
        return Pump([&] {
            report.OnTick();
            return report.RequestState() == 2;
        }, 20000);
    }
    /** The diagnostic client listens to the party line twice and talks to it once. */
    void ExtendDiagnosticList()
    {
        // Zero-filled first, so the fields and entries not set below go out as zeros.
        SelectorAssignments list{};
        list.activationLabel = -1;
        // Has to match the entries filled in below, because the number of bytes sent is computed
        // from it.
        list.entryCount = 4;
        list.entries[0] = {int16_t(kPartyLine), SELECTOR_MODE_LISTEN, 0, 0, 0, 0, {}};
        // An entry with label -1 names no party line. It adds no member to the membership report
        // but does count in the "4 selectors" of the selector report.
        list.entries[1] = {-1, 1, 0, 0, 0, 0, {}};
        list.entries[2] = {int16_t(kPartyLine), SELECTOR_MODE_LISTEN, 0, 0, 0, 0, {}};
        list.entries[3] = {int16_t(kPartyLine), SELECTOR_MODE_TALK, 0, 0, 0, 0, {}};
        // The message carries just the part of the structure that four entries occupy, not the
        // whole fixed array.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&list);
        ASSERT_TRUE(connection.Send(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 4,
                                    {bytes, bytes + SelectorAssignmentsSize(list.entryCount)}));
    }
    static std::function<std::time_t()> FixedClock()
    {
        // The report calls this instead of reading the real time, so the heading does not depend
        // on when the test runs.
        return [] { return kReportTime; };
    }
};

TEST_F(ReportsTest, ConnectionStatusListsEveryLocalClientWithTheLivePanelOnLine)
{
    StartAndLogin();
    // The panel has to stay in scope until the report is written, and its steps build on each
    // other: connect, log in, then open audio.
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(kDefaultDataIpPort));
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"panela", u"pa1"})
                    .accepted);
    ASSERT_TRUE(panel.OpenAudio(inet_addr(kServerAddress), mirror->GetSystemOptions().primaryServerAudioPort,
                                inet_addr("127.0.0.1")));
    ASSERT_NE(panel.AudioTest(0), 0);

    CReportConnectionStatusDlg report(connection, prompts, FixedClock());
    ASSERT_TRUE(Written(report));
    const std::vector<std::string> lines = report.Lines();
    // Four heading lines come before six client rows, so row i is found at lines[4 + i].
    ASSERT_EQ(lines.size(), 4u + 6u);
    EXPECT_EQ(lines[0], "CONNECTION STATUS REPORT as of 05/10/2020 14:03:07");
    // Panels first (by name), then device interfaces, then SIP devices.
    const char* order[] = {"Diag", "Operator", "Panel A", "PNL B3", "Four Wire / FW Liste", "Phone"};
    // The client column starts at offset 7 and is 20 wide. "Four Wire / FW Liste" is exactly 20
    // characters, a longer name cut at the column's end.
    for (size_t i = 0; i < std::size(order); ++i)
        EXPECT_EQ(lines[4 + i].substr(7, std::strlen(order[i])), order[i]) << lines[4 + i];
    // Index 6 is 4 + 2, the third row, which the order above gives to Panel A; index 5 is
    // Operator, who never logged in here.
    const std::string& live = lines[6];
    EXPECT_EQ(live.substr(81, 8), " On-Line");
    EXPECT_EQ(live.substr(106, 9), "127.0.0.1");
    EXPECT_EQ(live.substr(123, 16), "5.6.1-1 (Linux) ");
    EXPECT_EQ(lines[5].substr(81, 8), "Off-Line");

    TempDir files;
    ASSERT_TRUE(report.OnSave(files.File("status.txt")));
    // The folder "missing" does not exist, so the file cannot be created. The single notice
    // counted afterwards also shows that the successful save raised none.
    EXPECT_FALSE(report.OnSave(files.File("missing/status.txt")));
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "Unable to save the report to " + files.File("missing/status.txt") + "!");
}

TEST_F(ReportsTest, MembershipAndSelectorReportsMatchTheFixture)
{
    StartAndLogin();
    // Sent before the reports ask for their data on the same connection, so they see the extended
    // list.
    ExtendDiagnosticList();

    CReportPartyLineMembershipDlg membership(connection, prompts, FixedClock());
    ASSERT_TRUE(Written(membership));
    // One listening entry of Panel A and two of Diag make three members. Diag's repeated entry
    // gives a repeated row, while its talk-only entry adds nothing.
    EXPECT_EQ(membership.Text(),
              "PARTY LINE MEMBERSHIP REPORT as of 05/10/2020 14:03:07\n"
              "\n'PL One' ... 3 members\n\n"
              "      Panel A              / Panel A desk                                       / PLQ: Windows Desktop\n"
              "      Diag                 / Diag desk                                          / PLQ: Windows Desktop\n"
              "      Diag                 / Diag desk                                          / PLQ: Windows Desktop\n");

    CReportSelectorAssignmentsDlg selectors(connection, prompts, FixedClock());
    ASSERT_TRUE(Written(selectors));
    const std::string text = selectors.Text();
    // Position 0 means the text begins with the heading, not merely that it contains it.
    EXPECT_EQ(text.find("SELECTOR ASSIGNMENTS REPORT as of 05/10/2020 14:03:07\n"), 0u);
    EXPECT_NE(text.find("\n'Panel A' / Panel A desk / PLQ: Windows Desktop ... 2 selectors\n\n"
                        "      PL One                             /                                                    / "
                        "Party Line\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("      Phone                (TALK only)   / Phone desk"), std::string::npos) << text;
    EXPECT_NE(text.find("... 4 selectors\n\n"), std::string::npos) << "the count includes layout entries";
}

} // namespace

} // namespace reportstest
