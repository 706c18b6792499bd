#pragma once
// The connection settings window (CConfigurationDlg's view): every field is stored as it loses
// the focus.

#include "pemberly/shell/configurationdlg.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;

class ConfigurationWindow : public QDialog {
    Q_OBJECT
public:
    ConfigurationWindow(CConsoleProfile& profile, IConsolePrompts& prompts, bool addressGiven, QWidget* parent = nullptr);
    CConfigurationDlg& Presenter() { return m_presenter; }

protected:
    void done(int result) override;

private:
    void Show();

    CConfigurationDlg m_presenter;
    QComboBox* m_interfaces;
    QLineEdit* m_address;
    QLineEdit* m_port;
    QCheckBox* m_domain;
};
