#pragma once
// What the group and remote-label lists show of a label, and how both order and select their rows:
// the same texts for its names, latching, alphas, restrictions and port, a click on a column
// header that sorts or reverses, and the row that stays selected across a sort.

#include "pemberly/shell/consoleconfiguration.h"

#include <string>
#include <vector>

/** A row of a label list: its label ID and the texts of its columns. */
struct LabelListRow {
    int labelId = -1;
    std::vector<std::string> cells;
};

/** The texts of a label, "NO LABEL" and "<Invalid>" (port 0) when the mirror lacks it. */
struct LabelCells {
    std::string name, description, latchable, alphaLong, alphaShort, restrict, port;
};
LabelCells DescribeLabel(const ConsoleConfiguration& mirror, int labelId);

/** A header click: the same column reverses `direction`, another becomes the sort column with +1. */
void ChooseSortColumn(int column, int& sortColumn, int& direction);

/** A row becomes the selected one with its label; a row outside the list leaves none (-1, kFreeLabelId). */
void SelectListRow(const std::vector<LabelListRow>& rows, int row, int& selectedRow, int& selectedLabel);

/** The row of a label after a sort; -1 when none holds it. */
int RowOfLabel(const std::vector<LabelListRow>& rows, int labelId);

/** -1, 0 or +1 by the sign of a value. */
inline int SignOf(int value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}
