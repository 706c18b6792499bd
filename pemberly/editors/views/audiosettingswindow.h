#pragma once
// The audio settings window (CClientConfigurationAudioSettingsDlg's view): the codec and band
// lists, one slider row per setting with its value text and "(DEFAULT)" marker, the check boxes
// and the encryption list, in the four groups of quality, transmission, levels and processing.

#include "pemberly/editors/clientconfigurationaudiosettingsdlg.h"

#include <QDialog>

#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

class AudioSettingsWindow : public QDialog {
    Q_OBJECT
public:
    AudioSettingsWindow(CServerConnection& connection, IConsolePrompts& prompts, int client, bool debug,
                        QWidget* parent = nullptr);
    ~AudioSettingsWindow() override;
    CClientConfigurationAudioSettingsDlg& Presenter() { return m_presenter; }

private:
    struct SliderWidgets {
        QLabel* label = nullptr;
        QSlider* slider = nullptr;
        QLabel* value = nullptr;
        QLabel* marker = nullptr;
    };
    struct CheckWidgets {
        QCheckBox* box = nullptr;
        QLabel* marker = nullptr;
    };

    void Show();
    void Finish();

    CServerConnection& m_connection;
    CClientConfigurationAudioSettingsDlg m_presenter;
    QLabel* m_clientLine;
    QComboBox* m_codec;
    QLabel* m_codecMarker;
    QComboBox* m_band;
    QLabel* m_bandMarker;
    std::array<SliderWidgets, kAudioSliderCount> m_sliders;
    std::array<CheckWidgets, kAudioCheckCount> m_checks;
    QComboBox* m_encryption;
    QLabel* m_encryptionMarker;
    QPushButton* m_ok;
    QTimer* m_tick;
};
