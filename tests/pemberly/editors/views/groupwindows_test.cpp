// The group and remote-label windows offscreen against the real server, driven through their
// widgets: the main window's buttons, the group list adding through the edit window, a party
// line's colours and sample, the membership of a party line and of a fixed group, the remote list
// and its edit window; a screenshot of each.

#include "pemberly/editors/groupeditorfixture.h"
#include "pemberly/shell/views/viewfixture.h"

#include "pemberly/editors/views/groupconfigurationwindow.h"
#include "pemberly/editors/views/groupeditwindow.h"
#include "pemberly/editors/views/groupmembershipwindow.h"
#include "pemberly/editors/views/remoteconfigurationwindow.h"
#include "pemberly/editors/views/remoteeditwindow.h"
#include "pemberly/shell/views/mainwindow.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace groupwindowstest {

using namespace groupfixture;

namespace {

// Looks a widget up by type and object name at any depth below the window. ASSERT can't be used in
// a function that returns a value, so a missing widget is recorded as a failure under its name and
// null goes back to the caller.
template <typename Widget>
Widget* Find(QWidget& window, const char* name)
{
    Widget* widget = window.findChild<Widget*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

/** As a click on a row does: the row becomes the selected one. */
void SelectRow(QTableWidget* table, int row)
{
    // No cellClicked is sent here, so the windows in these tests have to follow the selection
    // itself to enable their buttons.
    table->selectionModel()->setCurrentIndex(table->model()->index(row, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Gives the first row whose cell in this column has exactly this text, or -1. Tests look rows up
// this way so as not to depend on the sort order.
int RowNamed(QTableWidget* table, int column, const QString& text)
{
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, column) && table->item(row, column)->text() == text)
            return row;
    return -1;
}

// Draws the window at its present size, so a resize before the call decides how much of a list is
// seen. The result is false if the picture can't be written.
bool Save(QWidget& window, const std::string& name)
{
    return window.grab().save(QString::fromStdString(ScreenshotFolder() + "/" + name + ".png"));
}

} // namespace

// The group editors' fixture with an application object and a running session timer, both needed
// before a window can be opened.
class GroupWindowsTest : public GroupEditorTest {
protected:
    GroupWindowsTest()
    {
        // Comes before the timer, which needs Qt's application object to exist.
        TestApplication();
        sessionTick = StartSessionTick(connection);
    }

    // Goes away before the base fixture's members, so the ticks end while the connection still
    // exists.
    std::unique_ptr<QTimer> sessionTick;
};

// Passes from window to window over one connection, each in its own block so that it is closed and
// destroyed before the next opens. What they stored is read from the file at the end.
TEST_F(GroupWindowsTest, GroupListEditWithSampleAndBothMemberships)
{
    StartGroupServer();
    {
        MainWindow main(connection, profile, prompts, false, dir.Path());
        main.show();
        for (const char* button : {"groupConfigurationButton", "remoteConfigurationButton"}) {
            QString opened;
            // Set up again on each pass and before the click, since the click doesn't return until
            // the modal window has been rejected.
            OnNextModal([&](QWidget& window) {
                opened = window.objectName();
                static_cast<QDialog&>(window).reject();
            });
            Find<QPushButton>(main, button)->click();
            // Wrapping the literal in std::string compares the characters; two plain const char
            // pointers would be compared by address.
            EXPECT_EQ(opened, button == std::string("groupConfigurationButton") ? "groupConfigurationWindow"
                                                                                : "remoteConfigurationWindow");
        }
    }

    GroupConfigurationWindow window(connection, prompts);
    window.show();
    QTableWidget* list = Find<QTableWidget>(window, "groupList");
    ASSERT_EQ(list->rowCount(), 3);
    EXPECT_FALSE(Find<QPushButton>(window, "groupMembershipButton")->isEnabled());
    bool sawEdit = false;
    OnNextModal([&](QWidget& edit) {
        sawEdit = edit.objectName() == "groupEditWindow";
        Find<QLineEdit>(edit, "groupNameEdit")->setText("Stage Line");
        Find<QLineEdit>(edit, "groupDescriptionEdit")->setText("Stage party line");
        // The ticked restriction is what turns into "Yes" in the list's restriction column below.
        Find<QCheckBox>(edit, "groupRestrictionCheck1")->setChecked(true);
        Find<QPushButton>(edit, "groupOkButton")->click();
    });
    Find<QPushButton>(window, "groupAddButton")->click();
    EXPECT_TRUE(sawEdit);
    ASSERT_EQ(list->rowCount(), 4);
    // The new row is looked up by name because its place in the list isn't fixed; the check
    // against -1 keeps the item() calls below from getting null.
    const int added = RowNamed(list, GROUP_COLUMN_NAME, "Stage Line");
    ASSERT_NE(added, -1);
    EXPECT_TRUE(list->item(added, 0)->isSelected());
    EXPECT_EQ(list->item(added, GROUP_COLUMN_RESTRICT)->text(), "Yes");
    EXPECT_TRUE(Find<QPushButton>(window, "groupMembershipButton")->isEnabled());
    window.resize(900, 300);
    EXPECT_TRUE(Save(window, "group_list"));

    // The party line's colours: its sample shows, and the text colour comes from the colour dialog.
    {
        GroupEditWindow edit(connection, prompts, kPartyLineA);
        edit.show();
        QLabel* sample = Find<QLabel>(edit, "groupColourSample");
        // The type can't be changed on a group that already exists, so its list is shown disabled.
        EXPECT_FALSE(Find<QComboBox>(edit, "groupTypeCombo")->isEnabled());
        EXPECT_TRUE(sample->isVisible());
        OnNextModal([&](QWidget& dialog) {
            // The cast gives null if some other window opened. A failed ASSERT_NE inside the
            // lambda leaves only the lambda, not the test.
            auto* colours = qobject_cast<QColorDialog*>(&dialog);
            ASSERT_NE(colours, nullptr);
            colours->setCurrentColor(QColor(200, 0, 0));
            colours->accept();
        });
        Find<QPushButton>(edit, "groupTextColourButton")->click();
        // Red sits in the lowest byte: QColor(200, 0, 0) has red 200, which is 0xC8, so the value
        // is 0x0000C8. Qt's own order would give 0xC80000.
        EXPECT_EQ(edit.Presenter().State().textColour, 0x0000C8u) << "kept as 0x00BBGGRR";
        EXPECT_EQ(sample->palette().color(QPalette::WindowText), QColor(200, 0, 0));
        EXPECT_TRUE(SaveScreenshot(edit, "group_edit_party_line"));
        Find<QPushButton>(edit, "groupOkButton")->click();
        EXPECT_EQ(edit.result(), QDialog::Accepted);
    }

    // The membership of party line B: a talk-only member joins, OK waits for the server's reply.
    {
        GroupMembershipWindow members(connection, prompts, kPartyLineB);
        members.show();
        QPushButton* ok = Find<QPushButton>(members, "membershipOkButton");
        ASSERT_TRUE(ProcessUntil([&] { return ok->isEnabled(); }, 10000));
        QTableWidget* candidates = Find<QTableWidget>(members, "candidateMemberList");
        QTableWidget* memberList = Find<QTableWidget>(members, "memberList");
        EXPECT_EQ(RowNamed(candidates, 1, "Desk A"), -1);
        // A party line's members have a talk or listen mode next to their name, hence two columns;
        // the fixed group further down has names only and one column.
        EXPECT_EQ(memberList->columnCount(), 2);
        SelectRow(candidates, RowNamed(candidates, 1, "Wire Three"));
        QPushButton* talkOnly = Find<QPushButton>(members, "talkOnlyMemberButton");
        ASSERT_TRUE(talkOnly->isEnabled());
        talkOnly->click();
        ASSERT_EQ(memberList->rowCount(), 2);
        EXPECT_NE(RowNamed(memberList, 1, "Talk Only"), -1);
        EXPECT_TRUE(Save(members, "membership_party_line"));
        ok->click();
        // Unlike the windows above, this one is still open when click() returns. Its result is
        // valid only after the reply has closed it, so the event loop runs until then.
        ASSERT_TRUE(ProcessUntil([&] { return !members.isVisible(); }, 10000));
        EXPECT_EQ(members.result(), QDialog::Accepted);
    }
    {
        GroupMembershipWindow members(connection, prompts, kFixedGroup);
        members.show();
        QPushButton* ok = Find<QPushButton>(members, "membershipOkButton");
        ASSERT_TRUE(ProcessUntil([&] { return ok->isEnabled(); }, 10000));
        // Members of a fixed group have no modes: the talk-and-listen button becomes a plain
        // insert button and the talk-only button is hidden.
        EXPECT_EQ(Find<QPushButton>(members, "talkAndListenMemberButton")->text(), "-----> Insert ----->");
        EXPECT_FALSE(Find<QPushButton>(members, "talkOnlyMemberButton")->isVisible());
        QTableWidget* memberList = Find<QTableWidget>(members, "memberList");
        EXPECT_EQ(memberList->columnCount(), 1);
        EXPECT_EQ(memberList->rowCount(), 2);
        // Of the two members the first row is removed; the bits read from the file below show that
        // the one left is kWireTwoClient.
        SelectRow(memberList, 0);
        Find<QPushButton>(members, "removeMemberButton")->click();
        EXPECT_EQ(memberList->rowCount(), 1);
        EXPECT_TRUE(Save(members, "membership_fixed_group"));
        ok->click();
        EXPECT_EQ(members.result(), QDialog::Accepted);
    }

    // Read only after the server has stopped, so all three windows are judged by what was stored.
    auto file = StopAndRead();
    // A single entry with mode 1: the talk-only membership that was inserted for "Wire Three".
    EXPECT_EQ(StoredModes(*file, kWireThreeClient, kPartyLineB), std::vector<int>{1});
    EXPECT_EQ(file->GetLabelInfo(kPartyLineA)->selectorTextForegroundColor, 0x0000C8u);
    std::vector<int> bits;
    const CBitSet* set = file->GetFixedGroupMembership(0);
    // NextSet moves client on to the next set bit and gives -1 when there are no more, so the loop
    // needs no step of its own. Starting at -1 lets bit 0 be found too. With one member left the
    // body runs once.
    for (int16_t client = -1; set->NextSet(client) != -1;)
        bits.push_back(client);
    EXPECT_EQ(bits, std::vector<int>{kWireTwoClient});
}

// Opens the edit window from the list, renames a remote label there and expects the list to show
// the new name without being reopened.
TEST_F(GroupWindowsTest, RemoteListAndEditWindow)
{
    StartGroupServer();
    RemoteConfigurationWindow window(connection, prompts);
    window.show();
    QTableWidget* list = Find<QTableWidget>(window, "remoteLabelList");
    ASSERT_EQ(list->rowCount(), 3);
    EXPECT_FALSE(list->isColumnHidden(REMOTE_COLUMN_LATCHABLE));
    EXPECT_NE(RowNamed(list, REMOTE_COLUMN_SYSTEM_NUMBER, "2"), -1);
    EXPECT_TRUE(Save(window, "remote_list"));

    // The edit button works on the selected row, so the row has to be selected before the button
    // is checked.
    SelectRow(list, RowNamed(list, REMOTE_COLUMN_NAME, "Remote Port"));
    QPushButton* edit = Find<QPushButton>(window, "remoteEditButton");
    ASSERT_TRUE(edit->isEnabled());
    bool sawEdit = false;
    OnNextModal([&](QWidget& dialog) {
        sawEdit = dialog.objectName() == "remoteEditWindow";
        EXPECT_TRUE(Find<QLineEdit>(dialog, "remoteAlphaLongEdit")->isReadOnly());
        // The restriction is ticked but disabled: it is shown for information and can't be changed
        // in this window, while the name below can.
        EXPECT_FALSE(Find<QCheckBox>(dialog, "remoteRestrictionCheck0")->isEnabled());
        EXPECT_TRUE(Find<QCheckBox>(dialog, "remoteRestrictionCheck0")->isChecked());
        Find<QLineEdit>(dialog, "remoteNameEdit")->setText("Studio Desk");
        EXPECT_TRUE(SaveScreenshot(dialog, "remote_edit"));
        Find<QPushButton>(dialog, "remoteOkButton")->click();
    });
    // Returns after the handler has pressed OK, so the list can be checked at once.
    edit->click();
    EXPECT_TRUE(sawEdit);
    EXPECT_NE(RowNamed(list, REMOTE_COLUMN_NAME, "Studio Desk"), -1);
}

} // namespace groupwindowstest
