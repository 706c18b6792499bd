/*
 * Shows the client list and turns clicks, double-clicks and button presses into calls on the
 * presenter, which holds the list state. Handlers share one pattern: call the presenter, then let
 * Show copy its state back into the table and buttons. The presenter is constructed with this
 * window as its IClientEditors, so it can call back into the overrides at the end, which run the
 * child windows modally. A periodic tick drives the presenter between user actions.
 */
#include "pemberly/editors/views/clientconfigurationwindow.h"

#include "pemberly/editors/views/audiosettingswindow.h"
#include "pemberly/editors/views/clienteditwindow.h"
#include "pemberly/editors/views/clientoptionswindow.h"
#include "pemberly/editors/views/columnwidths.h"
#include "pemberly/editors/views/editorwindowresult.h"
#include "pemberly/editors/views/labellisttable.h"
#include "pemberly/editors/views/selectorassignmentswindow.h"
#include "pemberly/editors/views/settingswidgets.h"
#include "pemberly/editors/views/templatequerywindow.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <set>

namespace {

// These four tables run in parallel: the constructor casts the same index to TemplateKind, so the
// entry order must match that enum and each table needs kTemplateKindCount entries. Index 1, for
// example, pairs "Link Audio Settings" with linkAudioSettingsButton.
constexpr const char* kLinkTexts[] = {"Link Selector Assignments", "Link Audio Settings", "Link Options"};
constexpr const char* kUnlinkTexts[] = {"Unlink Selector Assignments", "Unlink Audio Settings", "Unlink Options"};
constexpr const char* kLinkNames[] = {"linkSelectorAssignmentsButton", "linkAudioSettingsButton", "linkOptionsButton"};
constexpr const char* kUnlinkNames[] = {"unlinkSelectorAssignmentsButton", "unlinkAudioSettingsButton",
                                        "unlinkOptionsButton"};

} // namespace

ClientConfigurationWindow::ClientConfigurationWindow(CServerConnection& connection, IConsolePrompts& prompts,
                                                     QWidget* parent, bool debug)
    : QDialog(parent), m_connection(connection), m_prompts(prompts), m_debug(debug), m_presenter(connection, prompts, *this)
{
    setObjectName("clientConfigurationWindow");
    auto* listGroup = new QGroupBox("Client List", this);
    QStringList headers;
    for (const char* header : kClientColumnHeaders)
        headers << header;
    m_list = MakeListTable(listGroup, "clientList", headers, QAbstractItemView::ExtendedSelection);
    auto* listLayout = new QVBoxLayout(listGroup);
    listLayout->addWidget(m_list);

    auto* clientButtons = new QVBoxLayout;
    m_add = NamedButton(this, clientButtons, "Add", "addButton");
    m_edit = NamedButton(this, clientButtons, "Edit", "editButton");
    m_delete = NamedButton(this, clientButtons, "Delete", "deleteButton");
    m_duplicate = NamedButton(this, clientButtons, "Duplicate", "duplicateButton");
    clientButtons->addStretch();
    auto* templates = new QGroupBox("Templates", this);
    auto* templateLayout = new QVBoxLayout(templates);
    for (int kind = 0; kind < kTemplateKindCount; ++kind)
        m_link[size_t(kind)] = NamedButton(templates, templateLayout, kLinkTexts[kind], kLinkNames[kind]);
    // A second loop rather than one shared loop, so the link buttons stay together above the
    // unlink buttons.
    for (int kind = 0; kind < kTemplateKindCount; ++kind)
        m_unlink[size_t(kind)] = NamedButton(templates, templateLayout, kUnlinkTexts[kind], kUnlinkNames[kind]);
    clientButtons->addWidget(templates);

    auto* selected = new QGroupBox("Selected Client", this);
    auto* selectedLayout = new QHBoxLayout(selected);
    m_options = NamedButton(selected, selectedLayout, "Options ...", "optionsButton");
    m_audioSettings = NamedButton(selected, selectedLayout, "Audio Settings ...", "audioSettingsButton");
    m_selectorAssignments = NamedButton(selected, selectedLayout, "Selector Assignments ...", "selectorAssignmentsButton");
    selectedLayout->addStretch();

    LayOutListWindow(*this, listGroup, clientButtons, selected);

    // Wraps a presenter call so that a refresh follows it. The action is captured by value because
    // the connected lambda outlives this constructor's locals.
    auto run = [this](auto action) {
        return [this, action] {
            action();
            Show();
        };
    };
    // The row a new client gets is selected on screen: the presenter learns of it as of a click.
    auto adopt = [this](auto action) {
        return [this, action] {
            const size_t rows = m_presenter.State().rows.size();
            action();
            Show();
            const std::vector<int> selected = SelectedRows();
            // Only a list that grew and has exactly one selected row counts as a new client. With
            // 5 rows before, 6 after and row 5 selected, the presenter gets OnClick(5, {5}); if
            // the count stays at 5, nothing is clicked. The second Show displays what that click
            // changed.
            if (m_presenter.State().rows.size() > rows && selected.size() == 1) {
                m_presenter.OnClick(selected.front(), selected);
                Show();
            }
        };
    };
    connect(m_add, &QPushButton::clicked, this, adopt([this] { m_presenter.OnAdd(); }));
    connect(m_edit, &QPushButton::clicked, this, run([this] { m_presenter.OnEdit(); }));
    connect(m_delete, &QPushButton::clicked, this, run([this] { m_presenter.OnDelete(); }));
    connect(m_duplicate, &QPushButton::clicked, this, adopt([this] { m_presenter.OnDuplicate(); }));
    connect(m_options, &QPushButton::clicked, this, run([this] { m_presenter.OnOptions(); }));
    connect(m_audioSettings, &QPushButton::clicked, this, run([this] { m_presenter.OnAudioSettings(); }));
    connect(m_selectorAssignments, &QPushButton::clicked, this, run([this] { m_presenter.OnSelectorAssignments(); }));
    for (int kind = 0; kind < kTemplateKindCount; ++kind) {
        connect(m_link[size_t(kind)], &QPushButton::clicked, this,
                run([this, kind] { m_presenter.LinkSelectedClients(TemplateKind(kind), true); }));
        connect(m_unlink[size_t(kind)], &QPushButton::clicked, this,
                run([this, kind] { m_presenter.LinkSelectedClients(TemplateKind(kind), false); }));
    }
    connect(m_list, &QTableWidget::cellClicked, this, [this](int row, int) {
        m_presenter.OnClick(row, SelectedRows());
        Show();
    });
    connect(m_list, &QTableWidget::itemSelectionChanged, this, [this] {
        // Show changes the selection itself. Without this test its own update would arrive here as
        // a user selection and call Show again from inside Show.
        if (!m_showing) {
            m_presenter.OnSelectionChanged(SelectedRows());
            Show();
        }
    });
    ConnectListClicks(*this, *m_list, [this](int row) { m_presenter.OnDoubleClick(row); },
                      [this](int column) { m_presenter.OnHeaderClick(column); }, [this] { Show(); });

    RestoreWindowPosition(*this, connection.Profile(), "ClientConfiguration", true);
    // Comes after the widgets are built, because the Show that follows writes to the table and to
    // every button.
    m_presenter.OnInit();
    Show();
    // Width alone decides, but both dimensions are replaced: a restored 900 x 700 window becomes
    // 1100 x 560, while 1200 x 400 is left as it is.
    if (size().width() < 1100)
        resize(1100, 560);
    m_tick = StartListTick(*this, [this] { m_presenter.OnTick(); }, [this] { return m_presenter.Result(); });
}

ClientConfigurationWindow::~ClientConfigurationWindow()
{
    // Uses the same key and flag as the restore in the constructor; the two must be changed
    // together or the position is not found again.
    SaveWindowPosition(*this, m_connection.Profile(), "ClientConfiguration", true);
}

std::vector<int> ClientConfigurationWindow::SelectedRows() const
{
    // The selection model reports one index per selected cell, so a fully selected row appears
    // once per column. The set reduces this to one entry per row in ascending order: cells of rows
    // 4 and 2 give {2, 4}. An empty selection gives an empty vector.
    std::set<int> rows;
    for (const QModelIndex& index : m_list->selectionModel()->selectedIndexes())
        rows.insert(index.row());
    return {rows.begin(), rows.end()};
}

// Makes the widgets match the presenter's state. The state is the authority for the selection too,
// so a presenter call may change which rows are highlighted.
void ClientConfigurationWindow::Show()
{
    const ClientListViewState& s = m_presenter.State();
    m_showing = true;
    setWindowTitle(QString::fromStdString(s.title));
    m_list->setRowCount(int(s.rows.size()));
    for (int row = 0; row < int(s.rows.size()); ++row) {
        const ClientListRow& r = s.rows[size_t(row)];
        for (int column = 0; column < kClientColumnCount; ++column) {
            QTableWidgetItem* item = m_list->item(row, column);
            // Cells of newly added rows have no item yet. Existing items are reused and only get
            // new text; the table owns those handed to setItem.
            if (!item) {
                item = new QTableWidgetItem;
                m_list->setItem(row, column, item);
            }
            item->setText(QString::fromStdString(r.cells[size_t(column)]));
        }
    }
    // The selected rows are gathered first and applied in one step, so the old selection is
    // replaced as a whole instead of row by row.
    QItemSelection selection;
    for (int row = 0; row < int(s.rows.size()); ++row)
        if (s.rows[size_t(row)].selected)
            selection.select(m_list->model()->index(row, 0), m_list->model()->index(row, kClientColumnCount - 1));
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    for (int column = 0; column < kClientColumnCount; ++column)
        ApplyColumnWidth(*m_list, column, s.widths[size_t(column)]);
    m_add->setEnabled(s.addEnabled);
    m_edit->setEnabled(s.editEnabled);
    m_delete->setEnabled(s.deleteEnabled);
    m_duplicate->setEnabled(s.duplicateEnabled);
    m_options->setEnabled(s.optionsEnabled);
    m_audioSettings->setEnabled(s.audioSettingsEnabled);
    m_selectorAssignments->setEnabled(s.selectorAssignmentsEnabled);
    for (int kind = 0; kind < kTemplateKindCount; ++kind) {
        m_link[size_t(kind)]->setEnabled(s.linkEnabled[size_t(kind)]);
        m_unlink[size_t(kind)]->setEnabled(s.unlinkEnabled[size_t(kind)]);
    }
    // Reset last, after the row count and selection have settled, so that later selection changes
    // by the user reach the presenter again.
    m_showing = false;
}

// client is both input and output: it is overwritten with the index held by the edit window's
// presenter only after acceptance, and a cancelled edit leaves it untouched.
bool ClientConfigurationWindow::EditClient(int& client, int copyFrom)
{
    ClientEditWindow window(m_connection, m_prompts, client, copyFrom, this);
    if (window.exec() != QDialog::Accepted)
        return false;
    client = window.Presenter().ClientIndex();
    return true;
}

// The exec result is ignored because the outcome, whichever way the window closes, is read from
// Answer.
TemplateQueryResult ClientConfigurationWindow::QueryTemplate()
{
    TemplateQueryWindow window(this);
    window.exec();
    return window.Answer();
}

// dialogTemplate picks the form in ClientOptionsWindow: 637 builds the SIP form, 636 the video
// form and other values the panel form.
bool ClientConfigurationWindow::EditOptions(int dialogTemplate, int client)
{
    ClientOptionsWindow window(m_connection, m_prompts, dialogTemplate, client, this);
    return window.exec() == QDialog::Accepted;
}

bool ClientConfigurationWindow::EditAudioSettings(int client)
{
    AudioSettingsWindow window(m_connection, m_prompts, client, m_debug, this);
    return window.exec() == QDialog::Accepted;
}

bool ClientConfigurationWindow::EditSelectorAssignments(int client, int labelId)
{
    SelectorAssignmentsWindow window(m_connection, m_prompts, client, labelId, this);
    return window.exec() == QDialog::Accepted;
}
