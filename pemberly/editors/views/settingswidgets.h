#pragma once
// Small builders of the settings and report windows' widgets: each named for the tests that find it.

#include <QString>

#include <string>

class QCheckBox;
class QLayout;
class QLineEdit;
class QPushButton;
class QWidget;

inline QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

QPushButton* NamedButton(QWidget* parent, const char* caption, const char* objectName);
/** The named button, added to the layout. */
QPushButton* NamedButton(QWidget* parent, QLayout* layout, const char* caption, const char* objectName);
QCheckBox* NamedCheck(QWidget* parent, const char* caption, const char* objectName);
QLineEdit* NamedEdit(QWidget* parent, const char* objectName, int maxLength);
