#pragma once
// The hot-key window (CHotKeySelectionDlg's view): the key list, the three modifiers and Clear.

#include "pemberly/editors/hotkeyselectiondlg.h"

#include <QDialog>

class QCheckBox;
class QComboBox;

class HotKeyWindow : public QDialog {
    Q_OBJECT
public:
    HotKeyWindow(uint8_t key, uint8_t modifiers, QWidget* parent = nullptr);
    CHotKeySelectionDlg& Presenter() { return m_presenter; }
    /** The chosen modifiers as the HOT_KEY high byte's low three bits. */
    uint8_t Modifiers() const;

private:
    void Show();

    CHotKeySelectionDlg m_presenter;
    QCheckBox* m_alt;
    QCheckBox* m_ctrl;
    QCheckBox* m_shift;
    QComboBox* m_key;
};
