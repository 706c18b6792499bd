/*
 * Edits the options of one client through one of three forms, chosen by the dialog template, with
 * the geo mapping rows below each. Input goes through Collect into the presenter's fields, the
 * presenter reacts, and Show writes its state back with the enabled states and markers. Only the
 * chosen form's widgets are created, so Collect and Show test a widget of each form before
 * touching the rest. A periodic tick lets the presenter load data and redraws when the load
 * completes or the number of sound files changes.
 */
#include "pemberly/editors/views/clientoptionswindow.h"

#include "pemberly/editors/views/editorwindowresult.h"
#include "pemberly/editors/views/optionwidgets.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Stems of the object names, in PanelOptionCheck order, because BuildPanelForm casts the index to
// that enum. Index 0 yields administratorPrivilegesCheck for the box and
// administratorPrivilegesMarker for its marker. The array must be full: a missing entry would be a
// null pointer, from which no std::string can be built.
constexpr std::array<const char*, kPanelCheckCount> kPanelCheckNames = {
    "administratorPrivileges", "hideDisabledSelectors", "hideSelectorLegends", "voiceActivityIndication",
    "splitSelectorCenterZone", "ringToneDisable",       "automaticPageSwitch", "selectorActivationMessages",
    "connectionSounds",        "batteryStatusMessages", "partyLineButton",     "selectorVolumeButtons",
    "dialPadButton",           "selectorAssignmentButton", "revealInactiveSelectorsButton", "geoMappingButton",
    "selectorRelocationButton", "restartInBackground", "operateAsBeltpack", "headsetOnly"};
// Same scheme for the SIP form, in SipOptionCheck order.
constexpr std::array<const char*, kSipCheckCount> kSipCheckNames = {"sendSdpWithInvite", "useSdpForRtpDestination",
                                                                    "useRtpForVoiceActivity", "use16KhzG722Timestamp"};
// Names and labels share one index, which is cast to SipSessionList when a choice is reported;
// reordering one table means reordering the other.
constexpr std::array<const char*, kSipSessionListCount> kSessionListNames = {
    "inboundActivationCombo", "inboundDeactivationCombo", "outboundActivationCombo", "outboundDeactivationCombo"};
constexpr std::array<const char*, kSipSessionListCount> kSessionListLabels = {
    "Inbound Session Activation", "Inbound Session Deactivation", "Outbound Session Activation",
    "Outbound Session Deactivation"};

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string Text(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

// Gives each text its position as data, so three texts carry 0, 1 and 2 and the data equals the
// row in the combo box.
std::vector<ChoiceItem> Entries(const char* const* texts, size_t count)
{
    std::vector<ChoiceItem> items;
    for (size_t i = 0; i < count; ++i)
        items.push_back({int(i), texts[i]});
    return items;
}

} // namespace

ClientOptionsWindow::ClientOptionsWindow(CServerConnection& connection, IConsolePrompts& prompts, int dialogTemplate,
                                         int client, QWidget* parent)
    : QDialog(parent), m_connection(connection), m_presenter(connection, prompts, dialogTemplate, client)
{
    setObjectName("clientOptionsWindow");
    // Kept as a callable member so that PickSound does not depend on the file dialog itself. A
    // cancelled dialog gives an empty string.
    m_chooseFile = [this] {
        return QFileDialog::getOpenFileName(this, QString(), QString(), "Sound Files (*.WAV)").toStdString();
    };
    auto* selected = new QGroupBox("Selected Client", this);
    m_clientLine = new QLabel(selected);
    m_clientLine->setObjectName("clientLine");
    (new QVBoxLayout(selected))->addWidget(m_clientLine);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(selected);
    // 637 selects the SIP form, 636 the video form, and every other value falls through to the
    // panel form.
    layout->addWidget(dialogTemplate == 637 ? BuildSipForm() : dialogTemplate == 636 ? BuildVideoForm() : BuildPanelForm());
    layout->addWidget(BuildGeoRows());

    const OkCancelRow okCancel = MakeOkCancelRow(this, "options");
    m_ok = okCancel.ok;
    auto* cancel = okCancel.cancel;
    auto* buttons = okCancel.row;
    layout->addLayout(buttons);
    // Collects first because a combo box without a handler, such as the RTSP method, reaches the
    // presenter only through Collect.
    connect(m_ok, &QPushButton::clicked, this, [this] {
        Collect();
        m_presenter.OnOK();
        Finish();
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        m_presenter.OnCancel();
        Finish();
    });

    RestoreWindowPosition(*this, connection.Profile(), "ClientConfigurationOptions", false);
    // Has to follow the form builders: Show writes to the geo rows and the client line without
    // testing whether they exist.
    m_presenter.OnInit();
    Show();
    m_tick = StartEditorTick(
        *this,
        [this] {
            // Read before OnTick, since the call itself may complete the load; comparing before
            // and after catches the one tick in which that happens.
            const bool loading = !m_presenter.State().loaded;
            m_presenter.OnTick();
            // Reports whether a redraw is due. If 0 sound files were shown on the SIP form and the
            // state now has 12, this is true; ShowSipForm then records 12 and the next tick is
            // quiet. Redrawing on every tick would put the state over text still being typed.
            return (loading && m_presenter.State().loaded) || m_presenter.State().soundFiles.size() != m_shownSoundFiles;
        },
        [this] { Show(); }, [this] { return m_presenter.Result(); });
}

ClientOptionsWindow::~ClientOptionsWindow()
{
    SaveWindowPosition(*this, m_connection.Profile(), "ClientConfigurationOptions", false);
}

// Creates a field whose changes are processed when editing ends, by Return or loss of focus, and
// not on each keystroke, so a half-typed number is never reported. Every field made here shares
// the one presenter call, including those that hold plain text.
QLineEdit* ClientOptionsWindow::Edit(const char* objectName, int maxLength)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(objectName);
    edit->setMaxLength(maxLength);
    connect(edit, &QLineEdit::editingFinished, this, [this] {
        // Stores the text first, as the Show below writes the state back into the same fields.
        Collect();
        m_presenter.OnNumbersEdited();
        Show();
    });
    return edit;
}

// Puts one row into a grid: label in column 0, field in column 1 and an optional marker in column
// 2. The label is returned for callers that later rename or disable it along with its field.
QLabel* ClientOptionsWindow::Label(QGridLayout* grid, int row, const char* text, QWidget* field, QLabel* marker)
{
    auto* label = new QLabel(text, this);
    grid->addWidget(label, row, 0);
    grid->addWidget(field, row, 1);
    if (marker)
        grid->addWidget(marker, row, 2);
    return label;
}

// Builds in two passes: first every check box and marker in enum order, then the groups that place
// them in display order. The array index thus stays equal to the enum value wherever a box appears
// on screen.
QWidget* ClientOptionsWindow::BuildPanelForm()
{
    auto* page = new QWidget(this);
    auto* columns = new QHBoxLayout(page);
    columns->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < kPanelCheckCount; ++i) {
        Check& c = m_panelChecks[size_t(i)];
        c.box = new QCheckBox(kPanelCheckTexts[size_t(i)], this);
        c.box->setObjectName(Q(std::string(kPanelCheckNames[size_t(i)]) + "Check"));
        c.marker = MarkerLabel(this, std::string(kPanelCheckNames[size_t(i)]) + "Marker");
        // The index is captured by value, so each box reports its own check after the loop has
        // ended.
        connect(c.box, &QCheckBox::toggled, this, [this, i](bool on) {
            // The handler ends in Show, which would otherwise replace a time typed in one of the
            // fields but not yet collected.
            Collect();
            m_presenter.OnPanelCheck(PanelOptionCheck(i), on);
            Show();
        });
    }
    // Places the listed boxes in a titled group. A box missing from all the lists would still be a
    // child of the dialog but have no place in a layout. The lists below hold 9, 7, 3 and 1
    // checks, which together make 20.
    auto group = [this](const char* title, std::initializer_list<PanelOptionCheck> checks) {
        auto* box = new QGroupBox(title, this);
        auto* grid = new QGridLayout(box);
        for (PanelOptionCheck check : checks) {
            // A new QGridLayout already reports one row, so the first check goes to row 1, the
            // next to row 2, and row 0 stays empty.
            const int row = grid->rowCount();
            grid->addWidget(m_panelChecks[check].box, row, 0);
            grid->addWidget(m_panelChecks[check].marker, row, 1);
        }
        return std::pair{box, grid};
    };
    auto [panel, panelGrid] = group("Control Panel Options",
                                    {PANEL_CHECK_HIDE_DISABLED_SELECTORS, PANEL_CHECK_HIDE_SELECTOR_LEGENDS,
                                     PANEL_CHECK_VOICE_ACTIVITY_INDICATION, PANEL_CHECK_SPLIT_SELECTOR_CENTER_ZONE,
                                     PANEL_CHECK_RING_TONE_DISABLE, PANEL_CHECK_AUTOMATIC_PAGE_SWITCH,
                                     PANEL_CHECK_SELECTOR_ACTIVATION_MESSAGES, PANEL_CHECK_CONNECTION_SOUNDS,
                                     PANEL_CHECK_BATTERY_STATUS_MESSAGES});
    auto [buttons, buttonsGrid] = group("Control Panel Function Buttons",
                                        {PANEL_CHECK_PARTY_LINE_ASSIGNMENT_BUTTON, PANEL_CHECK_SELECTOR_VOLUME_BUTTONS,
                                         PANEL_CHECK_DIAL_PAD_BUTTON, PANEL_CHECK_SELECTOR_ASSIGNMENT_BUTTON,
                                         PANEL_CHECK_REVEAL_INACTIVE_SELECTORS_BUTTON, PANEL_CHECK_GEO_MAPPING_BUTTON,
                                         PANEL_CHECK_SELECTOR_RELOCATION_BUTTON});
    auto [ios, iosGrid] = group("Control Panel for iOS Options", {PANEL_CHECK_RESTART_IN_BACKGROUND,
                                                                  PANEL_CHECK_OPERATE_AS_BELTPACK, PANEL_CHECK_HEADSET_ONLY});
    auto [device, deviceGrid] = group("Control Panel / Device Interface Options", {PANEL_CHECK_ADMINISTRATOR_PRIVILEGES});
    m_vadTime = Edit("vadTimeEdit", 49);
    m_vadMarker = MarkerLabel(this, "vadTimeMarker");
    m_connectionTimeout = Edit("connectionTimeoutEdit", 49);
    m_connectionTimeoutMarker = MarkerLabel(this, "connectionTimeoutMarker");
    auto* numbers = new QGridLayout;
    Label(numbers, 0, "Voice Activity Detection Time In Ms", m_vadTime, m_vadMarker);
    Label(numbers, 1, "Connection Timeout In Ms", m_connectionTimeout, m_connectionTimeoutMarker);
    // Goes below the single check of this group and spans both of its columns, which leaves the
    // time fields a grid of their own with three columns.
    deviceGrid->addLayout(numbers, deviceGrid->rowCount(), 0, 1, 2);
    auto* left = new QVBoxLayout;
    left->addWidget(panel);
    left->addWidget(device);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(buttons);
    right->addWidget(ios);
    right->addStretch();
    columns->addLayout(left);
    columns->addLayout(right);
    (void)panelGrid;
    (void)buttonsGrid;
    (void)iosGrid;
    return page;
}

// Lays out two columns: the general SIP options, numbered by a running row counter, and the trunk
// options with fixed row numbers.
QWidget* ClientOptionsWindow::BuildSipForm()
{
    auto* page = new QWidget(this);
    auto* columns = new QHBoxLayout(page);
    columns->setContentsMargins(0, 0, 0, 0);
    auto* options = new QGroupBox("SIP Options", this);
    auto* grid = new QGridLayout(options);
    int row = 0;
    for (int list = 0; list < kSipSessionListCount; ++list) {
        auto* combo = new QComboBox(this);
        combo->setObjectName(kSessionListNames[size_t(list)]);
        // Filled with no choice selected; the first Show supplies the index from the state. The
        // length of 3 is repeated in ShowSipForm and has to agree with it.
        FillChoices(combo, Entries(kSipSessionEntries[size_t(list)].data(), 3), -1);
        m_sessionLists[size_t(list)] = combo;
        m_sessionMarkers[size_t(list)] = MarkerLabel(this, std::string(kSessionListNames[size_t(list)]) + "Marker");
        Label(grid, row++, kSessionListLabels[size_t(list)], combo, m_sessionMarkers[size_t(list)]);
        // Listens to activated, which only a user's choice emits, so setting an index from code
        // does not come back as a choice.
        connect(combo, &QComboBox::activated, this, [this, list](int index) {
            Collect();
            m_presenter.OnSessionList(SipSessionList(list), index);
            Show();
        });
    }
    // Also serves as the sign that the SIP form was built: Collect and Show test this pointer
    // before they use the other SIP widgets.
    m_dialSequence = Edit("dialSequenceEdit", 25);
    Label(grid, row++, "Automatic Dial Sequence", m_dialSequence);
    for (int i = 0; i < kSipCheckCount; ++i) {
        Check& c = m_sipChecks[size_t(i)];
        c.box = new QCheckBox(kSipCheckTexts[size_t(i)], this);
        c.box->setObjectName(Q(std::string(kSipCheckNames[size_t(i)]) + "Check"));
        c.marker = MarkerLabel(this, std::string(kSipCheckNames[size_t(i)]) + "Marker");
        grid->addWidget(c.box, row, 0, 1, 2);
        // The row advances here and not in the line above, because the box and its marker share a
        // row: the box spans columns 0 and 1, the marker sits in column 2.
        grid->addWidget(c.marker, row++, 2);
        connect(c.box, &QCheckBox::toggled, this, [this, i](bool on) {
            Collect();
            m_presenter.OnSipCheck(SipOptionCheck(i), on);
            Show();
        });
    }
    m_rtpTimeout = Edit("rtpTimeoutEdit", 10);
    Label(grid, row++, "RTP Timeout In Seconds", m_rtpTimeout);
    m_keepAlive = new QComboBox(this);
    m_keepAlive->setObjectName("keepAliveCombo");
    FillChoices(m_keepAlive, Entries(kKeepAliveEntries.data(), kKeepAliveEntries.size()), -1);
    Label(grid, row++, "RTP Keep Alive Method", m_keepAlive);
    connect(m_keepAlive, &QComboBox::activated, this, [this](int index) {
        Collect();
        m_presenter.OnKeepAliveMethod(index);
        Show();
    });
    m_payloadType = Edit("payloadTypeEdit", 10);
    // The label is kept because ShowSipForm enables and disables it together with the field.
    m_payloadTypeLabel = Label(grid, row++, "Type", m_payloadType);
    m_sessionExpiration = Edit("sessionExpirationEdit", 10);
    Label(grid, row++, "SIP Session Expiration Time In Seconds", m_sessionExpiration);
    // The panel form assigns the same two members. Only one of the forms is built, so Collect can
    // read the time without knowing which one it was.
    m_vadTime = Edit("vadTimeEdit", 49);
    m_vadMarker = MarkerLabel(this, "vadTimeMarker");
    Label(grid, row++, "Voice Activity Detection Validation Time In Ms", m_vadTime, m_vadMarker);
    m_vadOffDelay = Edit("vadOffDelayEdit", 10);
    Label(grid, row++, "Voice Activity Detection Off Delay Time In Ms", m_vadOffDelay);
    const char* soundLabels[] = {"Call Notification Ring Tone", "Auto-Answer Notification Message"};
    const char* soundNames[] = {"ringToneCombo", "answerSoundCombo"};
    const char* buttonNames[] = {"ringToneButton", "answerSoundButton"};
    for (int sound = 0; sound < kSoundFileCount; ++sound) {
        auto* combo = new QComboBox(this);
        combo->setObjectName(soundNames[sound]);
        // Editable, so a name that is not among the listed sound files can be typed or shown. No
        // signal is connected; the text reaches the presenter with the next Collect.
        combo->setEditable(true);
        combo->setMinimumWidth(180);
        auto* button = new QPushButton("...", this);
        button->setObjectName(buttonNames[sound]);
        button->setMaximumWidth(32);
        auto* field = new QWidget(this);
        auto* line = new QHBoxLayout(field);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(combo, 1);
        line->addWidget(button);
        Label(grid, row++, soundLabels[sound], field);
        m_sounds[size_t(sound)] = combo;
        m_soundButtons[size_t(sound)] = button;
        connect(button, &QPushButton::clicked, this, [this, sound] { PickSound(SoundFile(sound)); });
    }
    m_autoAnswerDelay = Edit("autoAnswerDelayEdit", 10);
    m_autoAnswerDelayMarker = MarkerLabel(this, "autoAnswerDelayMarker");
    Label(grid, row++, "Auto-Answer DelayTime In Ms", m_autoAnswerDelay, m_autoAnswerDelayMarker);
    m_accessCode = Edit("accessCodeEdit", 10);
    Label(grid, row++, "Auto-Answer Access Code", m_accessCode);
    m_prefix = Edit("prefixEdit", 1);
    Label(grid, row++, "Internal SIP Client User Name Prefix", m_prefix);
    // Two one-character fields share a row, activation before the slash and deactivation after it.
    m_digitOn = Edit("digitOnActivationEdit", 1);
    m_digitOff = Edit("digitOnDeactivationEdit", 1);
    auto* digits = new QWidget(this);
    auto* digitLine = new QHBoxLayout(digits);
    digitLine->setContentsMargins(0, 0, 0, 0);
    digitLine->addWidget(m_digitOn);
    digitLine->addWidget(new QLabel("/", this));
    digitLine->addWidget(m_digitOff);
    Label(grid, row++, "Digits to send on Talk Activation / Deactivation", digits);

    auto* trunk = new QGroupBox("SIP Direct IP Trunk / Registered Trunk Options", this);
    auto* trunkGrid = new QGridLayout(trunk);
    m_targetUser = Edit("targetUserNameEdit", 60);
    m_primaryHost = Edit("targetPrimaryHostEdit", 60);
    m_secondaryHost = Edit("targetSecondaryHostEdit", 60);
    m_proxy = Edit("proxyEdit", 50);
    m_registrationExpiration = Edit("registrationExpirationEdit", 10);
    m_stun = Edit("stunEdit", 50);
    for (QLineEdit* edit : {m_targetUser, m_primaryHost, m_secondaryHost, m_proxy, m_registrationExpiration, m_stun})
        edit->setMinimumWidth(200);
    // The order is relied on later: ShowSipForm pairs these labels with a list of fields in the
    // same order and treats index 3, the proxy, separately.
    m_trunkLabels = {Label(trunkGrid, 0, "SIP Target User Name", m_targetUser),
                     Label(trunkGrid, 1, "SIP Target Primary Host Name", m_primaryHost),
                     Label(trunkGrid, 2, "SIP Target Secondary Host Name", m_secondaryHost),
                     Label(trunkGrid, 3, "SIP Target Proxy Server IP Address (optional)", m_proxy),
                     Label(trunkGrid, 4, "SIP Registration Expiration Time In Seconds", m_registrationExpiration),
                     Label(trunkGrid, 5, "STUN Server or Proxy IP Address", m_stun)};
    columns->addWidget(options);
    auto* right = new QVBoxLayout;
    right->addWidget(trunk);
    right->addStretch();
    columns->addLayout(right);
    return page;
}

QWidget* ClientOptionsWindow::BuildVideoForm()
{
    auto* box = new QGroupBox("RTSP Client Options", this);
    auto* grid = new QGridLayout(box);
    // Marks the video form as built for Collect and Show. The choice has no handler of its own and
    // is picked up by Collect.
    m_rtspMethod = new QComboBox(this);
    m_rtspMethod->setObjectName("rtspMethodCombo");
    FillChoices(m_rtspMethod, Entries(kRtspMethodEntries.data(), kRtspMethodEntries.size()), -1);
    Label(grid, 0, "RTSP Streaming Method", m_rtspMethod);
    m_rtspPort = Edit("rtspPortEdit", 9);
    Label(grid, 1, "IP Port for RTSP and RTP over HTTP ", m_rtspPort);
    m_rtspUri = Edit("rtspUriEdit", 180);
    m_rtspUri->setMinimumWidth(320);
    auto* uri = new QWidget(this);
    auto* uriLine = new QHBoxLayout(uri);
    uriLine->setContentsMargins(0, 0, 0, 0);
    // Only the initial text; Show replaces it with the prefix from the state and hides the label
    // when that is empty.
    m_uriPrefix = new QLabel("rtsp://", this);
    uriLine->addWidget(m_uriPrefix);
    uriLine->addWidget(m_rtspUri, 1);
    // Kept because Show also takes the label's text from the state.
    m_uriLabel = Label(grid, 2, "RTSP URI", uri);
    return box;
}

// Built for every template, which is why Collect and Show use the latitude and longitude fields
// without a test.
QWidget* ClientOptionsWindow::BuildGeoRows()
{
    auto* box = new QGroupBox("Geo Mapping ", this);
    auto* grid = new QGridLayout(box);
    m_geoDisable = new QCheckBox("Geo Mapping Disable", this);
    m_geoDisable->setObjectName("geoDisableCheck");
    grid->addWidget(m_geoDisable, 0, 0, 1, 2);
    connect(m_geoDisable, &QCheckBox::toggled, this, [this](bool on) {
        Collect();
        m_presenter.OnGeoDisable(on);
        Show();
    });
    m_latitude = Edit("latitudeEdit", 49);
    m_longitude = Edit("longitudeEdit", 49);
    m_latitudeLabel = Label(grid, 1, "Geo Mapping Latitude (Fixed Position)", m_latitude);
    m_longitudeLabel = Label(grid, 2, "Geo Mapping Longitude (Fixed Position)", m_longitude);
    return box;
}

// Collects before the file dialog opens, so typed values are already in the presenter if a tick
// redraws the window while the dialog is up. With no chooser set, or after a cancel, the presenter
// receives an empty name.
void ClientOptionsWindow::PickSound(SoundFile sound)
{
    Collect();
    m_presenter.OnPickSoundFile(sound, m_chooseFile ? m_chooseFile() : std::string());
    Show();
}

// Gathers the text fields, the sound names and the RTSP method. Check boxes, session lists and the
// keep-alive method are left out because their own handlers report them to the presenter.
void ClientOptionsWindow::Collect()
{
    ClientOptionsViewState& f = m_presenter.Fields();
    // Until the data is loaded, the fields on screen do not hold the client's values, and copying
    // them would overwrite the presenter's fields with blanks.
    if (!f.loaded)
        return;
    if (m_connectionTimeout)
        f.connectionTimeout = Text(m_connectionTimeout);
    // Tested apart from the form blocks around it, since both the panel form and the SIP form have
    // this field.
    if (m_vadTime)
        f.vadTime = Text(m_vadTime);
    if (m_dialSequence) {
        f.dialSequence = Text(m_dialSequence);
        f.rtpTimeout = Text(m_rtpTimeout);
        f.payloadType = Text(m_payloadType);
        f.sessionExpiration = Text(m_sessionExpiration);
        f.vadOffDelay = Text(m_vadOffDelay);
        f.autoAnswerDelay = Text(m_autoAnswerDelay);
        f.accessCode = Text(m_accessCode);
        f.prefix = Text(m_prefix);
        f.digitOnActivation = Text(m_digitOn);
        f.digitOnDeactivation = Text(m_digitOff);
        f.targetUserName = Text(m_targetUser);
        f.targetPrimaryHost = Text(m_primaryHost);
        f.targetSecondaryHost = Text(m_secondaryHost);
        f.proxy = Text(m_proxy);
        f.registrationExpiration = Text(m_registrationExpiration);
        f.stun = Text(m_stun);
        for (int sound = 0; sound < kSoundFileCount; ++sound)
            f.soundName[size_t(sound)] = m_sounds[size_t(sound)]->currentText().toStdString();
    }
    if (m_rtspMethod) {
        f.rtspMethod = m_rtspMethod->currentIndex();
        f.rtspPort = Text(m_rtspPort);
        f.rtspUri = Text(m_rtspUri);
    }
    f.latitude = Text(m_latitude);
    f.longitude = Text(m_longitude);
}

// Redraws the window from the state: the title and client line, the form that was built, then the
// geo rows. Handlers collect before calling it because it also writes the text fields.
void ClientOptionsWindow::Show()
{
    const ClientOptionsViewState& s = m_presenter.State();
    setWindowTitle(Q(s.title));
    m_clientLine->setText(Q(s.clientLine));
    // The first panel check stands for the whole panel form, as the others are created in the same
    // loop.
    if (m_panelChecks[0].box)
        ShowPanelForm();
    if (m_dialSequence)
        ShowSipForm();
    if (m_rtspMethod) {
        FillChoices(m_rtspMethod, Entries(kRtspMethodEntries.data(), kRtspMethodEntries.size()), s.rtspMethod);
        SetEditText(m_rtspPort, s.rtspPort);
        SetEditText(m_rtspUri, s.rtspUri);
        m_uriPrefix->setText(Q(s.uriPrefix));
        m_uriPrefix->setVisible(!s.uriPrefix.empty());
        m_uriLabel->setText(Q(s.uriLabel));
        m_rtspMethod->setEnabled(s.rtspRowsEnabled);
        m_rtspPort->setEnabled(s.rtspRowsEnabled);
    }
    // Must not emit toggled: the handler of this box calls the presenter and then Show, so a
    // normal change from here would re-enter this method.
    SetCheckedQuietly(m_geoDisable, s.geoDisable);
    // Stays disabled until loading is complete, whatever the state's own flag says; the coordinate
    // rows follow the same rule.
    m_geoDisable->setEnabled(s.loaded && s.geoDisableEnabled);
    // The casts give labels and edits one common pointer type, which the braced list needs.
    for (QWidget* w : {static_cast<QWidget*>(m_latitudeLabel), static_cast<QWidget*>(m_latitude),
                       static_cast<QWidget*>(m_longitudeLabel), static_cast<QWidget*>(m_longitude)})
        w->setEnabled(s.loaded && s.geoCoordinatesEnabled);
    SetEditText(m_latitude, s.latitude);
    SetEditText(m_longitude, s.longitude);
    m_ok->setEnabled(s.loaded);
}

// Requires the panel form, as it uses the boxes and time fields unchecked. The box array and the
// state's panelChecks share the PanelOptionCheck index.
void ClientOptionsWindow::ShowPanelForm()
{
    const ClientOptionsViewState& s = m_presenter.State();
    for (size_t i = 0; i < m_panelChecks.size(); ++i) {
        SetCheckedQuietly(m_panelChecks[i].box, s.panelChecks[i].checked);
        m_panelChecks[i].box->setEnabled(s.loaded && s.panelChecks[i].enabled);
        m_panelChecks[i].marker->setVisible(s.panelChecks[i].marker);
    }
    SetEditText(m_vadTime, s.vadTime);
    m_vadMarker->setVisible(s.vadMarker);
    SetEditText(m_connectionTimeout, s.connectionTimeout);
    m_connectionTimeoutMarker->setVisible(s.connectionTimeoutMarker);
}

// Requires the SIP form. Choices, checks and texts are written first; the sound names and trunk
// rows follow, as they need more than a plain copy.
void ClientOptionsWindow::ShowSipForm()
{
    const ClientOptionsViewState& s = m_presenter.State();
    for (size_t list = 0; list < m_sessionLists.size(); ++list) {
        FillChoices(m_sessionLists[list], Entries(kSipSessionEntries[list].data(), 3), s.sessionIndex[list]);
        m_sessionMarkers[list]->setVisible(s.sessionMarker[list]);
    }
    for (size_t i = 0; i < m_sipChecks.size(); ++i) {
        SetCheckedQuietly(m_sipChecks[i].box, s.sipChecks[i].checked);
        m_sipChecks[i].marker->setVisible(s.sipChecks[i].marker);
    }
    FillChoices(m_keepAlive, Entries(kKeepAliveEntries.data(), kKeepAliveEntries.size()), s.keepAliveIndex);
    m_payloadType->setEnabled(s.payloadTypeEnabled);
    m_payloadTypeLabel->setEnabled(s.payloadTypeEnabled);
    // Pairs each field with a pointer to its text in the state, so no string is copied to build
    // the table. A new SIP text field needs an entry here and a line in Collect.
    const std::pair<QLineEdit*, const std::string*> edits[] = {
        {m_dialSequence, &s.dialSequence}, {m_rtpTimeout, &s.rtpTimeout}, {m_payloadType, &s.payloadType},
        {m_sessionExpiration, &s.sessionExpiration}, {m_vadTime, &s.vadTime}, {m_vadOffDelay, &s.vadOffDelay},
        {m_autoAnswerDelay, &s.autoAnswerDelay}, {m_accessCode, &s.accessCode}, {m_prefix, &s.prefix},
        {m_digitOn, &s.digitOnActivation}, {m_digitOff, &s.digitOnDeactivation}, {m_targetUser, &s.targetUserName},
        {m_primaryHost, &s.targetPrimaryHost}, {m_secondaryHost, &s.targetSecondaryHost}, {m_proxy, &s.proxy},
        {m_registrationExpiration, &s.registrationExpiration}, {m_stun, &s.stun}};
    for (const auto& [edit, text] : edits)
        SetEditText(edit, *text);
    m_vadMarker->setVisible(s.vadMarker);
    m_autoAnswerDelayMarker->setVisible(s.autoAnswerDelayMarker);
    // Both sound combo boxes offer the same file list, so it is built once, with the position as
    // data.
    std::vector<ChoiceItem> files;
    for (size_t i = 0; i < s.soundFiles.size(); ++i)
        files.push_back({int(i), s.soundFiles[i]});
    for (int sound = 0; sound < kSoundFileCount; ++sound) {
        QComboBox* combo = m_sounds[size_t(sound)];
        FillChoices(combo, files, -1);
        // Comes after the refill, which works with no selection. The name is set as free text, so
        // it appears even when it is not in the list.
        combo->setEditText(Q(s.soundName[size_t(sound)]));
    }
    // Recorded for the tick, which compares it with the state's count to decide whether the lists
    // need another refill.
    m_shownSoundFiles = s.soundFiles.size();
    QWidget* trunkEdits[] = {m_targetUser, m_primaryHost, m_secondaryHost, m_proxy, m_registrationExpiration, m_stun};
    for (size_t i = 0; i < m_trunkLabels.size(); ++i) {
        // Row 3, the proxy, has its own flag; the other five trunk rows are enabled or disabled
        // together. With targetRowsEnabled false and proxyEnabled true, only the proxy row accepts
        // input.
        const bool enabled = i == 3 ? s.proxyEnabled : s.targetRowsEnabled;
        m_trunkLabels[i]->setEnabled(enabled);
        trunkEdits[i]->setEnabled(enabled);
    }
}

// Passes on the current result together with the tick, which the constructor starts last, so only
// handlers that run after construction may call it.
void ClientOptionsWindow::Finish()
{
    EndWithResult(*this, m_presenter.Result(), *m_tick);
}
