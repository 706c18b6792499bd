#pragma once
// The user-interface settings window (CUserInterfaceSettingsDlg's view): colour samples with their
// "Background", "Text" and "Transparent" buttons, the spacings, the scheme list and the three
// picture lists with "..." to pick a PNG file. OK waits for the graphics list (at most 10 s).

#include "pemberly/editors/userinterfacesettingsdlg.h"

#include <QDialog>

#include <array>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class UserInterfaceSettingsWindow : public QDialog {
    Q_OBJECT
public:
    UserInterfaceSettingsWindow(CServerConnection& connection, IConsolePrompts& prompts, QWidget* parent = nullptr);
    CUserInterfaceSettingsDlg& Presenter() { return m_presenter; }

    /** A file picked for a picture, as "..." does after its file dialog. */
    void PickFile(int picture, const QString& path);
    void accept() override;

private:
    void Show();
    void ShowSamples();
    void ChooseColour(int index);

    CUserInterfaceSettingsDlg m_presenter;
    /** Top border, bottom border, selector window, normal, illuminated and disabled selector. */
    std::array<QLabel*, 6> m_samples{};
    QLineEdit* m_vertical;
    QLineEdit* m_horizontal;
    QComboBox* m_schemes;
    std::array<QComboBox*, kInterfacePictures> m_pictures{};
    std::array<QPushButton*, kInterfacePictures> m_pick{};
    QPushButton* m_windowTransparent;
    QPushButton* m_selectorTransparent;
    QPushButton* m_disabledTransparent;
    QPushButton* m_ok;
    bool m_showing = false;
};
