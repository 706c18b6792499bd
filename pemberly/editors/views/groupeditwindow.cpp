/*
 * Edits one group: the constructor fills the widgets from the presenter's state, and OK reads them
 * back into the presenter's Fields(). Type choices and colours go to the presenter at once
 * instead. Show repaints just the title and the colour sample, both after a colour choice and on a
 * 100 ms tick. OK, Cancel and the tick each hand the presenter's result to EndWithResult, which
 * closes the window unless the result is None.
 */
#include "pemberly/editors/views/groupeditwindow.h"
#include "pemberly/editors/views/optionwidgets.h"

#include "pemberly/editors/views/editorwindowresult.h"

#include <QCheckBox>
#include <QColorDialog>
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

QLineEdit* Edit(QWidget* parent, const char* objectName, int maxLength)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    edit->setMaxLength(maxLength);
    return edit;
}

QCheckBox* Check(QWidget* parent, const char* text, const std::string& objectName)
{
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(QString::fromStdString(objectName));
    return box;
}

} // namespace

// Red sits in the lowest byte, then green, then blue, so 0x336699 becomes red 153, green 102, blue
// 51. Higher bits are ignored.
QColor GroupEditWindow::ToQColor(LabelColour colour)
{
    return QColor(int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF));
}

// Inverse of ToQColor: red 153, green 102, blue 51 give 0x99 + 0x6600 + 0x330000 = 0x336699. Alpha
// is dropped.
LabelColour GroupEditWindow::FromQColor(const QColor& colour)
{
    return LabelColour(colour.red()) | LabelColour(colour.green()) << 8 | LabelColour(colour.blue()) << 16;
}

GroupEditWindow::GroupEditWindow(CServerConnection& connection, IConsolePrompts& prompts, int labelId, QWidget* parent)
    : QDialog(parent), m_presenter(connection, prompts, labelId)
{
    setObjectName("groupEditWindow");
    m_type = new QComboBox(this);
    m_type->setObjectName("groupTypeCombo");
    // Items are added in kTypeNames order, so the combo's index serves directly as the presenter's
    // typeIndex.
    for (const char* name : CGroupConfigurationEditDlg::kTypeNames)
        m_type->addItem(name);
    m_description = Edit(this, "groupDescriptionEdit", CGroupConfigurationEditDlg::kDescriptionLimit);
    m_name = Edit(this, "groupNameEdit", CGroupConfigurationEditDlg::kNameLimit);
    m_alphaLongLabel = new QLabel(this);
    m_alphaLong = Edit(this, "groupAlphaLongEdit", CGroupConfigurationEditDlg::kAlphaLongLimit);
    m_alphaShortLabel = new QLabel(this);
    m_alphaShort = Edit(this, "groupAlphaShortEdit", CGroupConfigurationEditDlg::kAlphaShortLimit);
    m_latch = Check(this, "Latch Disabled", "groupLatchCheck");
    // The position of a text is its index in the state's restrictions array, so reordering the
    // texts would change what each box stores. There must be a text for each element of
    // m_restrictions.
    const char* restrictionTexts[] = {"No Local Assignment By Administrator", "No Local Assignment By User",
                                      "No Remote Assignment By Administrator", "No Remote Assignment By User"};
    auto* restrictions = new QGroupBox("Selector Assignment Restrictions", this);
    auto* restrictionLayout = new QVBoxLayout(restrictions);
    for (size_t bit = 0; bit < m_restrictions.size(); ++bit) {
        m_restrictions[bit] = Check(restrictions, restrictionTexts[bit], "groupRestrictionCheck" + std::to_string(bit));
        restrictionLayout->addWidget(m_restrictions[bit]);
    }

    m_colours = new QGroupBox("Party Line Assignment", this);
    auto* colourLayout = new QHBoxLayout(m_colours);
    colourLayout->addWidget(new QLabel("Selector Text Color", m_colours));
    auto* text = new QPushButton("Text", m_colours);
    text->setObjectName("groupTextColourButton");
    auto* background = new QPushButton("Background", m_colours);
    background->setObjectName("groupBackgroundColourButton");
    m_sample = new QLabel("Sample", m_colours);
    m_sample->setObjectName("groupColourSample");
    m_sample->setAlignment(Qt::AlignCenter);
    // A label does not fill its own background by default; without this the background colour set
    // in Show would not be seen.
    m_sample->setAutoFillBackground(true);
    m_sample->setMinimumSize(90, 24);
    for (QWidget* w : std::initializer_list<QWidget*>{text, background, m_sample})
        colourLayout->addWidget(w);

    auto* form = new QFormLayout;
    form->addRow("Group Type", m_type);
    form->addRow("Group Description", m_description);
    form->addRow("Selector Talk/Listen Name:", m_name);
    form->addRow(m_alphaLongLabel, m_alphaLong);
    form->addRow(m_alphaShortLabel, m_alphaShort);
    form->addRow("", m_latch);

    const OkCancelRow okCancel = MakeOkCancelRow(this, "group");
    auto* ok = okCancel.ok;
    auto* cancel = okCancel.cancel;
    auto* buttons = okCancel.row;
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(restrictions);
    layout->addWidget(m_colours);
    layout->addLayout(buttons);

    // activated fires on a user's choice only, so the setCurrentIndex call further down does not
    // trigger OnTypeChange.
    connect(m_type, &QComboBox::activated, this, [this](int index) { m_presenter.OnTypeChange(index); });
    connect(text, &QPushButton::clicked, this, [this] { ChooseColour(true); });
    connect(background, &QPushButton::clicked, this, [this] { ChooseColour(false); });
    connect(ok, &QPushButton::clicked, this, [this] {
        // OnOK works on the presenter's fields, so the widgets must be collected first. If it
        // leaves the result at None, the window stays open, with the focus on the name when the
        // presenter asks for it.
        Collect();
        m_presenter.OnOK();
        if (m_presenter.State().nameFocus)
            m_name->setFocus();
        EndWithResult(*this, m_presenter.Result(), *m_tick);
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        m_presenter.OnCancel();
        EndWithResult(*this, m_presenter.Result(), *m_tick);
    });

    // OnInit must run before the state is copied into the widgets. The text boxes and check boxes
    // are filled this once; later repaints leave them alone.
    m_presenter.OnInit();
    const GroupEditViewState& s = m_presenter.State();
    m_type->setCurrentIndex(s.typeIndex);
    m_type->setEnabled(s.typeEnabled);
    m_description->setText(QString::fromStdString(s.description));
    m_name->setText(QString::fromStdString(s.name));
    m_alphaLong->setText(QString::fromStdString(s.alphaLong));
    m_alphaShort->setText(QString::fromStdString(s.alphaShort));
    m_alphaLongLabel->setText(QString::fromStdString(s.alphaLongLabel));
    m_alphaShortLabel->setText(QString::fromStdString(s.alphaShortLabel));
    m_latch->setChecked(s.latchDisable);
    for (size_t bit = 0; bit < m_restrictions.size(); ++bit)
        m_restrictions[bit]->setChecked(s.restrictions[bit]);
    m_colours->setVisible(s.coloursVisible);
    Show();
    // The button handlers above dereference m_tick, which is safe to set this late because they
    // run only on clicks after construction.
    m_tick = new QTimer(this);
    connect(m_tick, &QTimer::timeout, this, [this] {
        m_presenter.OnTick();
        Show();
        EndWithResult(*this, m_presenter.Result(), *m_tick);
    });
    m_tick->start(100);
}

// Copies the widgets into the presenter's fields. Colours are left out because ChooseColour has
// already handed them over.
void GroupEditWindow::Collect()
{
    GroupEditViewState& f = m_presenter.Fields();
    f.typeIndex = m_type->currentIndex();
    f.description = m_description->text().toStdString();
    f.name = m_name->text().toStdString();
    f.alphaLong = m_alphaLong->text().toStdString();
    f.alphaShort = m_alphaShort->text().toStdString();
    f.latchDisable = m_latch->isChecked();
    for (size_t bit = 0; bit < m_restrictions.size(); ++bit)
        f.restrictions[bit] = m_restrictions[bit]->isChecked();
}

// Starts the dialog from the current text or background colour, as the flag selects. Cancelling
// returns before the presenter is told, so the old colour stays.
void GroupEditWindow::ChooseColour(bool text)
{
    const GroupEditViewState& s = m_presenter.State();
    QColorDialog dialog(ToQColor(text ? s.textColour : s.backgroundColour), this);
    dialog.setObjectName("groupColourDialog");
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (text)
        m_presenter.OnTextColour(FromQColor(dialog.selectedColor()));
    else
        m_presenter.OnBackgroundColour(FromQColor(dialog.selectedColor()));
    Show();
}

// Runs on every tick, so it must not write to the input widgets: doing so would overwrite what the
// user is typing before Collect has read it.
void GroupEditWindow::Show()
{
    const GroupEditViewState& s = m_presenter.State();
    setWindowTitle(QString::fromStdString(s.title));
    m_sample->setVisible(s.sampleVisible);
    QPalette palette = m_sample->palette();
    // Window and WindowText are the palette roles a label uses for its background and its text.
    palette.setColor(QPalette::Window, ToQColor(s.backgroundColour));
    palette.setColor(QPalette::WindowText, ToQColor(s.textColour));
    m_sample->setPalette(palette);
}
