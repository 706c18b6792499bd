#pragma once
// Column widths of the editors' lists: a column of width 0 is hidden; a shown column gets at least
// its width and its header's, and is never narrowed again while the window is open.

class QTableWidget;

void ApplyColumnWidth(QTableWidget& table, int column, int width);
