/*
 * Builds the system settings form, largely from a table of rows, and moves values between its
 * widgets and the presenter's state. Slot i of m_edits and slot i of the state's edits belong
 * together, so the constructor has to fill the slots before Show walks through them. Show writes
 * the state out after OnInit and Collect reads it back on OK, while gain and colours reach the
 * presenter as they change. A timer refreshes the colour sample and closes the dialog when the
 * login ends.
 */
#include "pemberly/editors/views/systemsettingswindow.h"

#include "pemberly/editors/views/settingswidgets.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// One labelled edit of the form. The enum value is its slot in m_edits and in the state's edits,
// so the order of rows on screen is free.
struct EditRow {
    SystemSettingsEdit edit;
    const char* caption;
    const char* objectName;
    int maxLength;
};

// Sizes both arrays below, which pair titles and rows by index. The constructor tests the indexes
// too, so moving a group means changing those tests.
constexpr int kGroupCount = 5;
const char* const kGroups[kGroupCount] = {"Master System Administrator", "Primary Server Network Settings",
                                          "Secondary (Failover) Server Network Settings", "Trunking Network Settings",
                                          "Telephone Interface Network Settings"};

// A value listed twice would replace the first edit's pointer in m_edits, and a value left out
// would leave its slot without an edit for Show and Collect to use. The two failover edits are not
// listed here; the constructor makes them itself.
const std::vector<EditRow> kGroupRows[kGroupCount] = {
    {{SS_LOGIN_NAME, "Login Name:", "loginNameEdit", kLoginTextChars},
     {SS_LOGIN_PASSWORD, "Login Password:", "loginPasswordEdit", kLoginTextChars}},
    {{SS_PRIMARY_ADDRESS, "Server IP Address (Local Network Interface)", "primaryAddressEdit", kAddressTextChars},
     {SS_PRIMARY_NAT_ADDRESS, "Server NAT IP Address", "primaryNatAddressEdit", kAddressTextChars},
     {SS_PRIMARY_DATA_PORT, "Server IP Ports for Client Data", "primaryDataPortEdit", kPortTextChars},
     {SS_PRIMARY_AUDIO_PORT, "Server IP Ports for Client Audio", "primaryAudioPortEdit", kPortTextChars},
     {SS_SIP_PORT, "Server IP Ports for SIP Data", "sipPortEdit", kPortTextChars},
     {SS_RTP_AUDIO_BASE_PORT, "Server IP Ports for RTP Audio Base", "rtpAudioBasePortEdit", kPortTextChars},
     {SS_SIP_DOMAIN, "Server SIP Domain Name", "sipDomainEdit", kSipDomainChars}},
    {{SS_SECONDARY_ADDRESS, "Server IP Address", "secondaryAddressEdit", kAddressTextChars},
     {SS_SECONDARY_NAT_ADDRESS, "Server NAT IP Address", "secondaryNatAddressEdit", kAddressTextChars},
     {SS_SECONDARY_DATA_PORT, "Server IP Port for KAMO Client Data", "secondaryDataPortEdit", kPortTextChars},
     {SS_SECONDARY_AUDIO_PORT, "Server IP Port for KAMO Client Audio", "secondaryAudioPortEdit", kPortTextChars},
     {SS_FAILOVER_DATA_PORT, "Server IP Port for Failover Data", "failoverDataPortEdit", kPortTextChars}},
    {{SS_TRUNK_INTERFACE_ADDRESS, "Server IP Address (Local Network Interface)", "trunkInterfaceAddressEdit",
      kAddressTextChars},
     {SS_TRUNK_MAIN_ADDRESS, "ZEB Trunk Master Main IP Address", "trunkMainAddressEdit", kAddressTextChars},
     {SS_TRUNK_BACKUP_ADDRESS, "ZEB Trunk Master Backup IP Address", "trunkBackupAddressEdit", kAddressTextChars},
     {SS_TRUNK_MAIN_PORT, "ZEB Trunk Master Main IP Port", "trunkMainPortEdit", kPortTextChars},
     {SS_TRUNK_BACKUP_PORT, "ZEB Trunk Master Backup IP Port", "trunkBackupPortEdit", kPortTextChars}},
    {{SS_TIF_INTERFACE_ADDRESS, "Server IP Address (Local Network Interface)", "tifInterfaceAddressEdit",
      kAddressTextChars},
     {SS_TIF_MAIN_ADDRESS, "ZEB Master Controller Main IP Address", "tifMainAddressEdit", kAddressTextChars},
     {SS_TIF_BACKUP_ADDRESS, "ZEB Master Controller Backup IP Address", "tifBackupAddressEdit", kAddressTextChars},
     {SS_TIF_MAIN_PORT, "ZEB Master Controller Main IP Port", "tifMainPortEdit", kPortTextChars},
     {SS_TIF_BACKUP_PORT, "ZEB Master Controller Backup IP Port", "tifBackupPortEdit", kPortTextChars}},
};

} // namespace

// Packs red into the lowest byte, green into the next and blue into the third, leaving the top
// byte zero and dropping alpha. Red 255, green 128, blue 0 gives 0x000080FF.
uint32_t BgrFromColor(const QColor& color)
{
    return uint32_t(color.red()) | uint32_t(color.green()) << 8 | uint32_t(color.blue()) << 16;
}

// The inverse of BgrFromColor: 0x000080FF gives red 255, green 128, blue 0. The shift binds
// tighter than the mask, so each byte is moved down before it is cut out; the top byte is ignored.
QColor ColorFromBgr(uint32_t bgr)
{
    return QColor(int(bgr & 0xFF), int(bgr >> 8 & 0xFF), int(bgr >> 16 & 0xFF));
}

// Creates the widgets first, then has the presenter fill its state, shows it and starts the timer.
// Show and ShowSample use the widgets without null checks, so neither may run earlier.
SystemSettingsWindow::SystemSettingsWindow(CServerConnection& connection, IConsolePrompts& prompts, bool debug,
                                           QWidget* parent)
    : QDialog(parent), m_presenter(connection, prompts, debug)
{
    setObjectName("systemSettingsWindow");
    // Shared by the port edits and owned by the window, since setValidator does not take
    // ownership. It limits the characters, not the number's range, and lets an empty field pass.
    auto* portDigits = new QRegularExpressionValidator(QRegularExpression("[0-9]*"), this);
    // Groups 0 to 2 go into the left column, 3 and 4 into the right one, followed there by the
    // groups built after the loop.
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    for (int g = 0; g < kGroupCount; ++g) {
        auto* group = new QGroupBox(kGroups[g], this);
        auto* form = new QFormLayout(group);
        for (const EditRow& row : kGroupRows[g]) {
            QLineEdit* edit = NamedEdit(group, row.objectName, row.maxLength);
            // The length limit doubles as the mark of a port field, so a new row given
            // kPortTextChars accepts digits only.
            if (row.maxLength == kPortTextChars && row.edit != SS_FAILOVER_DELAY)
                edit->setValidator(portDigits);
            m_edits[row.edit] = edit;
            form->addRow(row.caption, edit);
        }
        // Extra boxes go below the rows of groups 0, 1 and 3. The password edit can be used here
        // because the loop above has just created it.
        if (g == 0) {
            m_edits[SS_LOGIN_PASSWORD]->setEchoMode(QLineEdit::Password);
            m_showPassword = NamedCheck(group, "Show", "showPasswordBox");
            form->addRow("", m_showPassword);
            connect(m_showPassword, &QCheckBox::toggled, this, [this](bool on) {
                // The echo mode changes only what is displayed; text() returns the real password
                // in both modes, so Collect does not depend on this box.
                m_edits[SS_LOGIN_PASSWORD]->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
            });
        } else if (g == 1) {
            m_disableDomainAuthentication = NamedCheck(group, "Disable Domain Authentication", "disableDomainAuthenticationBox");
            form->addRow("", m_disableDomainAuthentication);
        } else if (g == 3) {
            m_fourCharacterAlphas = NamedCheck(group, "Use only 4 character alphas", "fourCharacterAlphasBox");
            form->addRow("", m_fourCharacterAlphas);
        }
        (g < 3 ? left : right)->addWidget(group);
    }

    auto* audio = new QGroupBox("Audio Settings", this);
    auto* audioForm = new QFormLayout(audio);
    m_sampleRate = new QComboBox(audio);
    m_sampleRate->setObjectName("sampleRateList");
    audioForm->addRow("Audio Mix Sample Rate", m_sampleRate);
    auto* gainRow = new QHBoxLayout;
    m_gain = new QSlider(Qt::Horizontal, audio);
    m_gain->setObjectName("gainSlider");
    m_gain->setRange(0, 3);
    m_gainText = new QLabel(audio);
    m_gainText->setObjectName("gainText");
    m_gainText->setMinimumWidth(50);
    gainRow->addWidget(m_gain);
    gainRow->addWidget(m_gainText);
    audioForm->addRow("Audio Output Level Gain (Post-Mix)", gainRow);
    // OnGainMoved must run before gainText is read, since the label shows what the presenter made
    // of the position. As the step is passed on here, Collect does not read the slider.
    connect(m_gain, &QSlider::valueChanged, this, [this](int position) {
        m_presenter.OnGainMoved(position);
        m_gainText->setText(Q(m_presenter.State().gainText));
    });
    right->addWidget(audio);

    auto* voice = new QGroupBox("Voice Activity Indication", this);
    auto* voiceRow = new QHBoxLayout(voice);
    voiceRow->addWidget(new QLabel("Voice Activity Indication Color", voice));
    auto* textButton = new QPushButton("Text", voice);
    textButton->setObjectName("voiceActivityTextButton");
    auto* backgroundButton = new QPushButton("Background", voice);
    backgroundButton->setObjectName("voiceActivityBackgroundButton");
    m_sample = new QLabel("Sample", voice);
    m_sample->setObjectName("voiceActivitySample");
    m_sample->setAlignment(Qt::AlignCenter);
    m_sample->setMinimumWidth(80);
    // Lets the label paint the palette's Window colour, which ShowSample sets, behind its text.
    m_sample->setAutoFillBackground(true);
    voiceRow->addWidget(textButton);
    voiceRow->addWidget(backgroundButton);
    voiceRow->addWidget(m_sample);
    connect(textButton, &QPushButton::clicked, this, [this] { ChooseColour(true); });
    connect(backgroundButton, &QPushButton::clicked, this, [this] { ChooseColour(false); });
    right->addWidget(voice);

    auto* failover = new QGroupBox("Failover Settings", this);
    auto* failoverForm = new QFormLayout(failover);
    // Made outside the row table, with its own length limit and no digit validator, but it still
    // has to fill its slot in m_edits.
    m_edits[SS_FAILOVER_DELAY] = NamedEdit(failover, "failoverDelayEdit", 19);
    failoverForm->addRow("Failover Activation Delay (seconds)", m_edits[SS_FAILOVER_DELAY]);
    m_failback = new QComboBox(failover);
    m_failback->setObjectName("failbackList");
    // The position in this array is the value kept as failbackType, so reordering the entries
    // would change what a stored index means.
    for (const char* type : CSystemSettingsDlg::kFailbackTypes)
        m_failback->addItem(type);
    failoverForm->addRow("Automatic Failback", m_failback);
    // Five characters are just enough for a time such as 23:45.
    m_edits[SS_FAILBACK_TIME] = NamedEdit(failover, "failbackTimeEdit", 5);
    failoverForm->addRow("(hh:mm)", m_edits[SS_FAILBACK_TIME]);
    right->addWidget(failover);

    auto* general = new QGroupBox("General Settings", this);
    auto* generalLayout = new QVBoxLayout(general);
    auto* batteryRow = new QHBoxLayout;
    batteryRow->addWidget(new QLabel("Audible Battery Status Message Levels", general));
    // Six names in the order of the captions made below, so m_battery must not have more than six
    // entries.
    static const char* const kBatteryNames[6] = {"battery5Box", "battery10Box", "battery15Box",
                                                 "battery20Box", "battery25Box", "battery30Box"};
    for (size_t i = 0; i < m_battery.size(); ++i) {
        // The caption follows from the index: 0 gives 5%, 5 gives 30%. arg() replaces %1 and
        // leaves the last percent sign. The temporary string behind qPrintable lives until the
        // call ends, by which time the check box has its own copy.
        m_battery[i] = NamedCheck(general, qPrintable(QString("%1%").arg(5 * (i + 1))), kBatteryNames[i]);
        batteryRow->addWidget(m_battery[i]);
    }
    generalLayout->addLayout(batteryRow);
    m_allowSelfAssignment = NamedCheck(general, "Allow Assignment of Selector for 'Self'", "allowSelfAssignmentBox");
    generalLayout->addWidget(m_allowSelfAssignment);
    right->addWidget(general);
    left->addStretch();
    right->addStretch();

    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("okButton");
    ok->setDefault(true);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("cancelButton");
    // OK goes to this class's accept, which can refuse to close; Cancel closes without collecting
    // anything from the widgets.
    connect(ok, &QPushButton::clicked, this, &SystemSettingsWindow::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left);
    columns->addLayout(right);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    layout->addLayout(buttons);
    // Ties the window to the layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    m_presenter.OnInit();
    setWindowTitle(Q(m_presenter.State().title));
    Show();
    auto* watch = new QTimer(this);
    // Only the sample is refreshed here, so a change of sampleVisible shows within about a tenth
    // of a second. A full Show would overwrite what the operator is typing.
    connect(watch, &QTimer::timeout, this, [this] {
        if (m_presenter.IsLoginEnded())
            reject();
        else
            ShowSample();
    });
    watch->start(100);
}

// Overwrites the fields from the state, including text typed but not yet collected, so it belongs
// right after OnInit and not in the timer.
void SystemSettingsWindow::Show()
{
    const SystemSettingsState& s = m_presenter.State();
    for (int i = 0; i < kSystemSettingsEdits; ++i)
        m_edits[size_t(i)]->setText(Q(s.edits[size_t(i)]));
    m_disableDomainAuthentication->setChecked(s.disableDomainAuthentication);
    m_fourCharacterAlphas->setChecked(s.fourCharacterAlphas);
    m_allowSelfAssignment->setChecked(s.allowSelfAssignment);
    for (size_t i = 0; i < m_battery.size(); ++i)
        m_battery[i]->setChecked(s.batteryLevels[i]);
    // Cleared first so that another call would not double the entries. The index is set after the
    // items are added, because it can only select an item that exists.
    m_sampleRate->clear();
    for (const std::string& rate : s.sampleRates)
        m_sampleRate->addItem(Q(rate));
    m_sampleRate->setCurrentIndex(s.sampleRate);
    m_gain->setValue(s.gainStep);
    // Needed besides the slider's handler: valueChanged fires only when the value differs, so a
    // gain step of 0 on a new slider, already at 0, would leave the label empty.
    m_gainText->setText(Q(s.gainText));
    m_failback->setCurrentIndex(s.failbackType);
    ShowSample();
}

void SystemSettingsWindow::ShowSample()
{
    const SystemSettingsState& s = m_presenter.State();
    // Blanked rather than hidden: the field keeps its place in the fixed-size window.
    m_sample->setText(s.sampleVisible ? "Sample" : "");
    m_sample->setAutoFillBackground(s.sampleVisible);
    // palette() gives a copy, so the changed palette has to be set back. Window is the background
    // role and WindowText the colour of the letters.
    QPalette palette = m_sample->palette();
    palette.setColor(QPalette::Window, ColorFromBgr(s.voiceActivityBackgroundColour));
    palette.setColor(QPalette::WindowText, ColorFromBgr(s.voiceActivityTextColour));
    m_sample->setPalette(palette);
}

// Lets the operator pick the text colour when text is true, otherwise the background colour. The
// dialog opens on the present colour. Cancelling returns an invalid colour, which leaves the state
// as it was.
void SystemSettingsWindow::ChooseColour(bool text)
{
    const SystemSettingsState& s = m_presenter.State();
    const QColor chosen = QColorDialog::getColor(
        ColorFromBgr(text ? s.voiceActivityTextColour : s.voiceActivityBackgroundColour), this);
    if (!chosen.isValid())
        return;
    if (text)
        m_presenter.SetVoiceActivityTextColour(BgrFromColor(chosen));
    else
        m_presenter.SetVoiceActivityBackgroundColour(BgrFromColor(chosen));
    ShowSample();
}

// The counterpart of Show for values that only the widgets hold; gain and colours are left out
// because the presenter has them already. An empty sample rate list gives the index -1.
void SystemSettingsWindow::Collect()
{
    SystemSettingsState& s = m_presenter.State();
    for (int i = 0; i < kSystemSettingsEdits; ++i)
        s.edits[size_t(i)] = m_edits[size_t(i)]->text().toStdString();
    s.disableDomainAuthentication = m_disableDomainAuthentication->isChecked();
    s.fourCharacterAlphas = m_fourCharacterAlphas->isChecked();
    s.allowSelfAssignment = m_allowSelfAssignment->isChecked();
    for (size_t i = 0; i < m_battery.size(); ++i)
        s.batteryLevels[i] = m_battery[i]->isChecked();
    s.sampleRate = m_sampleRate->currentIndex();
    s.failbackType = m_failback->currentIndex();
}

// Lets OK close the dialog only when the presenter accepts the values. On a refusal the window
// stays open with the input intact, and the focus moves to the edit the presenter names. An index
// outside the edits, such as -1, moves nothing.
void SystemSettingsWindow::accept()
{
    // OnOK works on the state, so the widgets have to be read into it first.
    Collect();
    if (m_presenter.OnOK()) {
        // Calls the base class by name, because a plain accept() would come back to this method.
        QDialog::accept();
        return;
    }
    const int focus = m_presenter.State().focus;
    if (focus >= 0 && focus < kSystemSettingsEdits)
        m_edits[size_t(focus)]->setFocus();
}
