#pragma once
// The question before editing a client that follows a template: edit the template, unlink the
// client and edit it alone, or cancel.

#include "pemberly/editors/clientconfigurationdlg.h"

#include <QDialog>

class TemplateQueryWindow : public QDialog {
    Q_OBJECT
public:
    explicit TemplateQueryWindow(QWidget* parent = nullptr);
    TemplateQueryResult Answer() const { return m_answer; }

private:
    TemplateQueryResult m_answer = TemplateQueryResult::Cancel;
};
