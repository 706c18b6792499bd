/*
 * Puts a window over the selector editor's presenter: widgets pass the user's actions on, and the
 * window is redrawn from the presenter's state afterwards. Action buttons go through one wrapper
 * that collects the header settings, runs the action and shows the result, while clicks in the
 * lists skip the collecting. A timer ticks the presenter, redraws once when loading completes and
 * looks for a result that ends the window. OK and Cancel make that same check at once, without
 * waiting for the timer.
 */
#include "pemberly/editors/views/selectorassignmentswindow.h"
#include "pemberly/editors/views/optionwidgets.h"

#include "pemberly/editors/views/hotkeywindow.h"
#include "pemberly/shell/views/windowplacement.h"

#include "pemberly/editors/views/columnwidths.h"
#include "pemberly/editors/views/editorwindowresult.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Makes an empty, read-only table whose column count N is deduced from the header array. Whole
// rows are selected, one at a time, which matches the single selected index per list that Fill
// takes.
template <size_t N>
QTableWidget* Table(QWidget* parent, const char* objectName, const std::array<const char*, N>& headers)
{
    auto* table = new QTableWidget(0, int(N), parent);
    table->setObjectName(objectName);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(20);
    QStringList labels;
    for (const char* header : headers)
        labels << header;
    table->setHorizontalHeaderLabels(labels);
    return table;
}

// Brings the table to the given rows, widths and selection. Items already there are kept and only
// get new text, so a redraw with an unchanged row count creates none. A negative selected index
// clears the selection.
template <size_t N>
void Fill(QTableWidget* table, const std::vector<std::array<std::string, N>>& rows, const std::array<int, N>& widths,
          int selected)
{
    // Keeps the table from emitting its change and selection signals for the cells and the row set
    // here.
    table->blockSignals(true);
    table->setRowCount(int(rows.size()));
    for (int row = 0; row < int(rows.size()); ++row)
        for (int column = 0; column < int(N); ++column) {
            QTableWidgetItem* item = table->item(row, column);
            // setRowCount adds rows without items, so item() gives null for a cell not filled
            // before. setItem passes ownership of the new item to the table, which also deletes
            // the items of rows cut off by a smaller count.
            if (!item) {
                item = new QTableWidgetItem;
                table->setItem(row, column, item);
            }
            item->setText(QString::fromStdString(rows[size_t(row)][size_t(column)]));
        }
    for (int column = 0; column < int(N); ++column)
        ApplyColumnWidth(*table, column, widths[size_t(column)]);
    if (selected >= 0)
        table->selectRow(selected);
    else
        table->clearSelection();
    table->blockSignals(false);
}

} // namespace

// Appends a button to the button column, so the order of the calls is the order on screen.
// m_buttonColumn and its layout must exist already. The button starts disabled, and it is Show
// that enables it from the state.
QPushButton* SelectorAssignmentsWindow::Button(const char* text, const char* objectName)
{
    auto* button = new QPushButton(text, m_buttonColumn);
    button->setObjectName(objectName);
    button->setEnabled(false);
    m_buttonColumn->layout()->addWidget(button);
    return button;
}

// Builds and wires the widgets, restores the placement, then initialises the presenter and shows
// its state. Finish uses m_tick, which is created at the very end, so nothing in this body may
// call Finish directly before that.
SelectorAssignmentsWindow::SelectorAssignmentsWindow(CServerConnection& connection, IConsolePrompts& prompts,
                                                     int client, int labelId, QWidget* parent)
    : QDialog(parent), m_connection(connection), m_presenter(connection, prompts, client, labelId)
{
    setObjectName("selectorAssignmentsWindow");
    auto* selected = new QGroupBox("Selected Client", this);
    m_clientLine = new QLabel(selected);
    m_clientLine->setObjectName("clientLineLabel");
    (new QVBoxLayout(selected))->addWidget(m_clientLine);

    auto* candidateGroup = new QGroupBox("Non-Assigned Selectors", this);
    m_candidates = Table(candidateGroup, "candidateList", kCandidateColumnHeaders);
    (new QVBoxLayout(candidateGroup))->addWidget(m_candidates);
    auto* assignedGroup = new QGroupBox("Assigned Selectors", this);
    m_assigned = Table(assignedGroup, "assignedList", kAssignedColumnHeaders);
    m_assigned->setMinimumWidth(360);
    (new QVBoxLayout(assignedGroup))->addWidget(m_assigned);

    m_buttonColumn = new QWidget(this);
    // A layout created with a widget as parent installs itself there; Button finds it again
    // through layout().
    new QVBoxLayout(m_buttonColumn);
    m_split = Button("--->  Split Talk/Listen   --->", "splitTalkListenButton");
    m_talk = Button("--->  Talk Only  ---------->", "talkOnlyButton");
    m_listen = Button("--->  Listen Only  -------->", "listenOnlyButton");
    m_spacer = Button("Spacer  ------------->", "spacerButton");
    m_row = Button("Row  ---------------->", "rowButton");
    m_page = Button("Page  --------------->", "pageButton");
    m_callNotification = Button("Call Notification --->", "callNotificationButton");
    m_splitScreen = Button("Split Screen  ------->", "splitScreenButton");
    m_remove = Button("Remove <-----", "removeButton");
    m_clear = Button("Clear -------->", "clearButton");
    m_duplicate = Button("Duplicate ---->", "duplicateButton");
    m_latchable = Button("Latchable --->", "latchableButton");
    m_ifb = Button("IFB ---------->", "ifbButton");
    m_iso = Button("ISO ---------->", "isoButton");
    m_speakerDim = Button("Speaker Dim ->", "speakerDimButton");
    m_hotKey = Button("Hot Key ------>", "hotKeyButton");
    m_alwaysOn = Button("Always On -->", "alwaysOnButton");
    // layout() returns the base QLayout, which has no addStretch. The cast holds because the
    // layout installed above is a QVBoxLayout. The stretch follows the last button and keeps the
    // column packed at the top.
    static_cast<QVBoxLayout*>(m_buttonColumn->layout())->addStretch();

    m_perRowLabel = new QLabel("Selectors to Display per Row", this);
    m_perRow = new QLineEdit(this);
    m_perRow->setObjectName("selectorsPerRowEdit");
    m_latchDefault = new QCheckBox("Default Assignments to Non-Latchable", this);
    m_latchDefault->setObjectName("latchDefaultCheck");
    m_activationLabel = new QLabel("Selector Activation Method", this);
    m_activation = new QComboBox(this);
    m_activation->setObjectName("activationCombo");
    m_activationDetail = new QLineEdit(this);
    m_activationDetail->setObjectName("activationDetailEdit");
    m_activationDetail->setEnabled(false);
    auto* settings = new QFormLayout;
    settings->addRow(m_perRowLabel, m_perRow);
    settings->addRow(m_latchDefault);
    settings->addRow(m_activationLabel, m_activation);
    settings->addRow("Selector Activation Detail", m_activationDetail);

    const OkCancelRow okCancel = MakeOkCancelRow(this, "selector", false, OkCancelPlacement::Centred);
    m_ok = okCancel.ok;
    auto* cancel = okCancel.cancel;
    auto* buttons = okCancel.row;

    auto* right = new QVBoxLayout;
    right->addWidget(assignedGroup, 1);
    right->addLayout(settings);
    auto* columns = new QHBoxLayout;
    columns->addWidget(candidateGroup, 1);
    columns->addWidget(m_buttonColumn);
    columns->addLayout(right);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(selected);
    layout->addLayout(columns, 1);
    layout->addLayout(buttons);

    // Turns an action into a click handler. Collect comes first so that the action works with the
    // settings on screen and Show does not put older ones back. A click on Row, for example, runs
    // Collect, OnAddLayout(LAYOUT_ROW) and Show. The action is copied into the returned lambda,
    // because the constructor's locals are gone when a click arrives.
    auto act = [this](auto action) {
        return [this, action] {
            Collect();
            action();
            Show();
        };
    };
    // Bound to the member itself, so the handlers that capture it stay valid for as long as the
    // window lives.
    auto& p = m_presenter;
    connect(m_split, &QPushButton::clicked, this, act([&p] { p.OnAddSelector(SELECTOR_KIND_SPLIT); }));
    connect(m_talk, &QPushButton::clicked, this, act([&p] { p.OnAddSelector(SELECTOR_KIND_TALK); }));
    connect(m_listen, &QPushButton::clicked, this, act([&p] { p.OnAddSelector(SELECTOR_KIND_LISTEN); }));
    connect(m_spacer, &QPushButton::clicked, this, act([&p] { p.OnAddLayout(LAYOUT_SPACER); }));
    connect(m_row, &QPushButton::clicked, this, act([&p] { p.OnAddLayout(LAYOUT_ROW); }));
    connect(m_page, &QPushButton::clicked, this, act([&p] { p.OnAddLayout(LAYOUT_PAGE); }));
    connect(m_callNotification, &QPushButton::clicked, this, act([&p] { p.OnAddLayout(LAYOUT_CALL_NOTIFICATION); }));
    connect(m_splitScreen, &QPushButton::clicked, this, act([&p] { p.OnSplitScreen(); }));
    connect(m_remove, &QPushButton::clicked, this, act([&p] { p.OnRemove(); }));
    connect(m_clear, &QPushButton::clicked, this, act([&p] { p.OnClear(); }));
    connect(m_duplicate, &QPushButton::clicked, this, act([&p] { p.OnDuplicate(); }));
    // The caption is positive but the flag passed is the disabling one; Speaker Dim likewise
    // passes SELECTOR_FLAG_NO_SPEAKER_DIM.
    connect(m_latchable, &QPushButton::clicked, this, act([&p] { p.OnToggle(SELECTOR_FLAG_LATCH_DISABLE); }));
    connect(m_ifb, &QPushButton::clicked, this, act([&p] { p.OnToggle(SELECTOR_FLAG_IFB_DESTINATION); }));
    connect(m_iso, &QPushButton::clicked, this, act([&p] { p.OnToggle(SELECTOR_FLAG_ISO_DESTINATION); }));
    connect(m_speakerDim, &QPushButton::clicked, this, act([&p] { p.OnToggle(SELECTOR_FLAG_NO_SPEAKER_DIM); }));
    connect(m_alwaysOn, &QPushButton::clicked, this, act([&p] { p.OnAlwaysOn(); }));
    // Opens the key dialog with the selected entry's present key and modifiers. Cancelling skips
    // OnHotKey, though the wrapper still collects and redraws. exec() runs its own event loop, so
    // this window's timer goes on ticking while the dialog is open.
    connect(m_hotKey, &QPushButton::clicked, this, act([this] {
                const auto [key, modifiers] = m_presenter.SelectedHotKey();
                HotKeyWindow window(key, modifiers, this);
                if (window.exec() == QDialog::Accepted)
                    m_presenter.OnHotKey(window.Presenter().Key(), window.Modifiers());
            }));
    // Stores each keystroke, because a click in a list redraws without Collect and would otherwise
    // show an older value. textEdited is not emitted for setText, so Show can write the field
    // without coming back here.
    connect(m_perRow, &QLineEdit::textEdited, this, [this](const QString& text) { m_presenter.Fields().selectorsPerRow = text.toStdString(); });
    connect(m_latchDefault, &QCheckBox::toggled, this, [this](bool on) { m_presenter.Fields().latchDefault = on; });
    // activated is emitted for a choice by the user, not for the setCurrentIndex call in Show.
    connect(m_activation, &QComboBox::activated, this, [this](int index) { m_presenter.Fields().activationIndex = index; });
    connect(m_candidates, &QTableWidget::cellClicked, this, [this](int row, int) {
        m_presenter.OnCandidateClick(row);
        Show();
    });
    connect(m_assigned, &QTableWidget::cellClicked, this, [this](int row, int) {
        m_presenter.OnAssignedClick(row);
        Show();
    });
    // The presenter decides the row order and the table does no sorting of its own. Table row n
    // must stay row n of the state, since that number is what OnCandidateClick receives.
    connect(m_candidates->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        m_presenter.OnCandidateHeaderClick(column);
        Show();
    });
    connect(m_ok, &QPushButton::clicked, this, act([&p] { p.OnOK(); }));
    // Slots run in the order they were connected, so OnOK has done its work before Finish reads
    // the result. The other way round, closing would be left to the next timer tick.
    connect(m_ok, &QPushButton::clicked, this, [this] { Finish(); });
    connect(cancel, &QPushButton::clicked, this, [this] {
        m_presenter.OnCancel();
        Finish();
    });

    RestoreWindowPosition(*this, connection.Profile(), "SelectorAssignments", true);
    m_presenter.OnInit();
    Show();
    // Only the width is tested: 1000 by 900 becomes 1200 by 640, while 1300 by 500 is left alone.
    if (size().width() < 1200)
        resize(1200, 640);
    m_tick = new QTimer(this);
    connect(m_tick, &QTimer::timeout, this, [this] {
        // Taken before the tick, so Show runs just on the tick that turns loaded from false to
        // true. Redrawing on each tick would rebuild the lists a hundred times a second.
        const bool loading = !m_presenter.State().loaded;
        m_presenter.OnTick();
        if (loading && m_presenter.State().loaded)
            Show();
        // Also ends the window when the presenter comes to a result during a tick, without a
        // click.
        Finish();
    });
    m_tick->start(10);
}

// Name and flag must match those of the restore in the constructor, or the saved placement is not
// found again.
SelectorAssignmentsWindow::~SelectorAssignmentsWindow()
{
    SaveWindowPosition(*this, m_connection.Profile(), "SelectorAssignments", true);
}

// Copies the three editable header settings into the presenter's fields, whether or not they were
// changed. An empty activation list gives the index -1, which is stored as it is.
void SelectorAssignmentsWindow::Collect()
{
    SelectorEditorViewState& f = m_presenter.Fields();
    f.selectorsPerRow = m_perRow->text().toStdString();
    f.latchDefault = m_latchDefault->isChecked();
    f.activationIndex = m_activation->currentIndex();
}

// Redraws the window from the presenter's state without knowing what has changed, so it can follow
// any action. It must not report its own updates to the presenter as user input, hence the care
// with signals below.
void SelectorAssignmentsWindow::Show()
{
    const SelectorEditorViewState& s = m_presenter.State();
    setWindowTitle(QString::fromStdString(s.title));
    m_clientLine->setText(QString::fromStdString(s.clientLine));
    // Fill takes plain arrays of strings, so the cells are copied out of each CandidateRow; the
    // assigned rows have that shape already.
    std::vector<std::array<std::string, kCandidateColumnCount>> candidates;
    candidates.reserve(s.candidates.size());
    for (const CandidateRow& row : s.candidates)
        candidates.push_back(row.cells);
    Fill(m_candidates, candidates, s.candidateWidths, s.selectedCandidate);
    Fill(m_assigned, s.assigned, s.assignedWidths, s.selectedAssigned);
    m_split->setEnabled(s.splitEnabled);
    m_talk->setEnabled(s.talkEnabled);
    m_listen->setEnabled(s.listenEnabled);
    for (QPushButton* b : {m_spacer, m_row, m_page, m_callNotification})
        b->setEnabled(s.layoutEnabled);
    m_splitScreen->setVisible(s.splitScreenVisible);
    m_splitScreen->setEnabled(s.splitScreenEnabled);
    m_remove->setEnabled(s.removeEnabled);
    m_clear->setEnabled(s.clearEnabled);
    m_duplicate->setEnabled(s.duplicateEnabled);
    for (QPushButton* b : {m_latchable, m_ifb, m_iso, m_speakerDim})
        b->setEnabled(s.flagsEnabled);
    m_hotKey->setEnabled(s.hotKeyEnabled);
    m_alwaysOn->setEnabled(s.alwaysOnEnabled);
    // The field is left alone while it has the focus, because setText moves the cursor to the end
    // and would disturb someone typing.
    if (m_perRow->text().toStdString() != s.selectorsPerRow && !m_perRow->hasFocus())
        m_perRow->setText(QString::fromStdString(s.selectorsPerRow));
    m_perRow->setEnabled(s.selectorsPerRowEnabled);
    m_perRowLabel->setEnabled(s.selectorsPerRowEnabled);
    // Unlike textEdited and activated, toggled also fires for changes made by code, so it is
    // blocked while the state is applied.
    m_latchDefault->blockSignals(true);
    m_latchDefault->setChecked(s.latchDefault);
    m_latchDefault->blockSignals(false);
    m_latchDefault->setEnabled(s.latchDefaultEnabled);
    // The item count tells whether the list has been filled, so later redraws do not rebuild it.
    // The index is set afterwards because clear() drops the current item and the first addItem
    // selects entry 0.
    if (m_activation->count() != int(s.activationMethods.size())) {
        m_activation->clear();
        for (const std::string& method : s.activationMethods)
            m_activation->addItem(QString::fromStdString(method));
    }
    m_activation->setCurrentIndex(s.activationIndex);
    m_activation->setEnabled(s.activationEnabled);
    m_activationLabel->setEnabled(s.activationEnabled);
    // Keeps a click from running OnOK before the assignments have been loaded.
    m_ok->setEnabled(s.loaded);
}

// The common way out for OK, Cancel and the timer. It runs on each tick, so it is mostly called
// while the presenter is still at work.
void SelectorAssignmentsWindow::Finish()
{
    EndWithResult(*this, m_presenter.Result(), *m_tick);
}
