#pragma once
// Small widget helpers of the settings editors: the "(DEFAULT)" marker and lists filled from a
// presenter's entries only when they changed, so an open list keeps its state between repaints.

#include "pemberly/editors/clientconfigurationeditdlg.h"

#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

/** A hidden "(DEFAULT)" static with the object name. */
QLabel* MarkerLabel(QWidget* parent, const std::string& objectName);
/** Refills the list when its entries differ, then selects `index` (-1: none). */
void FillChoices(QComboBox* list, const std::vector<ChoiceItem>& items, int index);
/** Sets a check box without raising its signals. */
void SetCheckedQuietly(QCheckBox* box, bool on);
/** Sets an edit's text unless the operator is typing in it. */
void SetEditText(QLineEdit* edit, const std::string& text);
