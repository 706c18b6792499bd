// The remote-label list and its edit window against the real server: labels of other systems are
// listed and sorted; renaming a matrix port keeps what the window does not show; a local client's
// name is refused, an empty name saved.

#include "groupeditorfixture.h"

#include "pemberly/editors/remoteconfigurationdlg.h"
#include "pemberly/editors/remoteconfigurationeditdlg.h"

using namespace groupfixture;

namespace {

/** The edit window runs as its presenter, filled by the test. */
class ScriptedRemoteEditors : public IRemoteEditors {
public:
    ScriptedRemoteEditors(CServerConnection& connection, IConsolePrompts& prompts) : m_connection(connection), m_prompts(prompts) {}

    bool EditRemoteLabel(int labelId) override
    {
        CRemoteConfigurationEditDlg window(m_connection, m_prompts, labelId);
        window.OnInit();
        shown = window.State();
        if (fill)
            fill(window.Fields());
        window.OnOK();
        return window.Result() == DialogResult::Ok;
    }

    std::function<void(RemoteEditViewState&)> fill;
    RemoteEditViewState shown;

private:
    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
};

int RowOf(const CRemoteConfigurationDlg& list, int labelId)
{
    return RowOfLabel(list.State().rows, labelId);
}

} // namespace

class RemoteLabelTest : public GroupEditorTest {
protected:
    ScriptedRemoteEditors editors{connection, prompts};
};

TEST_F(RemoteLabelTest, OtherSystemsLabelsAreListedAndSorted)
{
    StartGroupServer();
    CRemoteConfigurationDlg list(connection, editors);
    list.OnInit();
    const auto& rows = list.State().rows;
    ASSERT_EQ(rows.size(), 3u) << "no label of this server";
    const LabelListRow& far = rows[size_t(RowOf(list, kFarDesk))];
    EXPECT_EQ(far.cells[REMOTE_COLUMN_SYSTEM_NUMBER], "2");
    EXPECT_EQ(far.cells[REMOTE_COLUMN_PORT], "5");
    const LabelListRow& port = rows[size_t(RowOf(list, kMatrixPort))];
    EXPECT_EQ(port.cells[REMOTE_COLUMN_SYSTEM_NAME], "Studio A");
    EXPECT_EQ(port.cells[REMOTE_COLUMN_SYSTEM_NUMBER], "4");
    EXPECT_EQ(port.cells[REMOTE_COLUMN_TYPE], "ZEB Port");
    EXPECT_EQ(port.cells[REMOTE_COLUMN_RESTRICT], "Yes");
    EXPECT_EQ(list.State().widths[REMOTE_COLUMN_LATCHABLE], 61) << "a label with latching disabled shows the column";
    EXPECT_FALSE(list.State().editEnabled);

    // By system name: "Far Server" before "Studio A"; by "#" the same; reversed, the matrix first.
    EXPECT_EQ(rows[0].labelId, kFarDesk);
    list.OnHeaderClick(REMOTE_COLUMN_SYSTEM_NUMBER);
    EXPECT_EQ(rows[0].labelId, kFarDesk);
    list.OnHeaderClick(REMOTE_COLUMN_SYSTEM_NUMBER);
    EXPECT_EQ(rows[0].labelId, kMatrixPort) << "system 4 first, and names reversed within it";
    list.OnHeaderClick(REMOTE_COLUMN_LATCHABLE);
    EXPECT_EQ(rows[2].labelId, kOtherPort) << "latching disabled sorts last";
    list.OnSelect(0);
    EXPECT_TRUE(list.State().editEnabled);
    list.OnSelect(-1);
    EXPECT_FALSE(list.State().editEnabled);
}

TEST_F(RemoteLabelTest, RenamingAMatrixPortKeepsWhatTheWindowDoesNotShow)
{
    StartGroupServer();
    SecondConsole other(dir.File("other"));
    ASSERT_TRUE(other.Login());
    CRemoteConfigurationDlg list(connection, editors);
    list.OnInit();

    // The port carries party-line operation and remote restrictions on the server, which the
    // configuration file keeps only for this server's labels: they are set as a link would.
    LabelInfo carried = *connection.Mirror().GetLabelInfo(kMatrixPort);
    carried.optionFlags = LABEL_OPTION_PARTY_LINE_OPERATION;
    carried.selectorAssignmentRestriction = 0x0D;
    connection.Mirror().StoreReceivedLabelInfo(kMatrixPort, &carried, sizeof carried);
    connection.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(kMatrixPort), BytesOf(carried));
    ASSERT_TRUE(other.Until([&] { return other.mirror->GetLabelInfo(kMatrixPort)->selectorAssignmentRestriction == 0x0D; }));

    // A local client's name is refused; a party line's is not a client's.
    for (const char* name : {"Wire One", "Wire One L"}) {
        prompts.informed.clear();
        CRemoteConfigurationEditDlg window(connection, prompts, kMatrixPort);
        window.OnInit();
        window.Fields().name = name;
        window.OnOK();
        EXPECT_EQ(window.Result(), DialogResult::None) << name;
        ASSERT_EQ(prompts.informed.size(), 1u);
        EXPECT_EQ(prompts.informed[0].text, "Selector Talk/Listen Name already exists");
        EXPECT_TRUE(window.State().nameFocus);
    }

    list.OnSelect(RowOf(list, kMatrixPort));
    editors.fill = [](RemoteEditViewState& f) {
        f.name = "PL Alpha";
        f.description = "Studio \"A\" port 18";
        f.showWhenOffline = true;
    };
    list.OnEdit();
    EXPECT_EQ(editors.shown.typeName, "ZEB Port");
    EXPECT_TRUE(editors.shown.typeSelected);
    EXPECT_EQ(editors.shown.alphaLong, "STUDIO17");
    EXPECT_EQ(editors.shown.restrictions, (std::array<bool, 2>{true, false}));
    EXPECT_EQ(list.State().rows[size_t(list.State().selectedRow)].cells[REMOTE_COLUMN_NAME], "PL Alpha");
    EXPECT_TRUE(other.Until([&] { return other.mirror->LabelDisplayName(kMatrixPort, 0, true) == u"PL Alpha"; }));
    EXPECT_EQ(other.mirror->LabelDescription(kMatrixPort), u"Studio 'A' port 18");
    EXPECT_EQ(other.mirror->GetLabelInfo(kMatrixPort)->optionFlags,
              LABEL_OPTION_PARTY_LINE_OPERATION | LABEL_OPTION_SHOW_SELECTOR_WHEN_OFFLINE);
    EXPECT_EQ(other.mirror->GetLabelInfo(kMatrixPort)->selectorAssignmentRestriction, 0x0D);

    // An empty name is saved; the list then shows the long external name.
    list.OnSelect(RowOf(list, kMatrixPort));
    editors.fill = [](RemoteEditViewState& f) { f.name = ""; };
    list.OnEdit();
    EXPECT_EQ(list.State().rows[size_t(RowOf(list, kMatrixPort))].cells[REMOTE_COLUMN_NAME], "STUDIO17");

    // Another server's client: its type is not selected.
    list.OnSelect(RowOf(list, kFarDesk));
    editors.fill = {};
    list.OnEdit();
    EXPECT_FALSE(editors.shown.typeSelected);

    auto file = StopAndRead();
    const LabelInfo* port = file->GetLabelInfo(kMatrixPort);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->selectorName.Get(), u"");
    EXPECT_EQ(port->description.Get(), u"Studio 'A' port 18");
}
