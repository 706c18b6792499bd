// The group list, the group edit window and the membership window against the real server: new
// groups, their colours and members reach the stored configuration and another console; a
// membership window and a command file on other party lines leave each other's changes alone;
// validation refuses before anything is stored.

#include "groupeditorfixture.h"

#include "pemberly/editors/groupconfigurationdlg.h"
#include "pemberly/editors/groupconfigurationeditdlg.h"
#include "pemberly/editors/groupconfigurationmembershipdlg.h"
#include "pemberly/shell/commandfiles.h"
#include "pemberly/shell/fakecommandfilesystem.h"

#include <algorithm>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace groupstest {

using namespace groupfixture;

namespace {

/** The group windows run as their presenters, filled by the test. */
class ScriptedGroupEditors : public IGroupEditors {
public:
    // Keeps references, so the connection and the prompts must outlive this object.
    ScriptedGroupEditors(CServerConnection& connection, IConsolePrompts& prompts) : m_connection(connection), m_prompts(prompts) {}

    // Runs a whole edit in one call: open, fill, OK. The id goes in as the group to edit, or
    // kFreeLabelId for a new one, and is replaced only when the window closes with Ok; after a
    // refusal the caller's value is unchanged.
    bool EditGroup(int& labelId) override
    {
        CGroupConfigurationEditDlg window(m_connection, m_prompts, labelId);
        window.OnInit();
        // The function stays set after a call, so a test replaces it before the next edit. With
        // none set, the window is accepted as it opened.
        if (fill)
            fill(window);
        window.OnOK();
        if (window.Result() != DialogResult::Ok)
            return false;
        labelId = window.LabelId();
        return true;
    }
    // Only notes the request; the tests open the real membership window through OpenMembership.
    void EditMembership(int labelId) override { memberships.push_back(labelId); }

    std::function<void(CGroupConfigurationEditDlg&)> fill;
    std::vector<int> memberships;

private:
    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
};

// Keeps the order of the rows shown, so the front element tests the sorting and a position in the
// result is also a row number in the list.
std::vector<std::string> Column(const GroupListViewState& state, int column)
{
    std::vector<std::string> texts;
    for (const LabelListRow& row : state.rows)
        texts.push_back(row.cells[size_t(column)]);
    return texts;
}

// Looks for the name in cell 1 and returns the first match, or -1. Tests use the -1 to show that a
// client is not offered as a member.
int CandidateRow(const MembershipViewState& state, const std::string& name)
{
    for (size_t row = 0; row < state.candidates.size(); ++row)
        if (state.candidates[row].cells[1] == name)
            return int(row);
    return -1;
}

std::vector<std::string> CandidateNames(const MembershipViewState& state)
{
    std::vector<std::string> names;
    for (const MemberCandidateRow& row : state.candidates)
        names.push_back(row.cells[1]);
    return names;
}

// The membership window works by requests and replies, so the helpers here hide the waiting: a
// window is handed over after it has loaded, and Save returns once the server has applied the
// change.
class GroupTest : public GroupEditorTest {
protected:
    /** A membership window on the group, loaded. */
    std::unique_ptr<CGroupConfigurationMembershipDlg> OpenMembership(int labelId)
    {
        auto window = std::make_unique<CGroupConfigurationMembershipDlg>(connection, prompts, labelId);
        window->OnInit();
        // EXPECT and not ASSERT, because the ASSERT macros of GoogleTest can be used only in
        // functions that return void.
        EXPECT_TRUE(PumpWith([&] { window->OnTick(); }, [&] { return window->IsLoaded(); }));
        return window;
    }
    // Finds the row by name on each call, so it does not depend on how the candidates are sorted
    // at the time.
    void Add(CGroupConfigurationMembershipDlg& window, const std::string& name, int mode)
    {
        window.OnCandidateSelect(CandidateRow(window.State(), name));
        window.OnAdd(mode);
    }
    /** OK, and the window's requests until it closes. */
    void Save(CGroupConfigurationMembershipDlg& window)
    {
        window.OnOK();
        // OnOK only starts the save; the window's ticks carry it on, and the result turns to Ok
        // when it is done.
        EXPECT_TRUE(PumpWith([&] { window.OnTick(); }, [&] { return window.Result() == DialogResult::Ok; }));
        // The server takes a connection's messages in order: once this is answered, the update is applied.
        const Ticket ticket = connection.Request(ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST, 0, {},
                                                 CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 0);
        // The content of this answer is ignored. The request serves as a barrier, so that a second
        // console asking straight after Save does not see the state before the update.
        EXPECT_TRUE(Pump([&] { return connection.Poll(ticket) == TicketStatus::Answered; }));
    }

    // Initialised after the base class, whose connection and prompts it refers to.
    ScriptedGroupEditors editors{connection, prompts};
};

// Creates a party line, edits it, gives it members, then changes them. Each step is checked in the
// list or through a second console, and the end state in the file, after StopAndRead has stopped
// the server.
TEST_F(GroupTest, ANewPartyLineItsColoursAndMembersInThreeModesReachTheServer)
{
    StartGroupServer();
    // Has a profile folder of its own. What it reports later is fetched from the server by
    // request, so it does not depend on the first console's mirror.
    SecondConsole other(dir.File("other"));
    ASSERT_TRUE(other.Login());
    CGroupConfigurationDlg list(connection, prompts, editors);
    list.OnInit();
    EXPECT_EQ(Column(list.State(), GROUP_COLUMN_NAME), (std::vector<std::string>{"PL Alpha", "PL Beta", "FG One"}));
    EXPECT_EQ(list.State().rows[2].cells[GROUP_COLUMN_TYPE], "Fixed Group");
    EXPECT_FALSE(list.State().editEnabled || list.State().deleteEnabled || list.State().membershipEnabled);

    // Runs inside OnAdd, between the window's opening and its OK.
    editors.fill = [](CGroupConfigurationEditDlg& window) {
        GroupEditViewState& f = window.Fields();
        EXPECT_FALSE(f.coloursVisible) << "a new group has no colours yet";
        // The double quotes come back as single ones: the list below and the stored file both hold
        // Stage 'PL'.
        f.name = "Stage \"PL\"";
        f.description = "Stage party line";
        f.alphaLong = "STAGEPL";
        f.alphaShort = "STPL";
        f.latchDisable = true;
        // The first and third boxes become bits 0 and 2, so 1 + 4 gives the 0x05 read from the
        // file.
        f.restrictions = {true, false, true, false};
    };
    list.OnAdd();
    const int stage = list.SelectedGroup();
    // Has to hold before going on: with nothing selected the row is -1, and the cast to size_t
    // below would turn it into a huge index.
    ASSERT_NE(stage, kFreeLabelId);
    const LabelListRow& added = list.State().rows[size_t(list.State().selectedRow)];
    EXPECT_EQ(added.labelId, stage);
    EXPECT_EQ(added.cells[GROUP_COLUMN_NAME], "Stage 'PL'");
    EXPECT_EQ(added.cells[GROUP_COLUMN_LATCHABLE], "No");
    EXPECT_EQ(added.cells[GROUP_COLUMN_RESTRICT], "Yes");
    // Two party lines exist already, so the new one takes the third place.
    EXPECT_EQ(added.cells[GROUP_COLUMN_PORT], "3");
    EXPECT_TRUE(list.State().editEnabled && list.State().deleteEnabled && list.State().membershipEnabled);

    // The second edit: the type is fixed, the colours show, and the sample appears with the first colour.
    editors.fill = [](CGroupConfigurationEditDlg& window) {
        EXPECT_FALSE(window.State().typeEnabled);
        EXPECT_TRUE(window.State().coloursVisible);
        EXPECT_FALSE(window.State().sampleVisible);
        // The two colours use different bytes, so a mix-up of text and background would show in
        // the file.
        window.OnTextColour(0x000000FF);
        EXPECT_TRUE(window.State().sampleVisible);
        window.OnBackgroundColour(0x0000FF00);
    };
    // Works on the row that OnAdd left selected, and runs the fill function just replaced.
    list.OnEdit();
    list.OnMembership();
    EXPECT_EQ(editors.memberships, std::vector<int>{stage});

    auto members = OpenMembership(stage);
    EXPECT_EQ(members->State().groupLine, "Stage party line");
    EXPECT_EQ(CandidateRow(members->State(), "Desk A"), -1) << "a party line lists no control panels";
    EXPECT_EQ(CandidateRow(members->State(), "Trunk"), -1) << "nor a matrix trunk";
    EXPECT_TRUE(members->State().members.empty());
    // The three modes read back as numbers: talk only is 1, listen only is 2, and talk and listen
    // is 3, the sum of both.
    Add(*members, "Wire One", MEMBER_TALK_AND_LISTEN);
    Add(*members, "Wire Two", MEMBER_TALK_ONLY);
    Add(*members, "Phone", MEMBER_LISTEN_ONLY);
    ASSERT_EQ(members->State().members.size(), 3u);
    EXPECT_EQ(members->State().members[0].cells[0], "Wire One");
    EXPECT_EQ(members->State().members[1].cells[1], "Talk Only");
    Save(*members);

    // Expects a list of exactly one mode for each client, so a selector stored twice would fail as
    // well as a wrong mode.
    for (const auto& [client, mode] : {std::pair{kWireOneClient, 3}, {kWireTwoClient, 1}, {kPhoneClient, 2}})
        EXPECT_EQ(ReportedModes(other, client, stage), std::vector<int>{mode}) << client;

    // Removing one member and changing another's mode changes exactly those two.
    members = OpenMembership(stage);
    // These members come from a newly opened window, so they show what was saved and not what the
    // first window remembered.
    ASSERT_EQ(members->State().members.size(), 3u);
    // Searches by client number, since a removal shifts the rows and the order after loading is
    // not taken for granted. It is called again for each selection for the same reason.
    const auto rowOf = [&](int client) {
        const auto& rows = members->State().members;
        return int(std::find_if(rows.begin(), rows.end(), [&](const MemberRow& r) { return r.client == client; }) - rows.begin());
    };
    members->OnMemberSelect(rowOf(kWireTwoClient));
    members->OnRemove();
    // A change of mode is made as a removal followed by an insertion; on saving, the phone must
    // end with the new mode alone, 3 in place of 2.
    members->OnMemberSelect(rowOf(kPhoneClient));
    members->OnRemove();
    Add(*members, "Phone", MEMBER_TALK_AND_LISTEN);
    Save(*members);
    EXPECT_EQ(ReportedModes(other, kWireOneClient, stage), std::vector<int>{3});
    // An empty list means the server answered and found no selector for the label; a request
    // without an answer would give -1 instead.
    EXPECT_EQ(ReportedModes(other, kWireTwoClient, stage), std::vector<int>{});
    EXPECT_EQ(ReportedModes(other, kPhoneClient, stage), std::vector<int>{3});
    // The fixture has the phone listening on party line B, mode 2. Joining the new line took it
    // off that one.
    EXPECT_EQ(ReportedModes(other, kPhoneClient, kPartyLineB), std::vector<int>{}) << "the phone joins one party line only";

    auto file = StopAndRead();
    const LabelInfo* stored = file->GetLabelInfo(stage);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->labelCategory, CATEGORY_PARTY_LINE);
    EXPECT_EQ(stored->selectorName.Get(), u"Stage 'PL'");
    EXPECT_EQ(stored->description.Get(), u"Stage party line");
    EXPECT_EQ(stored->externalNameLong.Get(), u"STAGEPL");
    EXPECT_EQ(stored->externalNameShort.Get(), u"STPL");
    // Masked, so other flags in the same field do not affect the check.
    EXPECT_EQ(stored->flags & LABEL_FLAG_LATCH_DISABLE, LABEL_FLAG_LATCH_DISABLE);
    EXPECT_EQ(stored->selectorAssignmentRestriction, 0x05);
    EXPECT_EQ(stored->selectorTextForegroundColor, 0x000000FFu);
    EXPECT_EQ(stored->selectorTextBackgroundColor, 0x0000FF00u);
    EXPECT_EQ(StoredModes(*file, kWireOneClient, stage), std::vector<int>{3});
    // This membership comes from the fixture and must survive Wire One's joining the new line.
    EXPECT_EQ(StoredModes(*file, kWireOneClient, kPartyLineA), std::vector<int>{3}) << "Wire One may join several";
    EXPECT_EQ(StoredModes(*file, kWireTwoClient, stage), std::vector<int>{});
    EXPECT_EQ(StoredModes(*file, kPhoneClient, stage), std::vector<int>{3});
}

// A fixed group keeps its members as a set of client numbers and not as selectors, so the file is
// checked through GetFixedGroupMembership. The same test then deletes groups and looks for
// leftovers in the mirror and the file.
TEST_F(GroupTest, AFixedGroupsMembersAreStoredAndDeletingAGroupRemovesItsSelectors)
{
    StartGroupServer();
    CGroupConfigurationDlg list(connection, prompts, editors);
    list.OnInit();
    editors.fill = [](CGroupConfigurationEditDlg& window) {
        // Type 1 is the fixed group and 0 the party line, which is what a new window starts with.
        window.OnTypeChange(1);
        window.Fields().name = "Crew";
    };
    list.OnAdd();
    const int crew = list.SelectedGroup();
    ASSERT_EQ(list.State().rows[size_t(list.State().selectedRow)].cells[GROUP_COLUMN_TYPE], "Fixed Group");

    auto members = OpenMembership(crew);
    EXPECT_FALSE(members->State().partyLine);
    EXPECT_EQ(members->State().insertText, "-----> Insert ----->");
    EXPECT_NE(CandidateRow(members->State(), "Desk A"), -1) << "a fixed group lists control panels";
    EXPECT_EQ(CandidateRow(members->State(), "Trunk"), -1);
    // Desk A is added twice on purpose: four insertions must leave three members.
    Add(*members, "Desk A", MEMBER_TALK_AND_LISTEN);
    Add(*members, "Desk A", MEMBER_TALK_AND_LISTEN);
    Add(*members, "Wire Three", MEMBER_TALK_AND_LISTEN);
    Add(*members, "Phone", MEMBER_TALK_AND_LISTEN);
    EXPECT_EQ(members->State().members.size(), 3u) << "the same client once";
    Save(*members);

    // Sorting by type: party lines first, then reversed.
    list.OnHeaderClick(GROUP_COLUMN_NAME);
    // The first click on another column sorts it upwards, and a second click on the same column
    // turns the order round.
    list.OnHeaderClick(GROUP_COLUMN_TYPE);
    EXPECT_EQ(Column(list.State(), GROUP_COLUMN_TYPE).front(), "Party Line");
    list.OnHeaderClick(GROUP_COLUMN_TYPE);
    EXPECT_EQ(Column(list.State(), GROUP_COLUMN_TYPE).front(), "Fixed Group");
    EXPECT_EQ(list.State().rows[size_t(list.State().selectedRow)].labelId, crew) << "the selection follows its group";

    // Delete party line A: the label and Wire One's selector of it go.
    const std::vector<std::string> names = Column(list.State(), GROUP_COLUMN_NAME);
    // The sorting has moved the rows, so the group is found by its name.
    list.OnSelect(int(std::find(names.begin(), names.end(), "PL Alpha") - names.begin()));
    // The answers are used in order: the first delete is declined and the second confirmed.
    prompts.answers = {false, true};
    list.OnDelete();
    // The three groups of the fixture and Crew are all still there.
    EXPECT_EQ(list.State().rows.size(), 4u) << "No deletes nothing";
    list.OnDelete();
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_EQ(prompts.asked[1].text, "WARNING: Are you sure you wish to delete this group?");
    EXPECT_EQ(prompts.asked[1].caption, "Orvel Pemberly Group Configuration Delete");
    EXPECT_EQ(list.State().rows.size(), 3u);
    EXPECT_EQ(connection.Mirror().GetLabelInfo(kPartyLineA), nullptr);
    // Only PL Beta is left of the two party lines.
    EXPECT_EQ(connection.Mirror().GetLocalLabelCount(CATEGORY_PARTY_LINE), 1);
    // Deleting the last row leaves nothing selected.
    list.OnSelect(int(list.State().rows.size()) - 1);
    // Fixed groups are sorted first at this point, so the last row is PL Beta, and Crew remains
    // for the checks on the file.
    prompts.answers = {true};
    list.OnDelete();
    EXPECT_EQ(list.State().selectedRow, -1);
    EXPECT_FALSE(list.State().editEnabled || list.State().deleteEnabled || list.State().membershipEnabled);

    auto file = StopAndRead();
    EXPECT_EQ(file->GetLabelInfo(kPartyLineA), nullptr);
    // The label is gone, and so is the selector of it that Wire One had in the fixture; a leftover
    // would name a label that no longer exists.
    EXPECT_EQ(StoredModes(*file, kWireOneClient, kPartyLineA), std::vector<int>{});
    const LabelInfo* stored = file->GetLabelInfo(crew);
    ASSERT_NE(stored, nullptr);
    // The set is found by the group's index within its category, not by its label id.
    const CBitSet* set = file->GetFixedGroupMembership(stored->labelIndex);
    ASSERT_NE(set, nullptr);
    // NextSet starts from -1, moves the client number to the next set bit and returns -1 after the
    // last, so the numbers are collected in ascending order. Desk A is client 0.
    std::vector<int> bits;
    for (int16_t client = -1; set->NextSet(client) != -1;)
        bits.push_back(client);
    EXPECT_EQ(bits, (std::vector<int>{0, kWireThreeClient, kPhoneClient}));
}

// The window is opened first, so what it has loaded is older than the command file's change.
// Saving it must add its own member without putting party line B back to the earlier state.
TEST_F(GroupTest, AMembershipWindowAndACommandFileOnAnotherPartyLineKeepEachOthersChanges)
{
    StartGroupServer();
    auto members = OpenMembership(kPartyLineA);
    ASSERT_EQ(members->State().members.size(), 1u);

    // While the window is open a command file adds Wire Three to party line B.
    FakeCommandFileSystem disk;
    // A fixed time makes the run repeatable, and the relative time of 0:0:0 in the file makes the
    // command due at once.
    disk.now = {2027, 6, 1, 12, 0, 0};
    // The command names its targets by number: _client.4_ is Wire Three and _pl.1_ is party line
    // B. ADD TALK gives mode 1, as checked at the end.
    disk.Write("join.txt", "TIME_RELATIVE: 0:0:0\r\nPARTY_LINE: ADD TALK member _client.4_ on _pl.1_\r\n");
    CCommandFiles files("/Command Files", disk);
    // The files are read before the condition is tested, so an empty list means the command has
    // been dealt with and not that it is still unread. The window is ticked meanwhile, as it would
    // be in a running console.
    ASSERT_TRUE(PumpWith([&] {
        files.CheckFileUpdates(*mirror);
        files.CheckFileProcessing(connection);
        members->OnTick();
    }, [&] { return files.Rows().empty(); }));

    Add(*members, "Wire Two", MEMBER_TALK_AND_LISTEN);
    Save(*members);

    SecondConsole other(dir.File("other"));
    ASSERT_TRUE(other.Login());
    // A single 3: saving did not add a second selector for a member that was there already.
    EXPECT_EQ(ReportedModes(other, kWireOneClient, kPartyLineA), std::vector<int>{3}) << "once, as the window shows";
    EXPECT_EQ(ReportedModes(other, kWireTwoClient, kPartyLineA), std::vector<int>{3});
    EXPECT_EQ(ReportedModes(other, kWireThreeClient, kPartyLineB), std::vector<int>{1}) << "the command file's member stays";
    // The phone was on party line B before and neither change concerned it.
    EXPECT_EQ(ReportedModes(other, kPhoneClient, kPartyLineB), std::vector<int>{2});
}

// Covers the name checks first, then the limit on the number of groups. A refusal must leave the
// count of party lines as it was.
TEST_F(GroupTest, ValidationRefusesBeforeAnythingIsSentAndTheLimitsHold)
{
    StartGroupServer();
    // An empty name or a local duplicate is an error that keeps the window open. "Wire One L" is
    // the listen-only name of Wire One, so both names of a client count as taken. A name used in a
    // remote system brings only a warning, and the group is still added.
    struct Case {
        const char* name;
        const char* message;
        const char* caption;
        DialogResult result;
    } cases[] = {
        {"", "Selector Name required. ", "Error", DialogResult::None},
        {"Wire One", "Selector Name already exists", "Error", DialogResult::None},
        {"Wire One L", "Selector Name already exists", "Error", DialogResult::None},
        {"PL Beta", "Selector Name already exists", "Error", DialogResult::None},
        {"Remote Port", "Selector Talk/Listen Name already exists in a remote system", "Warning", DialogResult::Ok},
    };
    for (const Case& c : cases) {
        prompts.informed.clear();
        // Taken anew for each case, because the last one does add a group.
        const int partyLines = connection.Mirror().GetLocalLabelCount(CATEGORY_PARTY_LINE);
        CGroupConfigurationEditDlg window(connection, prompts, kFreeLabelId);
        window.OnInit();
        window.Fields().name = c.name;
        window.OnOK();
        EXPECT_EQ(window.Result(), c.result) << c.name;
        ASSERT_EQ(prompts.informed.size(), 1u) << c.name;
        EXPECT_EQ(prompts.informed[0].text, c.message);
        EXPECT_EQ(prompts.informed[0].caption, c.caption);
        // A refused window puts the focus back on the name; an accepted one does not.
        EXPECT_EQ(window.State().nameFocus, c.result == DialogResult::None);
        // The comparison counts as 0 or 1, so the expected number grows by one only for an
        // accepted group.
        EXPECT_EQ(connection.Mirror().GetLocalLabelCount(CATEGORY_PARTY_LINE), partyLines + (c.result == DialogResult::Ok));
    }
    // An unchanged name is not checked, though a remote label has it too.
    prompts.informed.clear();
    // PL Beta is opened and accepted without edits. Its own label carries the name as well, so
    // checking it as if it were new would refuse it.
    CGroupConfigurationEditDlg same(connection, prompts, kPartyLineB);
    same.OnInit();
    same.OnOK();
    EXPECT_EQ(same.Result(), DialogResult::Ok);
    EXPECT_TRUE(prompts.informed.empty());

    // 200 party lines fill their object indexes; fixed groups still have room.
    for (int line = 0; line < 200; ++line)
        if (connection.Mirror().LabelIdFromAddress(0, 0, CATEGORY_PARTY_LINE, line) == -1) {
            // Fills only the indexes still free, 0 to 199. The fillers are stored in this
            // console's mirror and not sent to the server, which is enough because the limit is
            // refused in the window.
            LabelInfo filler = MakeFixtureLabel(20000 + line, 0, 0, CATEGORY_PARTY_LINE, line);
            filler.selectorName.Set(u"Line " + Utf8ToUtf16(std::to_string(line)));
            connection.Mirror().StoreReceivedLabelInfo(filler.labelId, &filler, sizeof filler);
        }
    // Both types are tried with the same full table: the party line finds no free index, while the
    // fixed group is numbered within its own category and gets one.
    for (int type : {0, 1}) {
        prompts.informed.clear();
        CGroupConfigurationEditDlg window(connection, prompts, kFreeLabelId);
        window.OnInit();
        window.OnTypeChange(type);
        window.Fields().name = type == 0 ? "One Line Too Many" : "Another Group";
        window.OnOK();
        if (type == 0) {
            EXPECT_EQ(window.Result(), DialogResult::None);
            ASSERT_EQ(prompts.informed.size(), 1u);
            EXPECT_EQ(prompts.informed[0].text, "ERROR: Unable to add group as the number of groups exceeds the system limit.");
            EXPECT_EQ(prompts.informed[0].caption, "KAMO Group Configuration Add");
        } else {
            EXPECT_EQ(window.Result(), DialogResult::Ok);
            EXPECT_TRUE(connection.Mirror().IsLabelOfCategory(window.LabelId(), CATEGORY_FIXED_GROUP));
        }
    }
}

// Goes through the edges in turn: no group, no reply, sorting, insertion, and a full list. The
// prompts are not cleared after the first part, so the single message expected in the second also
// shows that the first gave none.
TEST_F(GroupTest, MembershipWindowEdgesMissingGroupNoReplyAndTheMemberLimit)
{
    StartGroupServer();
    // A group the mirror lacks asks the server nothing and cannot be saved.
    CGroupConfigurationMembershipDlg missing(connection, prompts, 29000);
    missing.OnInit();
    // The condition never holds, so the session is pumped for the whole period and a request, had
    // there been one, would have had time to show in the server's output.
    Pump([&] { missing.OnTick(); return false; }, 200);
    EXPECT_EQ(missing.State().groupLine, "NO LABEL");
    EXPECT_FALSE(missing.State().okEnabled);
    const std::string logs = server.Process().Output() + server.Process().Errors();
    EXPECT_EQ(logs.find("MEMBERSHIP_REQUEST"), std::string::npos);

    // No reply within 10 s: the window says so and OK stays off.
    CGroupConfigurationMembershipDlg silent(connection, prompts, kFixedGroup);
    silent.OnInit();
    // Moves the fixture's clock instead of waiting. The session is not pumped between OnInit and
    // this tick, so the real server's reply cannot arrive first and spoil the case.
    clockMs += CGroupConfigurationMembershipDlg::kReplyTimeoutMs;
    silent.OnTick();
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "No reply from Hallisto!");
    EXPECT_FALSE(silent.State().okEnabled);
    // Calls the handler although the button is off: the window itself must refuse, not just the
    // button.
    silent.OnOK();
    EXPECT_EQ(silent.Result(), DialogResult::None);

    // The fixed group's own members; candidates sorted by name, then reversed.
    auto group = OpenMembership(kFixedGroup);
    ASSERT_EQ(group->State().members.size(), 2u);
    EXPECT_EQ(group->State().members[0].cells[0], "Desk B");
    // The first click sorts the names upwards and the second reverses them, so the first and last
    // names change places at the front.
    group->OnCandidateHeaderClick(1);
    EXPECT_EQ(CandidateNames(group->State()).front(), "Desk A");
    group->OnCandidateHeaderClick(1);
    EXPECT_EQ(CandidateNames(group->State()).front(), "Wire Two");
    group->OnCandidateHeaderClick(1);

    // Party line members: Talk Only stays where it is inserted, before the selected member, which stays selected.
    auto line = OpenMembership(kPartyLineB);
    ASSERT_EQ(line->State().members.size(), 1u);
    EXPECT_EQ(line->State().members[0].cells[1], "Listen Only");
    // With row 0 selected, Wire One is inserted at row 0 and the phone moves to row 1. The
    // selection must move to 1 with it and not stay on the number 0.
    line->OnMemberSelect(0);
    Add(*line, "Wire One", MEMBER_TALK_ONLY);
    ASSERT_EQ(line->State().members.size(), 2u);
    EXPECT_EQ(line->State().members[0].cells[0], "Wire One L") << "a talk-only member shows its listen-only name";
    EXPECT_EQ(line->State().selectedMember, 1);
    EXPECT_EQ(line->State().members[1].client, kPhoneClient);
    line->OnClear();
    EXPECT_TRUE(line->State().members.empty());
    EXPECT_FALSE(line->State().removeEnabled);

    // The list holds at most 1000 rows: 334 clients in three modes each.
    for (int client = 10; client < 344; ++client) {
        // Clients 10 to 343 are 334, and in three modes they would make 1002 rows, just past the
        // limit of 1000. They exist only in the mirror, which is where the window's candidates
        // come from.
        LabelInfo filler = MakeFixtureLabel(21000 + client, 0, 0, CATEGORY_CLIENT, client, 50);
        filler.selectorName.Set(u"Extra " + Utf8ToUtf16(std::to_string(client)));
        connection.Mirror().StoreReceivedLabelInfo(filler.labelId, &filler, sizeof filler);
    }
    // Opened after the fillers were stored, so they are among its candidates; clearing it then
    // removes the phone, and the count starts from nothing.
    auto big = OpenMembership(kPartyLineB);
    big->OnClear();
    prompts.informed.clear();
    for (int mode : {MEMBER_TALK_ONLY, MEMBER_LISTEN_ONLY, MEMBER_TALK_AND_LISTEN}) {
        // Selects once for each mode. The loop below then inserts once for each candidate without
        // selecting again, so it counts on OnAdd moving on to the next row.
        big->OnCandidateSelect(0);
        // Stops at the first message, so exactly one is expected below; the outer loop may start
        // another mode, but it then adds nothing.
        for (size_t i = 0; i < big->State().candidates.size() && prompts.informed.empty(); ++i)
            big->OnAdd(mode);
    }
    EXPECT_EQ(big->State().members.size(), size_t(CGroupConfigurationMembershipDlg::kMaxMembers));
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "The member list cannot hold more than 1000 members.");
}

} // namespace

} // namespace groupstest
