/*
 * Shows the client statistics held by the presenter, which decides on rows, selection and columns
 * while this window only draws and forwards input. Clicks on a header or a cell go to the
 * presenter and are followed by Show, which rebuilds the table from its rows; the fast tick does
 * the same when the presenter reports a change. The check boxes write straight into the
 * presenter's flags.
 */
#include "pemberly/shell/views/clientstatisticswindow.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

ClientStatisticsWindow::ClientStatisticsWindow(CServerConnection& connection, CConsoleProfile& profile,
                                               IConsolePrompts& prompts, bool debug, QWidget* parent)
    : MonitorWindow(parent, profile, "ClientStatistics", "Client Statistics"), m_presenter(connection, prompts, debug)
{
    setObjectName("clientStatisticsWindow");
    setWindowTitle(QString::fromStdString(profile.WindowTitle("Client Statistics")));
    std::vector<std::pair<std::string, int>> columns;
    for (const StatisticsColumnHeader& column : m_presenter.Columns())
        columns.emplace_back(column.text, column.width);
    m_list = MakeTable(this, "statisticsList", columns);
    m_list->setMinimumSize(900, 300);
    connect(m_list->horizontalHeader(), &QHeaderView::sectionClicked, this, [this](int column) {
        m_presenter.OnColumnClick(column);
        Show();
    });
    connect(m_list, &QTableWidget::cellClicked, this, [this](int row, int) {
        // Show stores the client number in the first column's item. Reading it from there finds
        // the right client whatever the sort order; a row without an item activates nothing.
        QTableWidgetItem* item = m_list->item(row, 0);
        if (item)
            m_presenter.OnItemActivate(item->data(Qt::UserRole).toInt());
        Show();
    });

    auto* checks = new QHBoxLayout;
    auto* reset = new QPushButton("Reset Statistics", this);
    reset->setObjectName("resetStatisticsButton");
    checks->addWidget(reset);
    // The slot keeps a reference to the presenter's flag, not to a local, so it stays valid after
    // the constructor returns. Toggling sets the flag without a redraw; the list follows at the
    // next Show.
    auto check = [&](const char* caption, const char* name, bool& value) {
        auto* box = new QCheckBox(caption, this);
        box->setObjectName(name);
        box->setChecked(value);
        checks->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [&value](bool on) { value = on; });
    };
    check("Show Unused Clients", "showUnusedCheck", m_presenter.showUnused);
    check("Show Control Panels", "showControlPanelsCheck", m_presenter.showControlPanels);
    check("Show Device Interfaces", "showDeviceInterfacesCheck", m_presenter.showDeviceInterfaces);
    check("Show SIP Devices", "showSipDevicesCheck", m_presenter.showSipDevices);
    checks->addStretch();
    auto* legend = new QPushButton("Column Legend...", this);
    legend->setObjectName("columnLegendButton");
    checks->addWidget(legend);
    auto* close = new QPushButton("Close", this);
    close->setObjectName("closeButton");
    checks->addWidget(close);
    connect(reset, &QPushButton::clicked, this, [this] { m_presenter.OnResetStatistics(); });
    connect(legend, &QPushButton::clicked, this, [this] { m_presenter.OnColumnLegend(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    layout->addLayout(checks);
    Start();
}

void ClientStatisticsWindow::OnFastTick()
{
    if (m_presenter.OnFastTick())
        Show();
}

void ClientStatisticsWindow::Show()
{
    const auto& rows = m_presenter.Rows();
    std::vector<std::vector<std::string>> texts;
    // Copies as many texts as the table has columns, so each row must hold at least that many.
    for (const StatisticsRow& row : rows)
        texts.emplace_back(row.columns.begin(), row.columns.begin() + m_list->columnCount());
    FillTable(*m_list, texts);
    for (int i = 0; i < int(rows.size()); ++i) {
        const QColor colour = QColor::fromRgb(AlarmColour(rows[size_t(i)].alarm));
        for (int column = 0; column < m_list->columnCount(); ++column)
            if (QTableWidgetItem* item = m_list->item(i, column)) {
                item->setForeground(colour);
                // Only the first column carries the client number, which is where the cell click
                // looks for it.
                if (column == 0)
                    item->setData(Qt::UserRole, rows[size_t(i)].client);
            }
        // The selection is kept by client and not by row, so it follows the client when sorting
        // moves it to another row.
        if (rows[size_t(i)].client == m_presenter.SelectedClient())
            m_list->selectRow(i);
    }
    // A negative client means that nothing is selected, and a highlight left from before has to
    // go.
    if (m_presenter.SelectedClient() < 0)
        m_list->clearSelection();
    // The battery column is revealed once the presenter gives it a positive width. The hidden test
    // limits this to the first time, so a width the user sets later is not overwritten on each
    // refresh.
    if (m_presenter.BatteryColumnWidth() > 0 && m_list->isColumnHidden(STAT_BATTERY)) {
        m_list->setColumnHidden(STAT_BATTERY, false);
        m_list->setColumnWidth(STAT_BATTERY, m_presenter.BatteryColumnWidth());
    }
    m_list->resizeColumnToContents(STAT_CLIENT);
}
