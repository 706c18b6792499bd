/*
 * Hides a list column or gives it a minimum width, remembering on the table which columns have had
 * their first sizing.
 */
#include "pemberly/editors/views/columnwidths.h"

#include <QBitArray>
#include <QHeaderView>
#include <QTableWidget>

#include <algorithm>

void ApplyColumnWidth(QTableWidget& table, int column, int width)
{
    table.setColumnHidden(column, width == 0);
    if (width == 0)
        return;
    QBitArray sized = table.property("sized").toBitArray();
    if (sized.size() < table.columnCount())
        sized.resize(table.columnCount());
    // At 62 for the header hint, a width of 40 gives 62; later calls only widen.
    if (!sized.testBit(column)) {
        table.setColumnWidth(column, std::max(width, table.horizontalHeader()->sectionSizeHint(column)));
        sized.setBit(column);
        table.setProperty("sized", sized);
    } else if (table.columnWidth(column) < width) {
        table.setColumnWidth(column, width);
    }
}
