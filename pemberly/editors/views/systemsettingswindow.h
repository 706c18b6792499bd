#pragma once
// The system settings window (CSystemSettingsDlg's view): the master login, the network settings
// of the primary and secondary server, trunking and telephone interface, the audio mix, the
// voice-activity colours, failover and general settings. Closes when the login ends.

#include "pemberly/editors/systemsettingsdlg.h"

#include <QDialog>

#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSlider;

class SystemSettingsWindow : public QDialog {
    Q_OBJECT
public:
    SystemSettingsWindow(CServerConnection& connection, IConsolePrompts& prompts, bool debug, QWidget* parent = nullptr);
    CSystemSettingsDlg& Presenter() { return m_presenter; }

    void accept() override;

private:
    void Show();
    void Collect();
    void ShowSample();
    void ChooseColour(bool text);

    CSystemSettingsDlg m_presenter;
    std::array<QLineEdit*, kSystemSettingsEdits> m_edits{};
    QCheckBox* m_showPassword;
    QCheckBox* m_disableDomainAuthentication;
    QCheckBox* m_fourCharacterAlphas;
    QCheckBox* m_allowSelfAssignment;
    std::array<QCheckBox*, 6> m_battery{};
    QComboBox* m_sampleRate;
    QSlider* m_gain;
    QLabel* m_gainText;
    QLabel* m_sample;
    QComboBox* m_failback;
};

/** A Qt colour as the system's 0x00BBGGRR value, and back. */
uint32_t BgrFromColor(const QColor& color);
QColor ColorFromBgr(uint32_t bgr);
