#pragma once
// The tables of the client, group, membership and remote-label windows: full-row selection (single
// unless asked otherwise), grid lines, no editing, clickable headers; filled from a presenter's
// rows with one row selected. Also the frame and the clicks the list windows share.

#include <QAbstractItemView>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QLayout;
class QTableWidget;
class QWidget;
struct LabelListRow;

QTableWidget* MakeListTable(QWidget* parent, const char* objectName, const QStringList& headers,
                            QAbstractItemView::SelectionMode selectionMode = QAbstractItemView::SingleSelection);
/** Rows of texts; `selectedRow` -1 selects nothing. Signals stay blocked while it fills. */
void FillListTable(QTableWidget& table, const std::vector<std::vector<std::string>>& rows, int selectedRow);
/** A label list's rows, by their cells. */
void FillListTable(QTableWidget& table, const std::vector<LabelListRow>& rows, int selectedRow);
/** The selected row, -1 when none. */
int SelectedTableRow(const QTableWidget& table);
/** A list window's frame: the list beside its column of buttons, the selected item's buttons below. */
void LayOutListWindow(QWidget& window, QWidget* list, QLayout* buttons, QWidget* selected);
/**
 * A list window's double click on a row and click on a column header: the handler, then `show`
 * to paint the presenter's new state.
 */
void ConnectListClicks(QWidget& window, QTableWidget& table, std::function<void(int row)> doubleClick,
                       std::function<void(int column)> headerClick, std::function<void()> show);
