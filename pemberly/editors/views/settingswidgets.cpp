/*
 * Creates buttons, check boxes and line edits and sets the object name in the same step, so that
 * findChild can look them up. The parent passed in owns the widget; callers get a plain pointer
 * and must not delete it while the parent does so.
 */
#include "pemberly/editors/views/settingswidgets.h"

#include <QCheckBox>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>

QPushButton* NamedButton(QWidget* parent, const char* caption, const char* objectName)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(objectName);
    return button;
}

QPushButton* NamedButton(QWidget* parent, QLayout* layout, const char* caption, const char* objectName)
{
    QPushButton* button = NamedButton(parent, caption, objectName);
    layout->addWidget(button);
    return button;
}

QCheckBox* NamedCheck(QWidget* parent, const char* caption, const char* objectName)
{
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(objectName);
    return box;
}

QLineEdit* NamedEdit(QWidget* parent, const char* objectName, int maxLength)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    // Longer text is cut at this length, also when it is set by code.
    edit->setMaxLength(maxLength);
    return edit;
}
