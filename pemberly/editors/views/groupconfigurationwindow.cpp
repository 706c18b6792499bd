/*
 * Shows the group list, passes clicks to the presenter and repaints from the presenter's State().
 * The presenter holds this window as its IGroupEditors, through which it can run the edit and
 * membership windows modally on the same connection and prompts. A list timer drives OnTick and
 * rejects the window once the result is Cancel.
 */
#include "pemberly/editors/views/groupconfigurationwindow.h"

#include "pemberly/editors/views/columnwidths.h"
#include "pemberly/editors/views/editorwindowresult.h"
#include "pemberly/editors/views/groupeditwindow.h"
#include "pemberly/editors/views/groupmembershipwindow.h"
#include "pemberly/editors/views/labellisttable.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

// The presenter receives this window before any widget exists. The widget pointers have no initial
// value, so everything Show touches must be created before the first Show call.
GroupConfigurationWindow::GroupConfigurationWindow(CServerConnection& connection, IConsolePrompts& prompts,
                                                   QWidget* parent)
    : QDialog(parent), m_connection(connection), m_prompts(prompts), m_presenter(connection, prompts, *this)
{
    setObjectName("groupConfigurationWindow");
    auto* listGroup = new QGroupBox("Group List", this);
    QStringList headers;
    for (const char* header : kGroupColumnHeaders)
        headers << header;
    m_list = MakeListTable(listGroup, "groupList", headers);
    auto* listLayout = new QVBoxLayout(listGroup);
    listLayout->addWidget(m_list);

    auto* add = new QPushButton("Add", this);
    add->setObjectName("groupAddButton");
    m_edit = new QPushButton("Edit", this);
    m_edit->setObjectName("groupEditButton");
    m_edit->setDefault(true);
    m_delete = new QPushButton("Delete", this);
    m_delete->setObjectName("groupDeleteButton");
    auto* buttons = new QVBoxLayout;
    buttons->addStretch();
    for (QPushButton* button : {add, m_edit, m_delete})
        buttons->addWidget(button);
    buttons->addStretch();

    auto* selected = new QGroupBox("Selected Group", this);
    auto* selectedLayout = new QHBoxLayout(selected);
    m_membership = new QPushButton("Group Membership ...", selected);
    m_membership->setObjectName("groupMembershipButton");
    selectedLayout->addWidget(m_membership);
    selectedLayout->addStretch();

    LayOutListWindow(*this, listGroup, buttons, selected);

    // Wraps a presenter call so that a repaint follows it. If the action opens a modal window, the
    // repaint waits until that window has closed.
    auto run = [this](auto action) {
        return [this, action] {
            action();
            Show();
        };
    };
    connect(add, &QPushButton::clicked, this, run([this] { m_presenter.OnAdd(); }));
    connect(m_edit, &QPushButton::clicked, this, run([this] { m_presenter.OnEdit(); }));
    connect(m_delete, &QPushButton::clicked, this, run([this] { m_presenter.OnDelete(); }));
    connect(m_membership, &QPushButton::clicked, this, run([this] { m_presenter.OnMembership(); }));
    // A click on the row already selected changes no selection, so it is reported here; keyboard
    // moves arrive through itemSelectionChanged below. One click may reach OnSelect through both.
    connect(m_list, &QTableWidget::cellClicked, this, [this](int row, int) {
        m_presenter.OnSelect(row);
        Show();
    });
    connect(m_list, &QTableWidget::itemSelectionChanged, this, [this] {
        m_presenter.OnSelect(SelectedTableRow(*m_list));
        Show();
    });
    ConnectListClicks(*this, *m_list, [this](int row) { m_presenter.OnDoubleClick(row); },
                      [this](int column) { m_presenter.OnHeaderClick(column); }, [this] { Show(); });

    // The key must match the one used in the destructor, or the saved position is not found again.
    RestoreWindowPosition(*this, connection.Profile(), "GroupConfiguration", true);
    m_presenter.OnInit();
    for (int column = 0; column < kGroupColumnCount; ++column)
        ApplyColumnWidth(*m_list, column, kGroupColumnWidths[size_t(column)]);
    Show();
    // Replaces the height as well as the width: a window of 700 by 600 becomes 900 by 460, while
    // one of 1000 by 400 is left alone.
    if (size().width() < 900)
        resize(900, 460);
    m_tick = StartListTick(*this, [this] { m_presenter.OnTick(); }, [this] { return m_presenter.Result(); });
}

GroupConfigurationWindow::~GroupConfigurationWindow()
{
    // Reads the profile through the stored reference, so the connection must outlive this window.
    SaveWindowPosition(*this, m_connection.Profile(), "GroupConfiguration", true);
}

void GroupConfigurationWindow::Show()
{
    const GroupListViewState& s = m_presenter.State();
    setWindowTitle(QString::fromStdString(s.title));
    FillListTable(*m_list, s.rows, s.selectedRow);
    m_edit->setEnabled(s.editEnabled);
    m_delete->setEnabled(s.deleteEnabled);
    m_membership->setEnabled(s.membershipEnabled);
}

// labelId goes in as the group to edit and is overwritten only when the window is accepted, with
// the id its presenter then holds. After a cancel it keeps its old value and the caller gets
// false.
bool GroupConfigurationWindow::EditGroup(int& labelId)
{
    GroupEditWindow window(m_connection, m_prompts, labelId, this);
    if (window.exec() != QDialog::Accepted)
        return false;
    labelId = window.Presenter().LabelId();
    return true;
}

void GroupConfigurationWindow::EditMembership(int labelId)
{
    // Blocks until the window closes; its outcome is not passed back.
    GroupMembershipWindow window(m_connection, m_prompts, labelId, this);
    window.exec();
}
