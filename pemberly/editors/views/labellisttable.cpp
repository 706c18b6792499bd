/*
 * Builds, fills and connects the tables shared by the list windows. A window makes its table once
 * with MakeListTable and then calls FillListTable on each repaint, which reuses the existing
 * cells. SelectedTableRow turns the operator's selection back into the row number a presenter
 * expects.
 */
#include "pemberly/editors/views/labellisttable.h"

#include "pemberly/editors/labelcells.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

QTableWidget* MakeListTable(QWidget* parent, const char* objectName, const QStringList& headers,
                            QAbstractItemView::SelectionMode selectionMode)
{
    auto* table = new QTableWidget(0, int(headers.size()), parent);
    table->setObjectName(objectName);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(selectionMode);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(20);
    table->setShowGrid(true);
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setSectionsClickable(true);
    table->horizontalHeader()->setHighlightSections(false);
    return table;
}

// Selects the row and scrolls to it after the texts are in place; a selectedRow outside the rows,
// such as 3 with three rows, leaves nothing selected.
void FillListTable(QTableWidget& table, const std::vector<std::vector<std::string>>& rows, int selectedRow)
{
    // The previous state is kept and restored at the end, so a caller that has already blocked the
    // signals finds them still blocked.
    const bool blocked = table.blockSignals(true);
    table.setRowCount(int(rows.size()));
    for (int row = 0; row < int(rows.size()); ++row) {
        const auto& cells = rows[size_t(row)];
        // Stops at the shorter of the two: with two columns and three cells, the third cell is
        // ignored.
        for (int column = 0; column < table.columnCount() && column < int(cells.size()); ++column) {
            QTableWidgetItem* item = table.item(row, column);
            // A new table position has no item until one is set; the table owns it from then on,
            // and later fills only change its text.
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

void FillListTable(QTableWidget& table, const std::vector<LabelListRow>& rows, int selectedRow)
{
    std::vector<std::vector<std::string>> cells;
    cells.reserve(rows.size());
    for (const LabelListRow& row : rows)
        cells.push_back(row.cells);
    FillListTable(table, cells, selectedRow);
}

int SelectedTableRow(const QTableWidget& table)
{
    // With a selection mode that allows several rows, only the first one reported is returned.
    const auto rows = table.selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// The list takes the spare width and the upper row the spare height. The window must not have a
// layout yet, and `buttons` must not belong to another one.
void LayOutListWindow(QWidget& window, QWidget* list, QLayout* buttons, QWidget* selected)
{
    auto* top = new QHBoxLayout;
    top->addWidget(list, 1);
    top->addLayout(buttons);
    auto* layout = new QVBoxLayout(&window);
    layout->addLayout(top, 1);
    layout->addWidget(selected);
}

// The handlers are copied into the connections, so whatever they capture must live as long as the
// window. The window is the context object, so the connections end with it.
void ConnectListClicks(QWidget& window, QTableWidget& table, std::function<void(int row)> doubleClick,
                       std::function<void(int column)> headerClick, std::function<void()> show)
{
    QObject::connect(&table, &QTableWidget::cellDoubleClicked, &window, [doubleClick, show](int row, int) {
        doubleClick(row);
        show();
    });
    QObject::connect(table.horizontalHeader(), &QHeaderView::sectionClicked, &window, [headerClick, show](int column) {
        headerClick(column);
        show();
    });
}
