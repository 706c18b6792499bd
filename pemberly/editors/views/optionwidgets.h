#pragma once
// Small widget helpers of the editor windows: the OK and Cancel row, the "(DEFAULT)" marker and lists
// filled from a presenter's entries only when they changed, so an open list keeps its state between repaints.

#include "pemberly/editors/clientconfigurationeditdlg.h"

#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

/** An editor window's OK and Cancel buttons in a row of their own. */
struct OkCancelRow {
    QPushButton* ok;
    QPushButton* cancel;
    QHBoxLayout* row;
};
enum class OkCancelPlacement { Right, Centred };
/** The buttons "OK" (named "<prefix>OkButton", the default button when `okIsDefault`) and "Cancel"
 *  ("<prefix>CancelButton"), right-aligned or centred. */
OkCancelRow MakeOkCancelRow(QWidget* parent, const std::string& prefix, bool okIsDefault = true,
                            OkCancelPlacement placement = OkCancelPlacement::Right);

/** A hidden "(DEFAULT)" static with the object name. */
QLabel* MarkerLabel(QWidget* parent, const std::string& objectName);
/** Refills the list when its entries differ, then selects `index` (-1: none). */
void FillChoices(QComboBox* list, const std::vector<ChoiceItem>& items, int index);
/** Sets a check box without raising its signals. */
void SetCheckedQuietly(QCheckBox* box, bool on);
/** Sets an edit's text unless the operator is typing in it. */
void SetEditText(QLineEdit* edit, const std::string& text);
