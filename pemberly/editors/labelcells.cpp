/*
 * Produces the texts shown for a label and keeps the sort and selection state of label lists. The
 * helpers hold no state: the caller passes in its column, direction and selection, and they update
 * these by reference. After sorting, a caller finds its selected label's new row with RowOfLabel.
 */
#include "pemberly/editors/labelcells.h"

#include "pemberly/editors/editortexts.h"
#include "platform/format.h"
#include "platform/text.h"

LabelCells DescribeLabel(const ConsoleConfiguration& mirror, int labelId)
{
    const LabelInfo* label = mirror.GetLabelInfo(labelId);
    LabelCells cells;
    cells.name = DisplayName(mirror, labelId);
    cells.description = Utf16ToUtf8(mirror.LabelDescription(labelId));
    // The flag disables latching, hence the reversed answer; a missing label reads "Yes".
    cells.latchable = label && (label->flags & LABEL_FLAG_LATCH_DISABLE) ? "No" : "Yes";
    cells.alphaLong = Utf16ToUtf8(mirror.LabelLongName(labelId, true));
    cells.alphaShort = Utf16ToUtf8(mirror.LabelShortName(labelId, true));
    // Only the low four bits count: 0x30 gives "No", 0x31 "Yes".
    cells.restrict = label && (label->selectorAssignmentRestriction & 0x0F) ? "Yes" : "No";
    // Ports are shown from 1, so index 0 reads "1" and 0 is left for a missing label.
    cells.port = FormatText("%d", label ? label->labelIndex + 1 : 0);
    return cells;
}

void ChooseSortColumn(int column, int& sortColumn, int& direction)
{
    if (column == sortColumn) {
        direction = -direction;
    } else {
        sortColumn = column;
        direction = 1;
    }
}

void SelectListRow(const std::vector<LabelListRow>& rows, int row, int& selectedRow, int& selectedLabel)
{
    const bool inside = row >= 0 && row < int(rows.size());
    selectedRow = inside ? row : -1;
    selectedLabel = inside ? rows[size_t(row)].labelId : kFreeLabelId;
}

int RowOfLabel(const std::vector<LabelListRow>& rows, int labelId)
{
    for (size_t row = 0; row < rows.size(); ++row)
        if (rows[row].labelId == labelId)
            return int(row);
    return -1;
}
