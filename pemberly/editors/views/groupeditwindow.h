#pragma once
// The group edit window (CGroupConfigurationEditDlg's view): type, names, alphas, latching and
// restrictions, and for an existing party line the selector colours chosen in the colour dialog
// with the "Sample" painted in them.

#include "pemberly/editors/groupconfigurationeditdlg.h"

#include <QColor>
#include <QDialog>

#include <array>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

class GroupEditWindow : public QDialog {
    Q_OBJECT
public:
    GroupEditWindow(CServerConnection& connection, IConsolePrompts& prompts, int labelId, QWidget* parent = nullptr);
    CGroupConfigurationEditDlg& Presenter() { return m_presenter; }

    /** 0x00BBGGRR and back. */
    static QColor ToQColor(LabelColour colour);
    static LabelColour FromQColor(const QColor& colour);

private:
    void Show();
    void Collect();
    void ChooseColour(bool text);

    CGroupConfigurationEditDlg m_presenter;
    QComboBox* m_type;
    QLineEdit* m_description;
    QLineEdit* m_name;
    QLabel* m_alphaLongLabel;
    QLineEdit* m_alphaLong;
    QLabel* m_alphaShortLabel;
    QLineEdit* m_alphaShort;
    QCheckBox* m_latch;
    std::array<QCheckBox*, 4> m_restrictions{};
    QGroupBox* m_colours;
    QLabel* m_sample;
    QTimer* m_tick;
};
