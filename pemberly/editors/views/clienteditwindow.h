/*
 * Declares the dialog that pairs one presenter with the widgets for a single client; the list
 * window runs it modally and, once accepted, reads the client's index from the presenter.
 */
#pragma once
// The client edit window (CClientConfigurationEditDlg's view): type, names, credentials with a
// masked password, flags, privileges and restrictions; the alpha-function controls for SIP devices.

#include "pemberly/editors/clientconfigurationeditdlg.h"

#include <QDialog>

#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class ClientEditWindow : public QDialog {
    Q_OBJECT
public:
    ClientEditWindow(CServerConnection& connection, IConsolePrompts& prompts, int client, int copyFrom,
                     QWidget* parent = nullptr);
    // Stays usable after exec returns, for as long as the window object lives, which is how
    // EditClient gets the index.
    CClientConfigurationEditDlg& Presenter() { return m_presenter; }

private:
    void Show();
    // Call before a presenter action that is followed by Show, or uncollected input can be
    // overwritten.
    void Collect();
    void Finish();

    CClientConfigurationEditDlg m_presenter;
    QComboBox* m_type;
    QLineEdit* m_description;
    QLineEdit* m_loginName;
    QLineEdit* m_password;
    QCheckBox* m_showPassword;
    QLineEdit* m_name;
    QLineEdit* m_listenOnlyName;
    QLabel* m_alphaLongLabel;
    QLineEdit* m_alphaLong;
    QLabel* m_alphaShortLabel;
    QLineEdit* m_alphaShort;
    QLabel* m_functionTypeLabel;
    QComboBox* m_functionType;
    QLabel* m_functionNumberLabel;
    QLineEdit* m_functionNumber;
    QCheckBox* m_anonymous;
    QCheckBox* m_domain;
    QCheckBox* m_disabled;
    QCheckBox* m_showWhenOffline;
    QCheckBox* m_latch;
    QCheckBox* m_partyLine;
    QCheckBox* m_ifb;
    QCheckBox* m_iso;
    QCheckBox* m_multiplePartyLines;
    QCheckBox* m_standard;
    QCheckBox* m_master;
    // Indexed like the presenter's restrictions.
    std::array<QCheckBox*, 4> m_restrictions{};
    QPushButton* m_ok;
    QTimer* m_tick;
    // Set by the first Show after loading; it prevents a second fill over the user's edits.
    bool m_filled = false;
};
