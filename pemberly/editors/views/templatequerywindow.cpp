/*
 * Builds the question with its three buttons and records which one ended it. Template and Unlink
 * store their answer and accept the dialog; Cancel, Escape and closing the window only reject it,
 * so the answer keeps its initial Cancel value.
 */
#include "pemberly/editors/views/templatequerywindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TemplateQueryWindow::TemplateQueryWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName("templateQueryWindow");
    setWindowTitle("Edit Confirmation");
    // The stored text breaks lines with LF CR; the label shows one break for each.
    auto* text = new QLabel(QString::fromStdString(kTemplateQueryText).remove('\r'), this);
    text->setObjectName("templateQueryText");
    auto* edit = new QPushButton("Template", this);
    edit->setObjectName("templateButton");
    edit->setDefault(true);
    auto* unlink = new QPushButton("Unlink", this);
    unlink->setObjectName("unlinkButton");
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("templateCancelButton");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(edit);
    buttons->addWidget(unlink);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text);
    layout->addLayout(buttons);
    // The answer is stored before accept(), because accept() emits the dialog's signals and ends
    // exec(); whoever reads Answer() at that point must already find the new value.
    connect(edit, &QPushButton::clicked, this, [this] {
        m_answer = TemplateQueryResult::Template;
        accept();
    });
    connect(unlink, &QPushButton::clicked, this, [this] {
        m_answer = TemplateQueryResult::Unlink;
        accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}
