/*
 * Shows questions and notices as modal Qt boxes over m_parent, holding the caller until the user
 * has answered.
 */
#include "pemberly/shell/views/qtprompts.h"

#include <QMessageBox>

bool QtPrompts::AskYesNo(const std::string& text, const std::string& caption)
{
    // Escape or closing the box counts as No, so true needs a deliberate Yes.
    return QMessageBox::question(m_parent, QString::fromStdString(caption), QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void QtPrompts::Inform(const std::string& text, const std::string& caption, PromptIcon icon)
{
    // Icons other than Error and Warning are shown as information.
    QMessageBox box(icon == PromptIcon::Error     ? QMessageBox::Critical
                    : icon == PromptIcon::Warning ? QMessageBox::Warning
                                                  : QMessageBox::Information,
                    QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok, m_parent);
    box.exec();
}
