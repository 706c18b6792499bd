#pragma once
// The debug filter list ("Debug Filter Configuration") and its add/edit dialog, modal. OK is
// enabled once the server's list has loaded; for a login that may not change the filter, the
// list is shown with Add, Edit, Delete and OK off.

#include "pemberly/shell/debugfilterdlg.h"
#include "pemberly/shell/debugfilteredit.h"

#include <QDialog>

class QComboBox;
class QLineEdit;
class QPushButton;
class QTableWidget;

class DebugFilterEditWindow : public QDialog {
    Q_OBJECT
public:
    DebugFilterEditWindow(CDebugFilterEditDlg& presenter, QWidget* parent = nullptr);

protected:
    void accept() override;

private:
    CDebugFilterEditDlg& m_presenter;
    QComboBox* m_type;
    QComboBox* m_target;
    QComboBox* m_category;
    QLineEdit* m_subcategory;
    QComboBox* m_identifier;
};

class DebugFilterWindow : public QDialog {
    Q_OBJECT
public:
    DebugFilterWindow(CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts,
                      QWidget* parent = nullptr);
    ~DebugFilterWindow() override;
    CDebugFilterDlg& Presenter() { return m_presenter; }

    /** Add, Edit: the edit dialog runs through this (tests replace it to press its buttons). */
    std::function<bool(CDebugFilterEditDlg&)> runEdit;

protected:
    void accept() override;

private:
    void Show();
    void OnAddOrEdit(bool add);

    CServerConnection& m_connection;
    CConsoleProfile& m_profile;
    IConsolePrompts& m_prompts;
    CDebugFilterDlg m_presenter;
    QTableWidget* m_list;
    QPushButton* m_add;
    QPushButton* m_edit;
    QPushButton* m_delete;
    QPushButton* m_ok;
};
