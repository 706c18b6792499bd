#include "pemberly/editors/views/labellisttable.h"

#include <QHeaderView>
#include <QTableWidget>

QTableWidget* MakeListTable(QWidget* parent, const char* objectName, const QStringList& headers)
{
    auto* table = new QTableWidget(0, int(headers.size()), parent);
    table->setObjectName(objectName);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(20);
    table->setShowGrid(true);
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setSectionsClickable(true);
    table->horizontalHeader()->setHighlightSections(false);
    return table;
}

void FillListTable(QTableWidget& table, const std::vector<std::vector<std::string>>& rows, int selectedRow)
{
    const bool blocked = table.blockSignals(true);
    table.setRowCount(int(rows.size()));
    for (int row = 0; row < int(rows.size()); ++row) {
        const auto& cells = rows[size_t(row)];
        for (int column = 0; column < table.columnCount() && column < int(cells.size()); ++column) {
            QTableWidgetItem* item = table.item(row, column);
            if (!item) {
                item = new QTableWidgetItem;
                table.setItem(row, column, item);
            }
            item->setText(QString::fromStdString(cells[size_t(column)]));
        }
    }
    table.clearSelection();
    if (selectedRow >= 0 && selectedRow < int(rows.size())) {
        table.selectRow(selectedRow);
        table.scrollToItem(table.item(selectedRow, 0));
    }
    table.blockSignals(blocked);
}

int SelectedTableRow(const QTableWidget& table)
{
    const auto rows = table.selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}
