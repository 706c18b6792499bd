#pragma once
// The tables of the group, membership and remote-label windows: full-row single selection, grid
// lines, no editing, clickable headers; filled from a presenter's rows with one row selected.

#include <QStringList>

#include <string>
#include <vector>

class QTableWidget;
class QWidget;

QTableWidget* MakeListTable(QWidget* parent, const char* objectName, const QStringList& headers);
/** Rows of texts; `selectedRow` -1 selects nothing. Signals stay blocked while it fills. */
void FillListTable(QTableWidget& table, const std::vector<std::vector<std::string>>& rows, int selectedRow);
/** The selected row, -1 when none. */
int SelectedTableRow(const QTableWidget& table);
