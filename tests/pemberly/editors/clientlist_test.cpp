// The client list and the client edit window against the real server: Add, Edit and Duplicate
// reach the configuration file and a second console; Link, Unlink and Delete move template
// references; validation refuses before anything is stored; a standard administrator sees masks.

#include "editorfixture.h"

#include "pemberly/editors/clientconfigurationdlg.h"
#include "pemberly/editors/clientconfigurationeditdlg.h"

#include <algorithm>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace clientlisttest {

using namespace editorfixture;

namespace {

/** The client windows run as the presenters they are, filled by the test. */
class ScriptedEditors : public IClientEditors {
public:
    // Keeps references only, so the connection and the prompts must outlive this object.
    ScriptedEditors(CServerConnection& connection, IConsolePrompts& prompts) : m_connection(connection), m_prompts(prompts) {}

    // Stands in for the modal window: builds the real presenter, waits for it to load, lets the
    // test fill it and presses OK. `client` goes in as the client to edit and comes back as the
    // index the window ended with. Anything but an Ok result returns false and leaves `client` as
    // it was.
    bool EditClient(int& client, int copyFrom) override
    {
        CClientConfigurationEditDlg window(m_connection, m_prompts, client, copyFrom);
        window.OnInit();
        // The limit is ten seconds, so a load that never finishes makes the edit return false
        // instead of hanging the test.
        const uint64_t end = MonotonicMs64() + 10000;
        // Both ticks are needed: the connection's takes in replies from the server, and the
        // window's lets it act on what arrived. A window that is loaded right after OnInit skips
        // the loop.
        while (!window.State().loaded && MonotonicMs64() < end) {
            m_connection.Tick();
            window.OnTick();
            SleepMs(1);
        }
        if (!window.State().loaded)
            return false;
        if (fill)
            fill(window);
        window.OnOK();
        if (window.Result() != DialogResult::Ok)
            return false;
        // Read after OK, because a client being added has no index before that. The list needs it
        // to select the new row.
        client = window.ClientIndex();
        return true;
    }
    // Answers with whatever the test scripted and counts the call, so a test can also prove that
    // no question was asked.
    TemplateQueryResult QueryTemplate() override
    {
        ++queries;
        return answer;
    }
    // The three editors below record what was asked for and return false, as a cancelled window
    // would. A test therefore sees which editor opened and for whom, with no record changed by it.
    bool EditOptions(int dialogTemplate, int client) override
    {
        opened.push_back({dialogTemplate, client});
        return false;
    }
    // The audio editor has no template or label to report, so -1 takes the first place of the
    // pair.
    bool EditAudioSettings(int client) override
    {
        opened.push_back({-1, client});
        return false;
    }
    // The first value is the label id, which is -1 for the DEFAULT list. That entry, {-1, -1},
    // differs from an audio entry only in its client.
    bool EditSelectorAssignments(int client, int labelId) override
    {
        opened.push_back({labelId, client});
        return false;
    }

    // Runs between load and OK. It stays set for later edits until replaced, and when empty the
    // window is confirmed just as it loaded.
    std::function<void(CClientConfigurationEditDlg&)> fill;
    TemplateQueryResult answer = TemplateQueryResult::Cancel;
    int queries = 0;
    std::vector<std::pair<int, int>> opened;

private:
    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
};

// Finds the row that shows a client now, or -1. Sorting, adding and deleting move rows, so look
// the row up again after each of these instead of keeping it.
int RowOf(const CClientConfigurationDlg& list, int client)
{
    const auto& rows = list.State().rows;
    for (size_t row = 0; row < rows.size(); ++row)
        if (rows[row].client == client)
            return int(row);
    return -1;
}

// A plain click: the clicked row is also the whole selection. The client must be listed, since a
// missing one would pass row -1 on to the list.
void ClickClient(CClientConfigurationDlg& list, int client)
{
    const int row = RowOf(list, client);
    list.OnClick(row, {row});
}

// Walks the labels from -1, with NextLabelId moving `labelId` on until it returns -1. The result
// is the client index of the first label with that display name, not its label id; -1 means no
// such name.
int ClientNamed(const ConsoleConfiguration& mirror, const std::u16string& name)
{
    int labelId = -1;
    while (mirror.NextLabelId(labelId, 0, 0, 0, false) != -1)
        if (mirror.LabelDisplayName(labelId, 0, true) == name)
            return mirror.GetLabelInfo(labelId)->labelIndex;
    return -1;
}

class ClientListTest : public EditorTest {
protected:
    // Bound to members of the base fixture, which are constructed before this one and destroyed
    // after it.
    ScriptedEditors editors{connection, prompts};
};

TEST_F(ClientListTest, AddEditAndDuplicateReachTheFileAndAnotherConsole)
{
    StartAndLogin();
    SecondConsole other(dir.File("other"));
    ASSERT_TRUE(other.Login());
    CClientConfigurationDlg list(connection, prompts, editors);
    list.OnInit();
    EXPECT_EQ(list.State().rows.size(), 6u);
    EXPECT_EQ(list.State().rows[0].cells[CLIENT_COLUMN_PASSWORD], "********");
    EXPECT_EQ(list.State().widths[CLIENT_COLUMN_LISTEN_ONLY_NAME], 98);   // the four-wire's listen-only name opens it
    EXPECT_TRUE(list.State().addEnabled && list.State().optionsEnabled && !list.State().editEnabled);

    // Used by the Add below. The double quotes in the description are deliberate: the checks on
    // the file expect them to arrive as single quotes.
    editors.fill = [](CClientConfigurationEditDlg& window) {
        ClientEditViewState& f = window.Fields();
        window.OnDeviceTypeChange(10);   // 102, SIP Device: Softphone
        f.loginName = "Stage Left";
        f.password = "sl";
        f.name = "Stage Left";
        f.description = "The \"left\" stage";
    };
    list.OnAdd();
    const int added = ClientNamed(connection.Mirror(), u"Stage Left");
    // With six clients listed the new one gets index 6, and the duplicate further down gets 7.
    ASSERT_EQ(added, 6);
    // SelectedItem is a row, not a client, so the row's client is compared. This holds wherever
    // the sort order put the new row.
    EXPECT_EQ(list.State().rows[size_t(list.SelectedItem())].client, added);

    ClickClient(list, added);
    // Only two fields are touched, so the type and description given at Add must survive the edit.
    // The space in the login name becomes an underscore on the way, which the second console and
    // the file both show.
    editors.fill = [](CClientConfigurationEditDlg& window) {
        window.Fields().name = "Stage Right";
        window.Fields().loginName = "stage right";
    };
    list.OnEdit();
    EXPECT_EQ(list.State().rows[size_t(RowOf(list, added))].cells[CLIENT_COLUMN_NAME], "Stage Right");

    ClickClient(list, 0);
    // A login name or talk name already in use is refused at OK, so the copy is given its own.
    editors.fill = [](CClientConfigurationEditDlg& window) {
        window.Fields().name = "Panel Copy";
        window.Fields().loginName = "panelcopy";
    };
    list.OnDuplicate();
    const int copy = ClientNamed(connection.Mirror(), u"Panel Copy");
    ASSERT_EQ(copy, 7);

    // Waits for the last change made. The rename of the added client was sent earlier, so it can
    // be checked afterwards without a wait of its own.
    ASSERT_TRUE(other.Until([&] {
        // The second console may not have the copy's credentials yet, hence the null check on each
        // pass.
        const LoginCredentials* credentials = other.mirror->GetCredentials(copy);
        return credentials && credentials->loginName.Get() == u"panelcopy";
    }));
    EXPECT_EQ(other.mirror->LabelDisplayName(added, 0, true), u"Stage Right");
    EXPECT_EQ(other.mirror->GetCredentials(added)->loginName.Get(), u"stage_right");
    // The three records travel after the label; the answer to a later request shows they were taken.
    const Ticket ticket = connection.Request(ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST, uint16_t(copy), {},
                                             CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, int16_t(copy));
    TicketReply reply;
    ASSERT_TRUE(Pump([&] { return connection.Poll(ticket, &reply) == TicketStatus::Answered; }));
    // The reply has the size of a list with two entries, the same count the file is checked for
    // below.
    EXPECT_EQ(reply.payload.size(), SelectorAssignmentsSize(2));

    auto file = StopAndRead();
    const std::string text = ConfigurationText();
    EXPECT_NE(text.find("stage_right"), std::string::npos);
    EXPECT_NE(text.find("The 'left' stage"), std::string::npos);
    EXPECT_EQ(file->LabelDescription(added), u"The 'left' stage");
    uint8_t type = 0;
    file->GetLabelDeviceType(added, type);
    EXPECT_EQ(type, 102);
    // The copied records are compared with their source byte for byte, so a field lost in the
    // copying shows up without being named here.
    EXPECT_EQ(std::memcmp(file->GetClientOptionsBlock(copy), file->GetClientOptionsBlock(0), kPanelClientOptionsSize), 0);
    EXPECT_EQ(std::memcmp(file->GetAudioSettingsBlock(copy), file->GetAudioSettingsBlock(0), sizeof(AudioSettings)), 0);
    // Starts at a value the check does not expect, so a lookup that left it untouched would fail.
    int16_t selectorTemplate = -1;
    // The template is looked up by label id, so the client index is first turned into one through
    // the console's mirror.
    file->GetSelectorAssignmentsTemplate(connection.Mirror().NormalizeLabelId(copy), selectorTemplate);
    EXPECT_EQ(selectorTemplate, kPnlB3);
    const SelectorAssignments* copied = file->GetSelectorAssignmentsBlock(copy);
    // Must hold before the comparison below, which reads two entries from both blocks.
    ASSERT_EQ(copied->entryCount, 2);
    EXPECT_EQ(std::memcmp(copied, file->GetSelectorAssignmentsBlock(0), SelectorAssignmentsSize(2)), 0);
}

TEST_F(ClientListTest, LinkUnlinkAndDeleteOfATemplateClient)
{
    StartAndLogin();
    SecondConsole other(dir.File("other"));
    ASSERT_TRUE(other.Login());
    CClientConfigurationDlg list(connection, prompts, editors);
    list.OnInit();
    list.OnSelectorAssignments();   // no client chosen: the DEFAULT list

    // These are row numbers, taken once and used again for the second multiple selection further
    // down. Nothing between the two may reorder the list.
    const std::vector<int> three = {RowOf(list, 0), RowOf(list, 3), RowOf(list, 4)};
    list.OnSelectionChanged(three);
    EXPECT_FALSE(list.State().linkEnabled[0]);   // no anchor chosen yet
    // Clicking a single row sets the anchor, and the wider click that follows keeps it. The anchor
    // is the client the others will follow.
    ClickClient(list, 3);                        // the anchor
    list.OnClick(three.back(), three);
    // With several rows selected there is no single selected client, so editing goes off while
    // linking comes on.
    EXPECT_EQ(list.SelectedClient(), -1);
    ASSERT_TRUE(list.State().linkEnabled[0]);
    EXPECT_FALSE(list.State().editEnabled || list.State().addEnabled);
    list.LinkSelectedClients(TemplateKind::AudioSettings, true);
    // The anchor is included: client 3 is the one labelled kFourWire, so it refers to itself just
    // as its two followers refer to it.
    for (int client : {0, 3, 4})
        EXPECT_EQ(CClientConfigurationDlg::TemplateReference(connection.Mirror(), client, TemplateKind::AudioSettings),
                  kFourWire);
    EXPECT_EQ(list.State().rows[size_t(RowOf(list, 0))].cells[CLIENT_COLUMN_AUDIO_TEMPLATE], "Four Wire");
    EXPECT_EQ(list.State().widths[CLIENT_COLUMN_AUDIO_TEMPLATE], 98);

    // A follower asks before its editor opens; "Template" edits the template client; the type decides the window.
    ClickClient(list, 2);
    list.OnOptions();
    ClickClient(list, 0);
    // Client 0 follows client 3, so the question is asked, and this answer sends the editor to
    // client 3 instead of client 0.
    editors.answer = TemplateQueryResult::Template;
    list.OnAudioSettings();
    EXPECT_EQ(editors.queries, 1);
    ClickClient(list, 3);
    list.OnAudioSettings();   // the template client itself: no question
    EXPECT_EQ(editors.queries, 1);
    // "Unlink" edits the client alone; its cancelled editor leaves it unlinked, as the server has it.
    ClickClient(list, 4);
    editors.answer = TemplateQueryResult::Unlink;
    list.OnAudioSettings();
    EXPECT_EQ(CClientConfigurationDlg::TemplateReference(connection.Mirror(), 4, TemplateKind::AudioSettings), -1);
    // In order: the DEFAULT selector list, client 2's options, client 3's audio reached through
    // client 0, client 3's audio opened directly, and client 4's audio after "Unlink".
    EXPECT_EQ(editors.opened,
              (std::vector<std::pair<int, int>>{{-1, -1}, {kSipOptionsTemplate, 2}, {-1, 3}, {-1, 3}, {-1, 4}}));

    // Unlinking the template client unlinks every follower.
    ClickClient(list, 3);
    // Client 4 was already unlinked on its own above, so this call has clients 0 and 3 left to
    // clear.
    list.LinkSelectedClients(TemplateKind::AudioSettings, false);
    for (int client : {0, 3, 4})
        EXPECT_EQ(CClientConfigurationDlg::TemplateReference(connection.Mirror(), client, TemplateKind::AudioSettings), -1);

    // Options follow client 0; deleting it unlinks the followers first, then the label goes.
    list.OnSelectionChanged(three);
    // The anchor is now client 0, so the same three rows follow a different client than they did
    // for audio.
    ClickClient(list, 0);
    list.OnClick(three.back(), three);
    list.LinkSelectedClients(TemplateKind::Options, true);
    ClickClient(list, 0);
    // Confirms the deletion. The answer has to be in place before OnDelete asks for it.
    prompts.answers = {true};
    list.OnDelete();
    EXPECT_EQ(RowOf(list, 0), -1);
    EXPECT_EQ(list.State().rows.size(), 5u);
    // After the deletion some row is selected again, and the selected row and the selected client
    // must agree.
    EXPECT_EQ(list.SelectedClient(), list.State().rows[size_t(list.SelectedItem())].client);
    for (int client : {3, 4})
        EXPECT_EQ(CClientConfigurationDlg::TemplateReference(connection.Mirror(), client, TemplateKind::Options), -1);

    // The second console sees the follower unlinked, so the change went through the server and was
    // not made in the local mirror alone.
    EXPECT_TRUE(other.Until([&] {
        return CClientConfigurationDlg::TemplateReference(*other.mirror, 4, TemplateKind::Options) == -1;
    }));
    // Messages are taken in order: the answer to a later request comes after the deletion.
    const Ticket ticket = connection.Request(ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST, 3, {},
                                             CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 3);
    ASSERT_TRUE(Pump([&] { return connection.Poll(ticket) == TicketStatus::Answered; }));
    // Read only after the later request was answered; before that the deletion might not be in the
    // output yet.
    const std::string activity = server.Process().Output();
    const size_t deleted = activity.find("'Panel A' deleted");
    ASSERT_NE(deleted, std::string::npos) << activity;
    // The last update of each follower must come before the deletion. A follower never updated
    // fails too: rfind then returns npos, the largest value, which is not below `deleted`.
    EXPECT_LT(activity.rfind("'Diag' updated"), deleted);
    EXPECT_LT(activity.rfind("'Four Wire' updated"), deleted);

    auto file = StopAndRead();
    EXPECT_EQ(file->GetLabelInfo(kPanel), nullptr);
    for (int labelId : {kFourWire, kDiagnostic}) {
        // Starts at 0 because -1 is the expected result; a lookup that left it untouched would
        // otherwise pass.
        int16_t reference = 0;
        file->GetClientOptionsTemplate(labelId, reference);
        EXPECT_EQ(reference, -1);
    }
}

TEST_F(ClientListTest, SortingByColumnsAndDirection)
{
    StartAndLogin();
    CClientConfigurationDlg list(connection, prompts, editors);
    list.OnInit();
    // Reads the rows anew at each call, so every check sees the order after the latest click.
    auto names = [&] {
        std::vector<std::string> order;
        for (const ClientListRow& row : list.State().rows)
            order.push_back(row.cells[CLIENT_COLUMN_NAME]);
        return order;
    };
    EXPECT_EQ(names().front(), "Panel A");   // by port
    list.OnHeaderClick(CLIENT_COLUMN_NAME);
    // The order ignores case: "Panel A" and "Phone" come before "PNL B3", which a plain byte
    // comparison would put ahead of both because 'N' sorts before 'a'.
    EXPECT_EQ(names(), (std::vector<std::string>{"Diag", "Four Wire", "Operator", "Panel A", "Phone", "PNL B3"}));
    // A second click on the same header turns the direction round. The click on another column
    // below starts ascending again.
    list.OnHeaderClick(CLIENT_COLUMN_NAME);
    EXPECT_EQ(names().front(), "PNL B3");
    list.OnHeaderClick(CLIENT_COLUMN_CLASS);   // panels, then the four-wire, then the SIP phone; names within
    EXPECT_EQ(names(), (std::vector<std::string>{"Diag", "Operator", "Panel A", "PNL B3", "Four Wire", "Phone"}));
}

TEST_F(ClientListTest, ValidationRefusesBeforeAnythingIsStored)
{
    StartAndLogin();
    // Each case breaks one rule and keeps the other fields acceptable, so the message and the
    // focused field show which check refused. The texts are compared whole, trailing spaces
    // included.
    struct Case {
        const char* login;
        const char* name;
        const char* listenOnly;
        const char* message;
        EditField focus;
    } cases[] = {
        {"", "New", "", "Login Name required. ", EditField::LoginName},
        {"new", "", "", "Selector Talk/Listen Name required. ", EditField::Name},
        {"new", "Same", "Same",
         "Selector Listen Only Name must be different from the Talk Name for a split function port.",
         EditField::ListenOnlyName},
        {"panela", "New", "", "Client Login Name already exists", EditField::LoginName},
        {"new", "PL One", "", "Selector Talk/Listen Name already exists", EditField::Name},
        {"new", "New", "FW Listen", "Selector Listen Only Name already exists", EditField::ListenOnlyName},
    };
    // Taken before the refused windows and compared after them, to show that none of them left a
    // client behind.
    const int clients = connection.Mirror().GetLocalLabelCount(CATEGORY_CLIENT);
    for (const Case& c : cases) {
        // Cleared for each case, so the count of one below belongs to this window alone.
        prompts.informed.clear();
        CClientConfigurationEditDlg window(connection, prompts, -1, -1);
        window.OnInit();
        window.OnDeviceTypeChange(5);   // four-wire: the listen-only name is open
        window.Fields().loginName = c.login;
        window.Fields().name = c.name;
        window.Fields().listenOnlyName = c.listenOnly;
        window.OnOK();
        // None means the window is still open: a refusal neither confirms nor cancels it.
        EXPECT_EQ(window.Result(), DialogResult::None) << c.message;
        ASSERT_EQ(prompts.informed.size(), 1u) << c.message;
        EXPECT_EQ(prompts.informed[0].text, c.message);
        EXPECT_EQ(prompts.informed[0].caption, "Error");
        EXPECT_EQ(window.State().focus, c.focus) << c.message;
    }
    EXPECT_EQ(connection.Mirror().GetLocalLabelCount(CATEGORY_CLIENT), clients);

    // A client's own unchanged names do not clash with themselves; another system's name warns once.
    prompts.informed.clear();
    CClientConfigurationEditDlg own(connection, prompts, 3, -1);
    own.OnInit();
    EXPECT_TRUE(own.Validate());
    // A name used by another system is only a warning. OK still succeeds, so client 3 really is
    // renamed here.
    own.Fields().name = "Remote Port";
    own.OnOK();
    EXPECT_EQ(own.Result(), DialogResult::Ok);
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "Selector Talk/Listen Name already exists in a remote system");

    // The SIP device's function number: empty is none, else 1-32767.
    CClientConfigurationEditDlg phone(connection, prompts, 2, -1);
    phone.OnInit();
    ASSERT_TRUE(phone.State().alphaFunctionVisible);
    EXPECT_EQ(phone.State().alphaLongLabel, "External Alpha");
    phone.Fields().functionTypeIndex = 2;
    // Above the limit of 32767, so OK is refused and the window stays open for the second try with
    // "12".
    phone.Fields().functionNumber = "40000";
    prompts.informed.clear();
    phone.OnOK();
    EXPECT_EQ(phone.Result(), DialogResult::None);
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "ZEB Function Number must be between 1 and 32767.");
    phone.Fields().functionNumber = "12";
    phone.OnOK();
    EXPECT_EQ(phone.Result(), DialogResult::Ok);
    const LabelInfo* label = connection.Mirror().GetLabelInfo(kPhone);
    // The stored values are one below what the window shows: choice 2 is stored as type 1, and
    // function number 12 as index 11.
    EXPECT_EQ(label->alphaFunctionType, 1);
    EXPECT_EQ(label->alphaFunctionIndex, 11);

    // With every client index taken nothing can be added.
    for (int client = 0; client < kClientCount; ++client) {
        // Something other than -1 means the index is taken; those clients are kept and only the
        // gaps are filled.
        if (connection.Mirror().LabelIdFromAddress(0, 0, 0, client) != -1)
            continue;
        // The label id and the name are both built from the client index, so no two fillers share
        // either. Client 20, for example, becomes label 12020 named "F20".
        LabelInfo filler = MakeFixtureLabel(12000 + client, 0, 0, CATEGORY_CLIENT, client, 10);
        filler.selectorName.Set(u"F" + Utf8ToUtf16(std::to_string(client)));
        // Goes straight into this console's mirror in the form a received label has, without an
        // edit window for each client.
        connection.Mirror().StoreReceivedLabelInfo(filler.labelId, &filler, sizeof filler);
    }
    prompts.informed.clear();
    CClientConfigurationEditDlg full(connection, prompts, -1, -1);
    full.OnInit();
    // Both names are filled in and unused, so the refusal can only come from the lack of a free
    // index.
    full.Fields().loginName = "one more";
    full.Fields().name = "One More";
    full.OnOK();
    EXPECT_EQ(full.Result(), DialogResult::None);
    ASSERT_EQ(prompts.informed.size(), 1u);
    EXPECT_EQ(prompts.informed[0].text, "ERROR: Unable to add client.");
}

TEST_F(ClientListTest, EnablingFollowsTheDeviceType)
{
    StartAndLogin();
    CClientConfigurationEditDlg window(connection, prompts, -1, -1);
    window.OnInit();
    // Refers to the window's live state, so the checks after each type change see the new values
    // without fetching it again.
    const ClientEditViewState& s = window.State();
    EXPECT_EQ(s.types[0].data, 10);
    EXPECT_EQ(s.types.size(), 17u);
    EXPECT_FALSE(s.partyLineEnabled || s.multiplePartyLinesEnabled || s.listenOnlyEnabled);
    window.OnDeviceTypeChange(7);   // 53, the matrix trunk
    EXPECT_FALSE(s.anonymousEnabled || s.showWhenOfflineEnabled || s.latchEnabled || s.ifbEnabled || s.isoEnabled ||
                 s.partyLineEnabled);
    EXPECT_TRUE(s.multiplePartyLinesEnabled);
    window.OnDeviceTypeChange(5);   // 50
    EXPECT_TRUE(s.listenOnlyEnabled && s.partyLineEnabled);
    // Typed first so that there is something to clear: allowing anonymous login must empty the
    // field as well as disable it.
    window.Fields().loginName = "x";
    window.OnAllowAnonymousLogin(true);
    EXPECT_TRUE(s.loginName.empty());
    EXPECT_FALSE(s.loginNameEnabled);

    // A PNL-B3 is not offered: its edit starts on the first type.
    CClientConfigurationEditDlg panel(connection, prompts, 1, -1);
    panel.OnInit();
    // Index 0 is simply the first type on offer, not the type this client has.
    EXPECT_EQ(panel.State().typeIndex, 0);
}

TEST_F(ClientListTest, StandardAdministratorSeesMasksAndKeepsUnknownLevels)
{
    StartAndLogin(u"operator", u"op");
    ASSERT_FALSE(connection.IsMasterAdministrator());
    CClientConfigurationDlg list(connection, prompts, editors);
    list.OnInit();
    for (const ClientListRow& row : list.State().rows)
        EXPECT_EQ(row.cells[CLIENT_COLUMN_PASSWORD], "********");

    CClientConfigurationEditDlg window(connection, prompts, 4, -1);
    window.OnInit();
    // The field holds the mask and not the password. OK is pressed with it unchanged, and the file
    // must still hold the old password at the end.
    EXPECT_EQ(window.State().password, "********");
    EXPECT_FALSE(window.State().masterPrivilegesEnabled);
    EXPECT_FALSE(window.State().showPasswordAvailable);
    // Client 4's privilege level is 3, which neither box stands for, so both are clear. Saving
    // must keep the 3 and not replace it with what the boxes show.
    EXPECT_FALSE(window.State().standardPrivileges || window.State().masterPrivileges);
    window.Fields().description = "Diagnostics desk";
    window.OnOK();
    ASSERT_EQ(window.Result(), DialogResult::Ok);

    // A copy whose replies never come: the window says so and OK stays off.
    CClientConfigurationEditDlg copy(connection, prompts, 0, 0);
    copy.OnInit();
    // Moves the test's clock just past the limit. The connection is not ticked in between, so no
    // reply can be taken in before the window gives up.
    clockMs += CClientConfigurationEditDlg::kCopyReplyTimeoutMs + 1;
    copy.OnTick();
    EXPECT_FALSE(copy.State().loaded);
    // An assertion, because back() on an empty list is undefined.
    ASSERT_FALSE(prompts.informed.empty());
    EXPECT_EQ(prompts.informed.back().text, "No reply from Hallisto!");
    copy.OnOK();
    EXPECT_EQ(copy.Result(), DialogResult::None);

    SecondConsole other(dir.File("other"));
    ASSERT_TRUE(other.Login());
    // Waiting for the new description here also makes sure the server has taken the edit before it
    // is stopped and the file read.
    ASSERT_TRUE(other.Until([&] { return other.mirror->LabelDescription(kDiagnostic) == u"Diagnostics desk"; }));
    auto file = StopAndRead();
    // The level sits in the low four bits, so the others are masked off before comparing.
    EXPECT_EQ(file->GetLabelInfo(kDiagnostic)->privileges & 0x0F, 3);
    EXPECT_EQ(file->GetCredentials(4)->loginPassword.Get(), u"dg");
}

TEST_F(ClientListTest, AMasterClientIsGuardedFromAStandardAdministratorAndADeletionReachesTheOtherConsole)
{
    StartAndLogin();
    CClientConfigurationDlg list(connection, prompts, editors);
    list.OnInit();
    ClickClient(list, 4);
    // Raises client 4 to master, which is what the second console must then refuse to touch.
    editors.fill = [](CClientConfigurationEditDlg& window) { window.OnMasterPrivileges(true); };
    list.OnEdit();

    SecondConsole desk(dir.File("desk"));
    ASSERT_TRUE(desk.Login(u"operator", u"op"));
    // The second console has to know the new level before its list opens, or its buttons would be
    // checked against the old one.
    ASSERT_TRUE(desk.Until([&] {
        const LabelInfo* diag = desk.mirror->GetLabelInfo(kDiagnostic);
        return diag && (diag->privileges & 0x0F) == MASTER_PRIVILEGES;
    }));
    // The second console has prompts and editors of its own, so its refusals are counted apart
    // from those of the first.
    ScriptedPrompts deskPrompts;
    ScriptedEditors deskEditors(desk.connection, deskPrompts);
    CClientConfigurationDlg deskList(desk.connection, deskPrompts, deskEditors);
    deskList.OnInit();
    ClickClient(deskList, 4);
    EXPECT_FALSE(deskList.State().editEnabled || deskList.State().deleteEnabled || deskList.State().duplicateEnabled);
    EXPECT_TRUE(deskList.State().optionsEnabled);
    // A double click edits without the button: the refusal is shown and nothing is sent.
    deskList.OnDoubleClick(RowOf(deskList, 4));
    // Yes is already waiting, so a question asked by mistake would be answered and the deletion
    // would go ahead. The empty `asked` list below rules that out.
    deskPrompts.answers = {true};
    deskList.OnDelete();
    // One refusal from the double click and one from the delete.
    ASSERT_EQ(deskPrompts.informed.size(), 2u);
    EXPECT_NE(deskPrompts.informed[0].text.find("only a master administrator"), std::string::npos);
    EXPECT_TRUE(deskPrompts.asked.empty()) << "no question before a refusal";
    EXPECT_NE(RowOf(deskList, 4), -1);
    // An ordinary client stays editable for the same administrator, so the restriction comes from
    // the client's level and not from the login alone.
    ClickClient(deskList, 3);
    EXPECT_TRUE(deskList.State().editEnabled && deskList.State().deleteEnabled);

    // The master deletes a client: the other console's mirror loses it at once.
    ClickClient(list, 3);
    prompts.answers = {true};
    list.OnDelete();
    ASSERT_TRUE(desk.Until([&] { return desk.mirror->GetLabelInfo(kFourWire) == nullptr; }));
    // Only the deleted client goes; its neighbour stays in the second console's mirror.
    EXPECT_NE(desk.mirror->GetLabelInfo(kDiagnostic), nullptr);
    EXPECT_EQ(connection.Mirror().GetLabelInfo(kFourWire), nullptr);

    auto file = StopAndRead();
    EXPECT_EQ(file->GetLabelInfo(kFourWire), nullptr);
    ASSERT_NE(file->GetLabelInfo(kDiagnostic), nullptr);
    EXPECT_EQ(file->GetLabelInfo(kDiagnostic)->privileges & 0x0F, MASTER_PRIVILEGES);
}

// Needs no fixture or server, as the form depends on the device type alone.
TEST(ClientListOptions, EachDeviceTypeOpensTheFormOfItsRecordOrNone)
{
    // The values sit on both sides of each change of form: 99 and 100, 149 and 150, 151 and 152. A
    // form of 0 means the type has no options window.
    const std::pair<int, int> cases[] = {{10, kPanelOptionsTemplate},  {49, kPanelOptionsTemplate},
                                         {50, kPanelOptionsTemplate},  {99, kPanelOptionsTemplate},
                                         {100, kSipOptionsTemplate},   {149, kSipOptionsTemplate},
                                         {150, kVideoOptionsTemplate}, {151, kVideoOptionsTemplate},
                                         {152, 0},                     {0, 0},
                                         {255, 0}};
    for (const auto& [type, form] : cases)
        EXPECT_EQ(OptionsTemplateFor(type), form) << type;
}

} // namespace

} // namespace clientlisttest
