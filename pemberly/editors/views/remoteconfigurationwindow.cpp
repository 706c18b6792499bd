/*
 * Shows the remote labels and passes selection, clicks and header clicks to the presenter,
 * repainting through Show after each. The window also serves the presenter as its IRemoteEditors:
 * when a label is to be edited, the presenter calls EditRemoteLabel, which runs the edit window
 * and reports whether it was accepted.
 */
#include "pemberly/editors/views/remoteconfigurationwindow.h"

#include "pemberly/editors/views/columnwidths.h"
#include "pemberly/editors/views/editorwindowresult.h"
#include "pemberly/editors/views/labellisttable.h"
#include "pemberly/editors/views/remoteeditwindow.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

RemoteConfigurationWindow::RemoteConfigurationWindow(CServerConnection& connection, IConsolePrompts& prompts,
                                                     QWidget* parent)
    : QDialog(parent), m_connection(connection), m_prompts(prompts), m_presenter(connection, *this)
{
    setObjectName("remoteConfigurationWindow");
    auto* listGroup = new QGroupBox("Remote Label List", this);
    QStringList headers;
    for (const char* header : kRemoteColumnHeaders)
        headers << header;
    m_list = MakeListTable(listGroup, "remoteLabelList", headers);
    (new QVBoxLayout(listGroup))->addWidget(m_list);
    m_edit = new QPushButton("Edit", this);
    m_edit->setObjectName("remoteEditButton");
    // Pressing Enter in the dialog triggers Edit.
    m_edit->setDefault(true);
    auto* buttons = new QVBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_edit);
    buttons->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(listGroup, 1);
    layout->addLayout(buttons);

    connect(m_edit, &QPushButton::clicked, this, [this] {
        m_presenter.OnEdit();
        Show();
    });
    // Show fills the table with its signals blocked, so selecting the row again does not re-enter
    // this slot.
    connect(m_list, &QTableWidget::itemSelectionChanged, this, [this] {
        m_presenter.OnSelect(SelectedTableRow(*m_list));
        Show();
    });
    ConnectListClicks(*this, *m_list, [this](int row) { m_presenter.OnDoubleClick(row); },
                      [this](int column) { m_presenter.OnHeaderClick(column); }, [this] { Show(); });

    RestoreWindowPosition(*this, connection.Profile(), "RemoteConfiguration", true);
    // Has to precede the first Show, which paints the title, rows and widths from the presenter's
    // state.
    m_presenter.OnInit();
    Show();
    // A narrow window gets both dimensions: 900 x 700 becomes 1000 x 460.
    if (size().width() < 1000)
        resize(1000, 460);
    m_tick = StartListTick(*this, [this] { m_presenter.OnTick(); }, [this] { return m_presenter.Result(); });
}

RemoteConfigurationWindow::~RemoteConfigurationWindow()
{
    SaveWindowPosition(*this, m_connection.Profile(), "RemoteConfiguration", true);
}

void RemoteConfigurationWindow::Show()
{
    const RemoteListViewState& s = m_presenter.State();
    setWindowTitle(QString::fromStdString(s.title));
    FillListTable(*m_list, s.rows, s.selectedRow);
    // Widths come from the state and are applied on every repaint, so `widths` must hold an entry
    // for each of the kRemoteColumnCount columns.
    for (int column = 0; column < kRemoteColumnCount; ++column)
        ApplyColumnWidth(*m_list, column, s.widths[size_t(column)]);
    m_edit->setEnabled(s.editEnabled);
}

// Blocks its caller until the edit window closes, though exec keeps processing events meanwhile.
// True means accepted; Cancel or closing the window gives false.
bool RemoteConfigurationWindow::EditRemoteLabel(int labelId)
{
    RemoteEditWindow window(m_connection, m_prompts, labelId, this);
    return window.exec() == QDialog::Accepted;
}
