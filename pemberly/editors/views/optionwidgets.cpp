/*
 * Helpers that update widgets from a presenter's state without sending the change back as if the
 * operator had made it, or disturbing what the operator is doing.
 */
#include "pemberly/editors/views/optionwidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

QLabel* MarkerLabel(QWidget* parent, const std::string& objectName)
{
    auto* marker = new QLabel("(DEFAULT)", parent);
    marker->setObjectName(QString::fromStdString(objectName));
    // Hidden explicitly, so showing the parent does not reveal it; the caller makes it visible
    // when needed.
    marker->setVisible(false);
    return marker;
}

void FillChoices(QComboBox* list, const std::vector<ChoiceItem>& items, int index)
{
    list->blockSignals(true);
    // Compares the count first, so items[i] stays in range. If texts and data all match, only the
    // selection is set and the entries are left alone.
    bool same = list->count() == int(items.size());
    for (int i = 0; same && i < list->count(); ++i)
        same = list->itemText(i).toStdString() == items[size_t(i)].text && list->itemData(i).toInt() == items[size_t(i)].data;
    if (!same) {
        list->clear();
        for (const ChoiceItem& item : items)
            list->addItem(QString::fromStdString(item.text), item.data);
    }
    list->setCurrentIndex(index);
    list->blockSignals(false);
}

void SetCheckedQuietly(QCheckBox* box, bool on)
{
    box->blockSignals(true);
    box->setChecked(on);
    box->blockSignals(false);
}

void SetEditText(QLineEdit* edit, const std::string& text)
{
    const QString wanted = QString::fromStdString(text);
    // Equal text is not set again, which would move the cursor. Signals are not blocked here, so a
    // real change still raises textChanged.
    if (edit->text() != wanted && !edit->hasFocus())
        edit->setText(wanted);
}

OkCancelRow MakeOkCancelRow(QWidget* parent, const std::string& prefix, bool okIsDefault, OkCancelPlacement placement)
{
    OkCancelRow buttons;
    buttons.ok = new QPushButton("OK", parent);
    buttons.ok->setObjectName(QString::fromStdString(prefix + "OkButton"));
    buttons.ok->setDefault(okIsDefault);
    buttons.cancel = new QPushButton("Cancel", parent);
    buttons.cancel->setObjectName(QString::fromStdString(prefix + "CancelButton"));
    // The row has no parent yet; the caller must add it to a layout. One stretch pushes the
    // buttons to the right, and a second one after them centres the pair.
    buttons.row = new QHBoxLayout;
    buttons.row->addStretch();
    buttons.row->addWidget(buttons.ok);
    buttons.row->addWidget(buttons.cancel);
    if (placement == OkCancelPlacement::Centred)
        buttons.row->addStretch();
    return buttons;
}
