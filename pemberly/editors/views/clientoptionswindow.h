#pragma once
// The client options window (CClientConfigurationOptionsDlg's view) in the form its template
// names: 129 the panel and device options with the function buttons, 637 the SIP device options
// with the sound-file pickers and trunk rows, 636 the RTSP source; the geo-mapping rows in each.

#include "pemberly/editors/clientconfigurationoptionsdlg.h"

#include <QDialog>

#include <array>
#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class ClientOptionsWindow : public QDialog {
    Q_OBJECT
public:
    ClientOptionsWindow(CServerConnection& connection, IConsolePrompts& prompts, int dialogTemplate, int client,
                        QWidget* parent = nullptr);
    ~ClientOptionsWindow() override;
    CClientConfigurationOptionsDlg& Presenter() { return m_presenter; }
    /** How "..." asks for a sound file: a path, or empty when cancelled. An open-file window by default. */
    void SetFileChooser(std::function<std::string()> chooser) { m_chooseFile = std::move(chooser); }

private:
    struct Check {
        QCheckBox* box = nullptr;
        QLabel* marker = nullptr;
    };

    QWidget* BuildPanelForm();
    QWidget* BuildSipForm();
    QWidget* BuildVideoForm();
    QWidget* BuildGeoRows();
    QLineEdit* Edit(const char* objectName, int maxLength);
    QLabel* Label(QGridLayout* grid, int row, const char* text, QWidget* field, QLabel* marker = nullptr);
    void Collect();
    void Show();
    void ShowPanelForm();
    void ShowSipForm();
    void Finish();
    void PickSound(SoundFile sound);

    CServerConnection& m_connection;
    CClientConfigurationOptionsDlg m_presenter;
    std::function<std::string()> m_chooseFile;
    QLabel* m_clientLine = nullptr;
    // Form 129.
    std::array<Check, kPanelCheckCount> m_panelChecks{};
    QLineEdit* m_connectionTimeout = nullptr;
    QLabel* m_connectionTimeoutMarker = nullptr;
    // Forms 129 and 637.
    QLineEdit* m_vadTime = nullptr;
    QLabel* m_vadMarker = nullptr;
    // Form 637.
    std::array<QComboBox*, kSipSessionListCount> m_sessionLists{};
    std::array<QLabel*, kSipSessionListCount> m_sessionMarkers{};
    std::array<Check, kSipCheckCount> m_sipChecks{};
    QLineEdit *m_dialSequence = nullptr, *m_rtpTimeout = nullptr, *m_payloadType = nullptr, *m_sessionExpiration = nullptr;
    QLineEdit *m_vadOffDelay = nullptr, *m_autoAnswerDelay = nullptr, *m_accessCode = nullptr;
    QLineEdit *m_prefix = nullptr, *m_digitOn = nullptr, *m_digitOff = nullptr;
    QLineEdit *m_targetUser = nullptr, *m_primaryHost = nullptr, *m_secondaryHost = nullptr, *m_proxy = nullptr;
    QLineEdit *m_registrationExpiration = nullptr, *m_stun = nullptr;
    std::array<QLabel*, 6> m_trunkLabels{};   // user, primary, secondary, proxy, registration, STUN
    QComboBox* m_keepAlive = nullptr;
    QLabel* m_payloadTypeLabel = nullptr;
    QLabel* m_autoAnswerDelayMarker = nullptr;
    std::array<QComboBox*, kSoundFileCount> m_sounds{};
    std::array<QPushButton*, kSoundFileCount> m_soundButtons{};
    // Form 636.
    QComboBox* m_rtspMethod = nullptr;
    QLineEdit *m_rtspPort = nullptr, *m_rtspUri = nullptr;
    QLabel *m_uriPrefix = nullptr, *m_uriLabel = nullptr;
    // Geo mapping.
    QCheckBox* m_geoDisable = nullptr;
    QLabel *m_latitudeLabel = nullptr, *m_longitudeLabel = nullptr;
    QLineEdit *m_latitude = nullptr, *m_longitude = nullptr;
    QPushButton* m_ok = nullptr;
    QTimer* m_tick = nullptr;
    size_t m_shownSoundFiles = 0;
};
