/*
 * Lets the operator pick a key and its modifiers, keeping the choice in the presenter rather than
 * in the widgets. Each change is passed on at once, and Clear changes the presenter first and then
 * repaints through Show. OK and Cancel only close the dialog with accepted or rejected, so the
 * caller reads the choice from Presenter() and Modifiers() afterwards and must ignore it on
 * Cancel.
 */
#include "pemberly/editors/views/hotkeywindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// Splits the modifier byte by masking: a value holding only the Alt and Shift bits gives non-zero,
// zero, non-zero for Alt, Control and Shift. Other bits in the byte are dropped.
HotKeyWindow::HotKeyWindow(uint8_t key, uint8_t modifiers, QWidget* parent)
    : QDialog(parent), m_presenter(key, modifiers & HOT_KEY_ALT, modifiers & HOT_KEY_CTRL, modifiers & HOT_KEY_SHIFT)
{
    setObjectName("hotKeyWindow");
    setWindowTitle("Selector Hot Key");
    auto* group = new QGroupBox("Hot Key", this);
    auto* modifiersRow = new QHBoxLayout;
    m_alt = new QCheckBox("Alt", group);
    m_alt->setObjectName("hotKeyAltCheck");
    m_ctrl = new QCheckBox("Control", group);
    m_ctrl->setObjectName("hotKeyControlCheck");
    m_shift = new QCheckBox("Shift", group);
    m_shift->setObjectName("hotKeyShiftCheck");
    modifiersRow->addWidget(m_alt);
    modifiersRow->addWidget(m_ctrl);
    modifiersRow->addWidget(m_shift);
    auto* keyRow = new QHBoxLayout;
    keyRow->addWidget(new QLabel("Key", group));
    m_key = new QComboBox(group);
    m_key->setObjectName("hotKeyCombo");
    // Entries keep the order of Items(), because OnKeySelected and SelectedItem exchange positions
    // in the list, not key codes. Sorting the combo box would select the wrong key.
    for (const HotKeyItem& item : m_presenter.Items())
        m_key->addItem(QString::fromStdString(item.name), int(item.code));
    keyRow->addWidget(m_key, 1);
    auto* clear = new QPushButton("Clear", group);
    clear->setObjectName("hotKeyClearButton");
    keyRow->addWidget(clear);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addLayout(modifiersRow);
    groupLayout->addLayout(keyRow);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName("hotKeyOkButton");
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("hotKeyCancelButton");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(buttons);

    connect(m_alt, &QCheckBox::toggled, this, [this](bool on) { m_presenter.OnAlt(on); });
    connect(m_ctrl, &QCheckBox::toggled, this, [this](bool on) { m_presenter.OnCtrl(on); });
    connect(m_shift, &QCheckBox::toggled, this, [this](bool on) { m_presenter.OnShift(on); });
    // activated is raised only by the operator's choice, so setCurrentIndex in Show needs no
    // signal blocking.
    connect(m_key, &QComboBox::activated, this, [this](int index) { m_presenter.OnKeySelected(index); });
    connect(clear, &QPushButton::clicked, this, [this] {
        m_presenter.OnClear();
        Show();
    });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    Show();
}

void HotKeyWindow::Show()
{
    // setChecked raises toggled when the state changes. Blocking keeps the repaint from calling
    // OnAlt, OnCtrl or OnShift while the boxes are only partly updated.
    for (QCheckBox* box : {m_alt, m_ctrl, m_shift})
        box->blockSignals(true);
    m_alt->setChecked(m_presenter.Alt());
    m_ctrl->setChecked(m_presenter.Ctrl());
    m_shift->setChecked(m_presenter.Shift());
    for (QCheckBox* box : {m_alt, m_ctrl, m_shift})
        box->blockSignals(false);
    m_key->setCurrentIndex(m_presenter.SelectedItem());
}

// The reverse of the constructor's masking: Alt and Shift without Control give HOT_KEY_ALT |
// HOT_KEY_SHIFT, and no modifier gives 0.
uint8_t HotKeyWindow::Modifiers() const
{
    return uint8_t((m_presenter.Alt() ? HOT_KEY_ALT : 0) | (m_presenter.Ctrl() ? HOT_KEY_CTRL : 0) |
                   (m_presenter.Shift() ? HOT_KEY_SHIFT : 0));
}
