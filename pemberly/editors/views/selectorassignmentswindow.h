/*
 * Declares a dialog that owns its presenter by value and keeps pointers to the widgets that show
 * it. Settings go to the presenter through Collect, its state comes back through Show, and Finish
 * acts on its result.
 */
#pragma once
// The selector editor window (CClientConfigurationSelectorAssignmentsDlg's view): candidates on
// the left, the column of add and row buttons, the assigned list and its header settings.

#include "pemberly/editors/clientconfigurationselectorassignmentsdlg.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

class SelectorAssignmentsWindow : public QDialog {
    Q_OBJECT
public:
    SelectorAssignmentsWindow(CServerConnection& connection, IConsolePrompts& prompts, int client, int labelId,
                              QWidget* parent = nullptr);
    ~SelectorAssignmentsWindow() override;
    // The reference is valid while the window lives. A change made through it reaches the widgets
    // at the next Show, not at once.
    CClientConfigurationSelectorAssignmentsDlg& Presenter() { return m_presenter; }

private:
    void Show();
    void Collect();
    void Finish();
    QPushButton* Button(const char* text, const char* objectName);

    CServerConnection& m_connection;
    CClientConfigurationSelectorAssignmentsDlg m_presenter;
    // The widgets belong to Qt's parent tree, which deletes them with the window, so the
    // destructor does not.
    QLabel* m_clientLine;
    QTableWidget* m_candidates;
    QTableWidget* m_assigned;
    QPushButton *m_split, *m_talk, *m_listen, *m_spacer, *m_row, *m_page, *m_callNotification, *m_splitScreen;
    QPushButton *m_remove, *m_clear, *m_duplicate, *m_latchable, *m_ifb, *m_iso, *m_speakerDim, *m_hotKey, *m_alwaysOn;
    QLabel* m_perRowLabel;
    QLineEdit* m_perRow;
    QCheckBox* m_latchDefault;
    QLabel* m_activationLabel;
    QComboBox* m_activation;
    QLineEdit* m_activationDetail;
    QPushButton* m_ok;
    QTimer* m_tick;
    // Must be set, with a layout, before the first call of Button.
    QWidget* m_buttonColumn;
};
