// The client windows offscreen against the real server, driven through their widgets: the client
// list opening the edit window modally, a SIP device's edit window, the template question, the
// selector editor of a PNL-B3 with a split and the hot-key window; a screenshot of each.

#include "pemberly/editors/editorfixture.h"
#include "pemberly/shell/views/viewfixture.h"

#include "pemberly/editors/views/clientconfigurationwindow.h"
#include "pemberly/editors/views/clienteditwindow.h"
#include "pemberly/editors/views/hotkeywindow.h"
#include "pemberly/editors/views/selectorassignmentswindow.h"
#include "pemberly/editors/views/templatequerywindow.h"
#include "pemberly/shell/views/mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QItemSelectionModel>
#include <QTimer>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace editorwindowstest {

using namespace editorfixture;

namespace {

// Plays a mouse click on a table row without a mouse event: it finds a visible column, updates the
// selection as Qt would, then sends the click signal. The row has to exist; a -1 from RowWithText
// would only give an invalid index, and no row would be selected.
void ClickRow(QTableWidget* table, int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // A user can't click a hidden cell, so the first visible column takes the click. The client
    // list, for one, hides its audio template column until clients are linked.
    int column = 0;
    while (table->isColumnHidden(column))
        ++column;
    // As a click does: the row becomes current, added to the selection with Ctrl.
    const QItemSelectionModel::SelectionFlags flags =
        (modifiers & Qt::ControlModifier ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) |
        QItemSelectionModel::Rows;
    // The selection changes before the signal goes out, so a handler of cellClicked that reads the
    // selected rows already finds this row among them.
    table->selectionModel()->setCurrentIndex(table->model()->index(row, column), flags);
    // Setting the current index from code doesn't emit cellClicked, so it is emitted by hand for
    // windows that listen to it.
    emit table->cellClicked(row, column);
}

// Searches from the top for the first cell whose text matches exactly, case included, and gives
// its row or -1. Cells without an item are skipped, as item() returns null for them.
int RowWithText(QTableWidget* table, int column, const QString& text)
{
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, column) && table->item(row, column)->text() == text)
            return row;
    return -1;
}

} // namespace

// Adds to the editors' fixture what widgets need: an application object and a timer that keeps the
// session alive while a test sits in a modal window's event loop.
class EditorWindowsTest : public EditorTest {
protected:
    EditorWindowsTest()
    {
        // Qt needs the application object before a timer can run or a widget be built, so this
        // call comes first.
        TestApplication();
        // The main window ticks the session while the editors run.
        sessionTick = StartSessionTick(connection);
    }

    // Being a member of the derived class, the timer is destroyed before the base fixture's
    // members, so it can't tick a connection that is already gone.
    std::unique_ptr<QTimer> sessionTick;
};

// Follows one client list through adding, linking and opening a follower's audio settings, then
// checks from a second console that the link reached the server.
TEST_F(EditorWindowsTest, ClientListAddsThroughTheEditWindowAndLinksWithWidenedColumns)
{
    StartAndLogin();
    ClientConfigurationWindow window(connection, prompts);
    window.show();
    QTableWidget* list = Child<QTableWidget>(window, "clientList");
    ASSERT_EQ(list->rowCount(), 6);
    EXPECT_EQ(list->item(0, CLIENT_COLUMN_PASSWORD)->text(), "********");
    EXPECT_TRUE(list->isColumnHidden(CLIENT_COLUMN_AUDIO_TEMPLATE));
    EXPECT_FALSE(Child<QPushButton>(window, "editButton")->isEnabled());

    bool sawEdit = false;
    // The handler has to be set up before the click on Add: the edit window is modal, so that
    // click returns only once the handler has pressed OK. This is also why capturing the local
    // sawEdit by reference works.
    OnNextModal([&](QWidget& edit) {
        sawEdit = edit.objectName() == "clientEditWindow";
        EXPECT_FALSE(Child<QLineEdit>(edit, "listenOnlyNameEdit")->isEnabled());
        EXPECT_FALSE(Child<QCheckBox>(edit, "partyLineCheck")->isEnabled());
        Child<QLineEdit>(edit, "loginNameEdit")->setText("Stage Left");
        Child<QLineEdit>(edit, "talkListenNameEdit")->setText("Stage Left");
        Child<QLineEdit>(edit, "descriptionEdit")->setText("The \"left\" stage");
        EXPECT_TRUE(SaveScreenshot(edit, "client_edit_panel"));
        Child<QPushButton>(edit, "editOkButton")->click();
    });
    Child<QPushButton>(window, "addButton")->click();
    EXPECT_TRUE(sawEdit);
    ASSERT_EQ(list->rowCount(), 7);
    // "Stage Left" was typed as the login name, but the list shows "Stage_Left": the space has
    // become an underscore.
    EXPECT_NE(RowWithText(list, CLIENT_COLUMN_LOGIN_NAME, "Stage_Left"), -1);
    // The new row is selected, and its buttons work without a click.
    const QModelIndexList selected = list->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].row(), RowWithText(list, CLIENT_COLUMN_LOGIN_NAME, "Stage_Left"));
    for (const char* button : {"editButton", "deleteButton", "duplicateButton"})
        EXPECT_TRUE(Child<QPushButton>(window, button)->isEnabled()) << button;
    EXPECT_TRUE(SaveScreenshot(window, "client_list_after_add"));

    // Three clients with the anchor among them follow the anchor's audio settings.
    ClickRow(list, RowWithText(list, CLIENT_COLUMN_NAME, "Four Wire"));
    // With Ctrl the flags are Select instead of ClearAndSelect, so "Four Wire" stays selected. It
    // was clicked first, and it is the one the others follow after linking, as Diag's template
    // column shows.
    ClickRow(list, RowWithText(list, CLIENT_COLUMN_NAME, "Panel A"), Qt::ControlModifier);
    ClickRow(list, RowWithText(list, CLIENT_COLUMN_NAME, "Diag"), Qt::ControlModifier);
    QPushButton* link = Child<QPushButton>(window, "linkAudioSettingsButton");
    ASSERT_TRUE(link->isEnabled());
    link->click();
    EXPECT_FALSE(list->isColumnHidden(CLIENT_COLUMN_AUDIO_TEMPLATE));
    EXPECT_EQ(list->item(RowWithText(list, CLIENT_COLUMN_NAME, "Diag"), CLIENT_COLUMN_AUDIO_TEMPLATE)->text(), "Four Wire");
    // grab() draws the window at its current size, so the resize has to come first for the wide
    // list to fit in the picture.
    window.resize(1900, 420);
    EXPECT_TRUE(window.grab().save(QString::fromStdString(ScreenshotFolder() + "/client_list.png")));

    // A follower asks first; Cancel opens nothing.
    ClickRow(list, RowWithText(list, CLIENT_COLUMN_NAME, "Diag"));
    bool asked = false;
    OnNextModal([&](QWidget& query) {
        asked = query.objectName() == "templateQueryWindow";
        EXPECT_TRUE(SaveScreenshot(query, "template_query"));
        Child<QPushButton>(query, "templateCancelButton")->click();
    });
    Child<QPushButton>(window, "audioSettingsButton")->click();
    EXPECT_TRUE(asked);

    // The second console logs in by itself and has its own mirror, so finding the link there
    // proves that it went through the server and isn't just a local change in the first console.
    SecondConsole other(dir.File("other"));
    ASSERT_TRUE(other.Login());
    // The update arrives asynchronously, so it is polled for. The reference is compared only after
    // the lookup has succeeded.
    EXPECT_TRUE(other.Until([&] {
        int16_t reference = 0;
        return other.mirror->GetAudioSettingsTemplate(kDiagnostic, reference) && reference == kFourWire;
    }));
}

// Visits three windows in turn; the last, the selector editor, is checked in its table and again
// in the configuration file after the server has stopped.
TEST_F(EditorWindowsTest, SipEditSelectorEditorWithSplitAndHotKey)
{
    StartAndLogin();
    {
        // The main window's "Client Configuration" opens the client list.
        MainWindow main(connection, profile, prompts, false, dir.Path());
        main.show();
        QString opened;
        OnNextModal([&](QWidget& list) {
            opened = list.objectName();
            // Rejecting ends the modal loop, which lets the click on the main window's button
            // return. The cast relies on the opened window being a QDialog.
            static_cast<QDialog&>(list).reject();
        });
        Child<QPushButton>(main, "clientConfigurationButton")->click();
        EXPECT_EQ(opened, "clientConfigurationWindow");
    }
    {
        ClientEditWindow edit(connection, prompts, 2, -1);
        // isVisible() is false for every child of a window that isn't shown, so the checks below
        // mean something only after show().
        edit.show();
        EXPECT_TRUE(Child<QComboBox>(edit, "functionTypeCombo")->isVisible());
        EXPECT_FALSE(Child<QLineEdit>(edit, "alphaShortEdit")->isVisible());
        EXPECT_FALSE(Child<QLineEdit>(edit, "alphaLongEdit")->isEnabled());
        EXPECT_EQ(Child<QLineEdit>(edit, "passwordEdit")->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(Child<QCheckBox>(edit, "showPasswordCheck")->isVisible());
        EXPECT_TRUE(SaveScreenshot(edit, "client_edit_sip"));
    }

    SelectorAssignmentsWindow window(connection, prompts, 1, kPnlB3);
    window.show();
    QPushButton* ok = Child<QPushButton>(window, "selectorOkButton");
    // OK stays disabled until the window has loaded its data; the lists are used only after that.
    ASSERT_TRUE(ProcessUntil([&] { return ok->isEnabled(); }, 10000));
    QTableWidget* candidates = Child<QTableWidget>(window, "candidateList");
    QTableWidget* assigned = Child<QTableWidget>(window, "assignedList");
    EXPECT_TRUE(Child<QPushButton>(window, "splitScreenButton")->isVisible());
    ClickRow(candidates, RowWithText(candidates, 2, "Panel A"));
    Child<QPushButton>(window, "splitTalkListenButton")->click();
    ClickRow(candidates, RowWithText(candidates, 2, "Phone"));
    Child<QPushButton>(window, "talkOnlyButton")->click();
    ClickRow(candidates, RowWithText(candidates, 2, "PL One"));
    Child<QPushButton>(window, "listenOnlyButton")->click();
    // The split goes in above the selected row: with row 1 selected, "SPLIT SCREEN" becomes row 1
    // and the former row 1 moves to row 2. Row 0 stays in place and takes the hot key next.
    ClickRow(assigned, 1);
    Child<QPushButton>(window, "splitScreenButton")->click();
    ClickRow(assigned, 0);
    OnNextModal([&](QWidget& hotKey) {
        EXPECT_EQ(hotKey.objectName(), "hotKeyWindow");
        QComboBox* keys = Child<QComboBox>(hotKey, "hotKeyCombo");
        EXPECT_EQ(keys->count(), 111);
        keys->setCurrentIndex(keys->findText("F10"));
        // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so the
        // signal is sent by hand.
        emit keys->activated(keys->currentIndex());
        Child<QCheckBox>(hotKey, "hotKeyControlCheck")->click();
        Child<QCheckBox>(hotKey, "hotKeyShiftCheck")->click();
        EXPECT_TRUE(SaveScreenshot(hotKey, "hot_key"));
        Child<QPushButton>(hotKey, "hotKeyOkButton")->click();
    });
    Child<QPushButton>(window, "hotKeyButton")->click();
    // Three assignments and the split line make four rows.
    ASSERT_EQ(assigned->rowCount(), 4);
    EXPECT_EQ(assigned->item(0, 6)->text(), "Ctrl+Shift+F10");
    EXPECT_EQ(assigned->item(1, 1)->text(), "SPLIT SCREEN");
    EXPECT_TRUE(window.grab().save(QString::fromStdString(ScreenshotFolder() + "/selector_assignments.png")));
    ok->click();
    EXPECT_EQ(window.result(), QDialog::Accepted);

    // The server is stopped before the file is read, so the checks see what was stored and not the
    // window's own state.
    auto file = StopAndRead();
    const SelectorAssignments* list = file->GetSelectorAssignmentsBlock(1);
    // The split line isn't an entry of its own: the four rows of the table become three entries
    // and a split position of 1, the row where the line stood.
    ASSERT_EQ(list->entryCount, 3);
    EXPECT_EQ(list->splitScreenPosition, 1);
    // This is the key code for the chosen F10 alone; Ctrl and Shift were ticked too but aren't
    // part of this value.
    EXPECT_EQ(list->entries[0].hotKey, 0x79);
}

} // namespace editorwindowstest
