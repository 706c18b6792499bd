/*
 * Draws the state of the membership presenter and turns the operator's clicks into calls on it;
 * which client may move where is decided by the presenter. A button or a row selection runs a
 * handler, repaints from State() through Show and hands the presenter's result to EndWithResult. A
 * 10 ms timer calls OnTick, so that changes arriving without a click also reach the screen. The
 * party-line flag and the insert text are read once while the window is built and are not
 * refreshed by Show.
 */
#include "pemberly/editors/views/groupmembershipwindow.h"
#include "pemberly/editors/views/optionwidgets.h"

#include "pemberly/editors/views/columnwidths.h"
#include "pemberly/editors/views/editorwindowresult.h"
#include "pemberly/editors/views/labellisttable.h"
#include "pemberly/editors/views/settingswidgets.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

GroupMembershipWindow::GroupMembershipWindow(CServerConnection& connection, IConsolePrompts& prompts, int labelId,
                                             QWidget* parent)
    : QDialog(parent), m_connection(connection), m_presenter(connection, prompts, labelId)
{
    setObjectName("groupMembershipWindow");
    // Must come before the widgets are built: the columns, the box width and the button texts
    // below are taken from the state this call prepares.
    m_presenter.OnInit();
    const MembershipViewState& s = m_presenter.State();

    auto* groupBox = new QGroupBox("Selected Group", this);
    auto* groupLayout = new QHBoxLayout(groupBox);
    m_groupLine = new QLabel(groupBox);
    m_groupLine->setObjectName("membershipGroupLine");
    groupLayout->addWidget(m_groupLine);

    auto* candidateBox = new QGroupBox("Non-Group Members", this);
    QStringList candidateHeaders;
    for (const char* header : kMemberCandidateColumnHeaders)
        candidateHeaders << header;
    m_candidates = MakeListTable(candidateBox, "candidateMemberList", candidateHeaders);
    (new QVBoxLayout(candidateBox))->addWidget(m_candidates);
    for (int column = 0; column < int(kMemberCandidateColumnWidths.size()); ++column)
        ApplyColumnWidth(*m_candidates, column, kMemberCandidateColumnWidths[size_t(column)]);

    auto* memberBox = new QGroupBox("Group Members", this);
    // A party line adds a "Mode" column. Other groups get one column, and FillListTable stops at
    // the table's column count, so further cells in a member row are simply not shown.
    m_members = MakeListTable(memberBox, "memberList", s.partyLine ? QStringList{"Name", "Mode"} : QStringList{"Name"});
    (new QVBoxLayout(memberBox))->addWidget(m_members);
    for (int column = 0; column < m_members->columnCount(); ++column)
        ApplyColumnWidth(*m_members, column, 100);
    // Leaves 50 pixels beyond the 100-pixel columns: 2 x 100 in 250 for a party line, 1 x 100 in
    // 150 otherwise.
    memberBox->setFixedWidth(s.partyLine ? 250 : 150);

    auto* moves = new QVBoxLayout;
    moves->addStretch();
    m_talkAndListen = NamedButton(this, moves, s.insertText.c_str(), "talkAndListenMemberButton");
    m_talkOnly = NamedButton(this, moves, "-------> Talk Only -------->", "talkOnlyMemberButton");
    m_listenOnly = NamedButton(this, moves, "-----> Listen Only -------->", "listenOnlyMemberButton");
    m_remove = NamedButton(this, moves, "Remove <-----", "removeMemberButton");
    auto* clear = NamedButton(this, moves, "Clear ----->", "clearMembersButton");
    moves->addStretch();
    // The one-way modes exist only for a party line, so elsewhere their buttons are hidden rather
    // than merely disabled. Show still sets their enabled state, which does not bring them back.
    m_talkOnly->setVisible(s.partyLine);
    m_listenOnly->setVisible(s.partyLine);

    auto* lists = new QHBoxLayout;
    lists->addWidget(candidateBox, 1);
    lists->addLayout(moves);
    lists->addWidget(memberBox);

    const OkCancelRow okCancel = MakeOkCancelRow(this, "membership", false, OkCancelPlacement::Centred);
    m_ok = okCancel.ok;
    auto* cancel = okCancel.cancel;
    auto* buttons = okCancel.row;
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(groupBox);
    layout->addLayout(lists, 1);
    layout->addLayout(buttons);

    // Wraps an action into a slot that runs it, repaints, then checks whether the window should
    // end. The action is copied into the slot, so the slot stays valid after this local helper is
    // gone. m_tick is read when the signal is delivered, not when it is connected, which is why it
    // may be created further down.
    auto run = [this](auto action) {
        return [this, action] {
            action();
            Show();
            EndWithResult(*this, m_presenter.Result(), *m_tick);
        };
    };
    connect(m_talkAndListen, &QPushButton::clicked, this, run([this] { m_presenter.OnAdd(MEMBER_TALK_AND_LISTEN); }));
    connect(m_talkOnly, &QPushButton::clicked, this, run([this] { m_presenter.OnAdd(MEMBER_TALK_ONLY); }));
    connect(m_listenOnly, &QPushButton::clicked, this, run([this] { m_presenter.OnAdd(MEMBER_LISTEN_ONLY); }));
    connect(m_remove, &QPushButton::clicked, this, run([this] { m_presenter.OnRemove(); }));
    connect(clear, &QPushButton::clicked, this, run([this] { m_presenter.OnClear(); }));
    connect(m_ok, &QPushButton::clicked, this, run([this] { m_presenter.OnOK(); }));
    connect(cancel, &QPushButton::clicked, this, run([this] { m_presenter.OnCancel(); }));
    // Show selects rows again while the table's signals are blocked; otherwise each repaint would
    // raise this signal and call the handler again.
    connect(m_candidates, &QTableWidget::itemSelectionChanged, this,
            run([this] { m_presenter.OnCandidateSelect(SelectedTableRow(*m_candidates)); }));
    connect(m_members, &QTableWidget::itemSelectionChanged, this,
            run([this] { m_presenter.OnMemberSelect(SelectedTableRow(*m_members)); }));
    // Repaints without looking at the result, unlike the slots made by run.
    connect(m_candidates->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        m_presenter.OnCandidateHeaderClick(column);
        Show();
    });

    RestoreWindowPosition(*this, connection.Profile(), "GroupMembership", true);
    m_tick = new QTimer(this);
    connect(m_tick, &QTimer::timeout, this, [this] {
        m_presenter.OnTick();
        // The lists are filled again only when the load or a save changes what the window shows.
        if (m_presenter.IsLoaded() != m_shownLoaded || m_presenter.State().okEnabled != m_ok->isEnabled())
            Show();
        EndWithResult(*this, m_presenter.Result(), *m_tick);
    });
    // The first paint comes after m_tick exists and before it starts, so m_shownLoaded and the OK
    // button already match the presenter when the first tick compares them.
    Show();
    // Sets both dimensions when the width is too small: 700 x 600 becomes 820 x 480, while 900 x
    // 400 stays as it is.
    if (size().width() < 820)
        resize(820, 480);
    m_tick->start(10);
}

// Reads the profile through the stored reference, so the connection must outlive the window.
GroupMembershipWindow::~GroupMembershipWindow()
{
    SaveWindowPosition(*this, m_connection.Profile(), "GroupMembership", true);
}

// Repaints everything that can change from the presenter's state. It does not write back to the
// presenter, so it can be called after any handler.
void GroupMembershipWindow::Show()
{
    const MembershipViewState& s = m_presenter.State();
    setWindowTitle(QString::fromStdString(s.title));
    m_groupLine->setText(QString::fromStdString(s.groupLine));
    // Both kinds of row are copied into plain lists of texts, the form FillListTable takes.
    std::vector<std::vector<std::string>> candidates, members;
    for (const MemberCandidateRow& row : s.candidates)
        candidates.emplace_back(row.cells.begin(), row.cells.end());
    for (const MemberRow& row : s.members)
        members.emplace_back(row.cells.begin(), row.cells.end());
    FillListTable(*m_candidates, candidates, s.selectedCandidate);
    FillListTable(*m_members, members, s.selectedMember);
    m_talkAndListen->setEnabled(s.talkAndListenEnabled);
    m_talkOnly->setEnabled(s.talkOnlyEnabled);
    m_listenOnly->setEnabled(s.listenOnlyEnabled);
    m_remove->setEnabled(s.removeEnabled);
    m_ok->setEnabled(s.okEnabled);
    // Remembered for the tick, which repaints when the presenter's loaded flag no longer equals
    // this value.
    m_shownLoaded = m_presenter.IsLoaded();
}
