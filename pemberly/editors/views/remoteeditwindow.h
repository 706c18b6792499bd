#pragma once
// The remote edit window (CRemoteConfigurationEditDlg's view): the label's type, this system's
// names and description for it, its read-only alphas, latching, "show when off-line" and the two
// local restrictions shown disabled.

#include "pemberly/editors/remoteconfigurationeditdlg.h"

#include <QDialog>

#include <array>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTimer;

class RemoteEditWindow : public QDialog {
    Q_OBJECT
public:
    RemoteEditWindow(CServerConnection& connection, IConsolePrompts& prompts, int labelId, QWidget* parent = nullptr);
    CRemoteConfigurationEditDlg& Presenter() { return m_presenter; }

private:
    void Collect();

    CRemoteConfigurationEditDlg m_presenter;
    QLineEdit* m_description;
    QLineEdit* m_name;
    QLineEdit* m_alphaLong;
    QLineEdit* m_alphaShort;
    QCheckBox* m_latch;
    QCheckBox* m_showWhenOffline;
    QTimer* m_tick;
};
