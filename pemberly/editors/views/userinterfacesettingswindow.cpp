/*
 * Lays out the colour, spacing, scheme and picture controls and keeps them in step with the
 * presenter's state. After a choice of colour, scheme or file, Show() writes the state back to the
 * widgets, with m_showing telling the combo box handlers to ignore the changes Show() causes
 * itself. A 50 ms timer drives the presenter and closes the window when the login ends. accept()
 * copies the typed texts into the state before it asks the presenter whether the window may close.
 */
#include "pemberly/editors/views/userinterfacesettingswindow.h"

#include "pemberly/editors/views/settingswidgets.h"
#include "pemberly/editors/views/systemsettingswindow.h"

#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Both indexes select entries of the state's colours, for painting the sample as well as for the
// buttons. With a foreground of -1 the row has no text colour, and its foregroundButton may be
// null because it is not read.
struct SampleRow {
    const char* caption;
    const char* objectName;
    const char* text;   // selector samples show a text
    int background;     // colour index
    int foreground;     // -1 none
    const char* backgroundButton;
    const char* foregroundButton;
};

// The order is fixed by two users: m_samples is filled and painted by row number, and the
// constructor puts the Transparent buttons on grid rows 2, 3 and 5.
constexpr SampleRow kSampleRows[6] = {
    {"Top Border", "topBorderSample", "", UI_TOP_BORDER_BACKGROUND, -1, "topBorderBackgroundButton", nullptr},
    {"Bottom Border", "bottomBorderSample", "", UI_BOTTOM_BORDER_BACKGROUND, -1, "bottomBorderBackgroundButton", nullptr},
    {"Selector Window", "selectorWindowSample", "", UI_SELECTOR_WINDOW_BACKGROUND, -1, "selectorWindowBackgroundButton",
     nullptr},
    {"Normal Selector", "normalSelectorSample", "Normal", UI_NORMAL_BACKGROUND, UI_NORMAL_TEXT, "normalBackgroundButton",
     "normalTextButton"},
    {"Illuminated Selector", "illuminatedSelectorSample", "Illuminated", UI_ILLUMINATED_BACKGROUND, UI_ILLUMINATED_TEXT,
     "illuminatedBackgroundButton", "illuminatedTextButton"},
    {"Disabled Selector", "disabledSelectorSample", "Disabled", UI_DISABLED_BACKGROUND, UI_DISABLED_TEXT,
     "disabledBackgroundButton", "disabledTextButton"},
};

struct PictureRow {
    const char* caption;
    const char* listName;
    const char* buttonName;
};

// Row i belongs to pictures[i] of the state, and i is also the number PickFile() passes on.
constexpr PictureRow kPictureRows[kInterfacePictures] = {
    {"Selector Window Background (stretched)", "windowBackgroundPictureList", "windowBackgroundPictureButton"},
    {"Normal Selector Background (200x68)", "selectorBackgroundPictureList", "selectorBackgroundPictureButton"},
    {"Logo (400x80)", "logoPictureList", "logoPictureButton"},
};

} // namespace

UserInterfaceSettingsWindow::UserInterfaceSettingsWindow(CServerConnection& connection, IConsolePrompts& prompts,
                                                         QWidget* parent)
    : QDialog(parent), m_presenter(connection, prompts)
{
    setObjectName("userInterfaceSettingsWindow");
    auto* colours = new QGroupBox("Colors", this);
    auto* grid = new QGridLayout(colours);
    for (int row = 0; row < 6; ++row) {
        const SampleRow& r = kSampleRows[row];
        grid->addWidget(new QLabel(r.caption, colours), row, 0);
        auto* sample = new QLabel(r.text, colours);
        sample->setObjectName(r.objectName);
        sample->setAlignment(Qt::AlignCenter);
        sample->setAutoFillBackground(true);
        sample->setMinimumSize(120, 26);
        sample->setFrameShape(QFrame::Box);
        m_samples[size_t(row)] = sample;
        grid->addWidget(sample, row, 1);
        // Without this test a row with foreground -1 would get a button whose index lies outside
        // the colours.
        if (r.foreground >= 0) {
            auto* text = NamedButton(colours, "Text", r.foregroundButton);
            connect(text, &QPushButton::clicked, this, [this, index = r.foreground] { ChooseColour(index); });
            grid->addWidget(text, row, 2);
        }
        auto* background = NamedButton(colours, "Background", r.backgroundButton);
        connect(background, &QPushButton::clicked, this, [this, index = r.background] { ChooseColour(index); });
        grid->addWidget(background, row, 3);
    }
    m_windowTransparent = NamedButton(colours, "Transparent", "selectorWindowTransparentButton");
    m_selectorTransparent = NamedButton(colours, "Transparent", "normalTransparentButton");
    m_disabledTransparent = NamedButton(colours, "Transparent", "disabledTransparentButton");
    grid->addWidget(m_windowTransparent, 2, 4);
    grid->addWidget(m_selectorTransparent, 3, 4);
    grid->addWidget(m_disabledTransparent, 5, 4);
    const std::pair<QPushButton*, int> transparents[] = {{m_windowTransparent, UI_SELECTOR_WINDOW_BACKGROUND},
                                                         {m_selectorTransparent, UI_NORMAL_BACKGROUND},
                                                         {m_disabledTransparent, UI_DISABLED_BACKGROUND}};
    // The index is copied by an init-capture, since a structured binding could not be captured
    // directly before C++20.
    for (const auto& [button, index] : transparents)
        connect(button, &QPushButton::clicked, this, [this, index = index] {
            m_presenter.OnTransparent(index);
            Show();
        });

    auto* spacing = new QGroupBox("Selector Spacing", this);
    auto* spacingRow = new QHBoxLayout(spacing);
    m_vertical = new QLineEdit(spacing);
    m_vertical->setObjectName("verticalSpacingEdit");
    m_horizontal = new QLineEdit(spacing);
    m_horizontal->setObjectName("horizontalSpacingEdit");
    for (QLineEdit* edit : {m_vertical, m_horizontal}) {
        // Letters, signs and values above 32767 are refused, but a field can still be emptied, so
        // the presenter may receive an empty string.
        edit->setValidator(new QIntValidator(0, 32767, edit));
        // textEdited fires for typing only, not for setText(), so Show() can fill the fields
        // without an m_showing test here. Both texts are copied whichever field changed.
        connect(edit, &QLineEdit::textEdited, this, [this] {
            m_presenter.State().verticalSpacing = m_vertical->text().toStdString();
            m_presenter.State().horizontalSpacing = m_horizontal->text().toStdString();
            m_presenter.OnSpacingEdited();
            // A spacing typed by hand leaves the chosen scheme, so the list returns to entry 0.
            // The list's own handler ignores row 0, so this applies no scheme.
            m_schemes->setCurrentIndex(0);
        });
    }
    spacingRow->addWidget(new QLabel("Vertical Spacing", spacing));
    spacingRow->addWidget(m_vertical);
    spacingRow->addWidget(new QLabel("Horizontal Spacing", spacing));
    spacingRow->addWidget(m_horizontal);

    auto* schemes = new QGroupBox("Pre-configured Color Schemes", this);
    auto* schemeRow = new QHBoxLayout(schemes);
    m_schemes = new QComboBox(schemes);
    m_schemes->setObjectName("schemeList");
    // Filled before the handler is connected, because the first addItem() already makes row 0
    // current. The rows follow kSchemes, so a row number is also the scheme's position there.
    for (const auto& scheme : CUserInterfaceSettingsDlg::kSchemes)
        m_schemes->addItem(scheme.name);
    schemeRow->addWidget(m_schemes);
    connect(m_schemes, &QComboBox::currentIndexChanged, this, [this](int row) {
        // Without the m_showing test, Show() selecting the state's scheme would apply that scheme
        // again in the middle of the refresh. Row 0 and -1 (no selection) apply nothing.
        if (m_showing || row <= 0)
            return;
        m_presenter.OnSchemeChosen(row);
        Show();
    });

    auto* pictures = new QGroupBox("Graphics Files", this);
    auto* pictureGrid = new QGridLayout(pictures);
    for (int i = 0; i < kInterfacePictures; ++i) {
        pictureGrid->addWidget(new QLabel(kPictureRows[i].caption, pictures), i, 0);
        auto* list = new QComboBox(pictures);
        list->setObjectName(kPictureRows[i].listName);
        list->setEditable(true);
        list->setMinimumWidth(200);
        m_pictures[size_t(i)] = list;
        pictureGrid->addWidget(list, i, 1);
        m_pick[size_t(i)] = NamedButton(pictures, "...", kPictureRows[i].buttonName);
        pictureGrid->addWidget(m_pick[size_t(i)], i, 2);
        connect(m_pick[size_t(i)], &QPushButton::clicked, this, [this, i] {
            const QString path =
                QFileDialog::getOpenFileName(this, "Open", QString(), "Graphic Files (*.PNG *.png)");
            // The path is empty when the file dialog was cancelled; the picture then stays as it
            // was.
            if (!path.isEmpty())
                PickFile(i, path);
        });
        // Fires for typing and for picking an entry. While Show() clears and refills the list the
        // text changes several times, and m_showing keeps those passing values from overwriting
        // the state that Show() is reading.
        connect(list, &QComboBox::currentTextChanged, this, [this, i](const QString& text) {
            if (!m_showing)
                m_presenter.State().pictures[size_t(i)].text = text.toStdString();
        });
    }

    m_ok = NamedButton(this, "OK", "okButton");
    m_ok->setDefault(true);
    auto* cancel = NamedButton(this, "Cancel", "cancelButton");
    connect(m_ok, &QPushButton::clicked, this, &UserInterfaceSettingsWindow::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(colours);
    layout->addWidget(spacing);
    layout->addWidget(schemes);
    layout->addWidget(pictures);
    layout->addLayout(buttons);
    // Ties the window to the layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // OnInit() comes before the title and the first Show(), since both read the state.
    m_presenter.OnInit();
    setWindowTitle(Q(m_presenter.State().title));
    Show();
    auto* tick = new QTimer(this);
    connect(tick, &QTimer::timeout, this, [this] {
        // Tested before OnTick(), so the presenter is not ticked once the login has ended.
        // reject() drops any unsaved edits.
        if (m_presenter.IsLoginEnded()) {
            reject();
            return;
        }
        // Refreshes only when the presenter asks for it, because Show() rebuilds the picture lists
        // and resets their edit texts.
        if (m_presenter.OnTick())
            Show();
    });
    tick->start(50);
}

void UserInterfaceSettingsWindow::Show()
{
    // Must be set before the first widget is written and cleared after the last one.
    m_showing = true;
    const UserInterfaceSettingsState& s = m_presenter.State();
    m_vertical->setText(Q(s.verticalSpacing));
    m_horizontal->setText(Q(s.horizontalSpacing));
    m_schemes->setCurrentIndex(s.scheme);
    for (int i = 0; i < kInterfacePictures; ++i) {
        const InterfacePictureState& picture = s.pictures[size_t(i)];
        QComboBox* list = m_pictures[size_t(i)];
        list->clear();
        for (const std::string& entry : picture.entries)
            list->addItem(Q(entry));
        // The text need not be one of the entries: findText() then gives -1 and no entry is
        // selected. setEditText() has to follow setCurrentIndex(), which replaces the edit text,
        // so that a name outside the list still shows.
        const int found = list->findText(Q(picture.text), Qt::MatchExactly | Qt::MatchCaseSensitive);
        list->setCurrentIndex(found);
        list->setEditText(Q(picture.text));
        list->setEnabled(picture.enabled);
        m_pick[size_t(i)]->setEnabled(picture.enabled);
    }
    m_windowTransparent->setEnabled(s.windowBackgroundTransparentEnabled);
    m_selectorTransparent->setEnabled(s.selectorBackgroundTransparentEnabled);
    m_disabledTransparent->setEnabled(s.disabledBackgroundTransparentEnabled);
    m_ok->setEnabled(s.okEnabled);
    ShowSamples();
    m_showing = false;
}

void UserInterfaceSettingsWindow::ShowSamples()
{
    const UserInterfaceSettingsState& s = m_presenter.State();
    // Converted to the same BGR layout as the stored colours, because PaintColour() takes it
    // beside a stored value.
    const uint32_t face = BgrFromColor(palette().color(QPalette::Button));
    for (size_t row = 0; row < m_samples.size(); ++row) {
        const SampleRow& r = kSampleRows[row];
        QPalette palette = m_samples[row]->palette();
        palette.setColor(QPalette::Window,
                         ColorFromBgr(CUserInterfaceSettingsDlg::PaintColour(s.colours[size_t(r.background)], face)));
        // The mask keeps the 24 colour bits and drops the top byte: 0xFF00FF00 becomes 0x0000FF00.
        // Rows without a text colour keep the label's own.
        if (r.foreground >= 0)
            palette.setColor(QPalette::WindowText, ColorFromBgr(s.colours[size_t(r.foreground)] & 0xFFFFFF));
        m_samples[row]->setPalette(palette);
    }
}

void UserInterfaceSettingsWindow::ChooseColour(int index)
{
    // Starts from the stored colour without its top byte, so the dialog opens on the current
    // choice.
    const QColor chosen = QColorDialog::getColor(ColorFromBgr(m_presenter.State().colours[size_t(index)] & 0xFFFFFF),
                                                 this, QString(), QColorDialog::DontUseNativeDialog);
    // An invalid colour means the dialog was cancelled.
    if (!chosen.isValid())
        return;
    m_presenter.OnColourChosen(index, BgrFromColor(chosen));
    Show();
}

void UserInterfaceSettingsWindow::PickFile(int picture, const QString& path)
{
    // Show() runs only if the presenter took the file; otherwise the widgets stay untouched.
    if (m_presenter.OnPickFile(picture, path.toStdString()))
        Show();
}

void UserInterfaceSettingsWindow::accept()
{
    // Reads the fields once more, so OnOK() judges exactly what is on screen. If it returns false
    // the window stays open with the input intact.
    UserInterfaceSettingsState& s = m_presenter.State();
    s.verticalSpacing = m_vertical->text().toStdString();
    s.horizontalSpacing = m_horizontal->text().toStdString();
    for (int i = 0; i < kInterfacePictures; ++i)
        s.pictures[size_t(i)].text = m_pictures[size_t(i)]->currentText().toStdString();
    if (m_presenter.OnOK())
        QDialog::accept();
}
