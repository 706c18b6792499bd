/*
 * Edits this system's settings for one remote label. The widgets are filled once, from the state
 * OnInit prepares, and there is no repaint afterwards. On OK, Collect copies the widgets into the
 * presenter's fields before OnOK works on them, and the result then goes to EndWithResult. A timer
 * calls OnTick and checks the result in the same way, so the window can also end without a further
 * click.
 */
#include "pemberly/editors/views/remoteeditwindow.h"
#include "pemberly/editors/views/optionwidgets.h"

#include "pemberly/editors/views/editorwindowresult.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The limit is set after the text, and QLineEdit cuts text that is too long: with a limit of 10, a
// text of 12 characters keeps its first 10.
QLineEdit* Edit(QWidget* parent, const char* objectName, int maxLength, const std::string& text)
{
    auto* edit = new QLineEdit(QString::fromStdString(text), parent);
    edit->setObjectName(objectName);
    edit->setMaxLength(maxLength);
    return edit;
}

QCheckBox* Check(QWidget* parent, const char* text, const char* objectName, bool on)
{
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(objectName);
    box->setChecked(on);
    return box;
}

} // namespace

RemoteEditWindow::RemoteEditWindow(CServerConnection& connection, IConsolePrompts& prompts, int labelId, QWidget* parent)
    : QDialog(parent), m_presenter(connection, prompts, labelId)
{
    setObjectName("remoteEditWindow");
    // Must run before the state is read, since each widget below takes its starting value from it.
    m_presenter.OnInit();
    const RemoteEditViewState& s = m_presenter.State();
    setWindowTitle(QString::fromStdString(s.title));
    auto* type = new QComboBox(this);
    type->setObjectName("remoteTypeCombo");
    type->addItem(QString::fromStdString(s.typeName));
    // The combo box holds just the label's own type. Index -1 shows it blank when no type is
    // selected; the choice is not read back by Collect.
    type->setCurrentIndex(s.typeSelected ? 0 : -1);
    m_description = Edit(this, "remoteDescriptionEdit", CRemoteConfigurationEditDlg::kDescriptionLimit, s.description);
    m_name = Edit(this, "remoteNameEdit", CRemoteConfigurationEditDlg::kNameLimit, s.name);
    m_alphaLong = Edit(this, "remoteAlphaLongEdit", CRemoteConfigurationEditDlg::kAlphaLongLimit, s.alphaLong);
    // Read-only rather than disabled, so the text can still be selected and copied.
    m_alphaLong->setReadOnly(true);
    m_alphaShort = Edit(this, "remoteAlphaShortEdit", CRemoteConfigurationEditDlg::kAlphaShortLimit, s.alphaShort);
    m_alphaShort->setReadOnly(true);
    m_latch = Check(this, "Latch Disable Talk Selector", "remoteLatchCheck", s.latchDisable);
    m_showWhenOffline = Check(this, "Always Show Selector when Off-line", "remoteShowWhenOfflineCheck", s.showWhenOffline);
    auto* restrictions = new QGroupBox("Selector Assignment Restrictions", this);
    auto* restrictionLayout = new QVBoxLayout(restrictions);
    const char* restrictionTexts[] = {"No Local Assignment By Administrator", "No Local Assignment By User"};
    for (size_t bit = 0; bit < 2; ++bit) {
        QCheckBox* box = Check(restrictions, restrictionTexts[bit], bit == 0 ? "remoteRestrictionCheck0" : "remoteRestrictionCheck1",
                               s.restrictions[bit]);
        // Shown for information only: the boxes cannot be changed and Collect does not read them.
        box->setEnabled(false);
        restrictionLayout->addWidget(box);
    }

    auto* form = new QFormLayout;
    form->addRow("Label Type", type);
    form->addRow("Label Description", m_description);
    form->addRow("Selector Name:", m_name);
    form->addRow(QString::fromStdString(s.alphaLongLabel), m_alphaLong);
    form->addRow(QString::fromStdString(s.alphaShortLabel), m_alphaShort);
    form->addRow("", m_latch);
    form->addRow("", m_showWhenOffline);

    const OkCancelRow okCancel = MakeOkCancelRow(this, "remote");
    auto* ok = okCancel.ok;
    auto* cancel = okCancel.cancel;
    auto* buttons = okCancel.row;
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(restrictions);
    layout->addLayout(buttons);

    // Created before the slots are connected because each of them hands it to EndWithResult, but
    // started only once the window is complete.
    m_tick = new QTimer(this);
    connect(ok, &QPushButton::clicked, this, [this] {
        // Without this step OnOK would work with the values from before the operator's edits, as
        // typing is not passed on while it happens.
        Collect();
        m_presenter.OnOK();
        // After OnOK the presenter can ask for the cursor to go back to the name, for a window
        // that stays open.
        if (m_presenter.State().nameFocus)
            m_name->setFocus();
        EndWithResult(*this, m_presenter.Result(), *m_tick);
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        m_presenter.OnCancel();
        EndWithResult(*this, m_presenter.Result(), *m_tick);
    });
    connect(m_tick, &QTimer::timeout, this, [this] {
        m_presenter.OnTick();
        EndWithResult(*this, m_presenter.Result(), *m_tick);
    });
    // Ticks every 100 ms, ten times a second.
    m_tick->start(100);
}

// Copies the widgets in one direction only, into the presenter. The alphas are included although
// they are read-only, so they return as they were displayed, cut to their limits if they were
// longer.
void RemoteEditWindow::Collect()
{
    RemoteEditViewState& f = m_presenter.Fields();
    f.description = m_description->text().toStdString();
    f.name = m_name->text().toStdString();
    f.alphaLong = m_alphaLong->text().toStdString();
    f.alphaShort = m_alphaShort->text().toStdString();
    f.latchDisable = m_latch->isChecked();
    f.showWhenOffline = m_showWhenOffline->isChecked();
}
