/*
 * Gives derived windows their timers, saved placement and text tables. A derived constructor
 * builds its widgets and then calls Start, which restores the position kept under the section name
 * and lets timers call the virtual tick methods. Closing, whether by button, title bar or ended
 * login, runs through done, which saves the position, calls OnClosing and then emits closed.
 */
#include "pemberly/shell/views/monitorwindow.h"

#include "pemberly/shell/views/windowplacement.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QTimer>

MonitorWindow::MonitorWindow(QWidget* parent, CConsoleProfile& profile, const char* section, const char* caption)
    : QDialog(parent, Qt::Window), m_profile(profile), m_section(section)
{
    setModal(false);
    setWindowTitle(caption);
}

MonitorWindow::~MonitorWindow() = default;

// The layout must exist by now, because restoring the placement reads the window's size hint.
void MonitorWindow::Start()
{
    auto every = [this](int ms, auto action) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, action);
        timer->start(ms);
    };
    every(50, [this] { OnFastTick(); });
    every(1000, [this] { OnSlowTick(); });
    every(100, [this] {
        if (IsLoginEnded())
            reject();
    });
    RestoreWindowPosition(*this, m_profile, m_section, true);
}

void MonitorWindow::done(int result)
{
    // done can come again, for instance from the 100 ms timer on a closed window not yet deleted;
    // the flag keeps the save and the signal to one time.
    if (!m_closing) {
        m_closing = true;
        SaveWindowPosition(*this, m_profile, m_section, true);
        OnClosing();
        emit closed();
    }
    QDialog::done(result);
}

QTableWidget* MonitorWindow::MakeTable(QWidget* parent, const char* objectName,
                                       const std::vector<std::pair<std::string, int>>& columns)
{
    auto* table = new QTableWidget(0, int(columns.size()), parent);
    table->setObjectName(objectName);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setShowGrid(true);
    table->verticalHeader()->hide();
    for (size_t i = 0; i < columns.size(); ++i) {
        table->setHorizontalHeaderItem(int(i), new QTableWidgetItem(QString::fromStdString(columns[i].first)));
        table->setColumnWidth(int(i), columns[i].second);
        // A width of 0 marks a column that is filled but not shown.
        if (columns[i].second == 0)
            table->setColumnHidden(int(i), true);
    }
    return table;
}

void MonitorWindow::FillTable(QTableWidget& table, const std::vector<std::vector<std::string>>& rows)
{
    table.setRowCount(int(rows.size()));
    for (int row = 0; row < int(rows.size()); ++row)
        for (int column = 0; column < int(rows[size_t(row)].size()) && column < table.columnCount(); ++column) {
            // Cells are matched by position: texts beyond the last column are dropped, and a short
            // row leaves its remaining cells as they were.
            const QString text = QString::fromStdString(rows[size_t(row)][size_t(column)]);
            QTableWidgetItem* item = table.item(row, column);
            if (!item)
                table.setItem(row, column, new QTableWidgetItem(text));
            else if (item->text() != text)
                item->setText(text);
        }
}
