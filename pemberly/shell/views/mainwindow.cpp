/*
 * Runs the console's main dialog: status fields, buttons for the editors and maintenance commands,
 * and the ways to log out or exit. Display data comes from the presenter's state, which Show
 * copies into the widgets after each status tick. A faster tick lets the presenter end the dialog
 * by setting a result. The ways of closing it meet in Finish, which stops the timers and turns the
 * presenter's result into the dialog's return code.
 */
#include "pemberly/shell/views/mainwindow.h"

#include "pemberly/editors/views/clientconfigurationwindow.h"
#include "pemberly/editors/views/groupconfigurationwindow.h"
#include "pemberly/editors/views/remoteconfigurationwindow.h"
#include "pemberly/editors/views/reportwindow.h"
#include "pemberly/editors/views/systemsettingswindow.h"
#include "pemberly/editors/views/userinterfacesettingswindow.h"
#include "pemberly/shell/commandfiles.h"
#include "pemberly/shell/views/monitorwindows.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The order of the entries is the order of the rows on screen, while index says which status field
// a row shows, so rows can be moved freely. Show goes through all kStatusFieldCount fields, so a
// new field needs an entry here or it has no label to write to.
constexpr struct {
    StatusFieldIndex index;
    const char* label;
    const char* objectName;
} kFields[] = {
    {FIELD_UP_TIME, "System Up Time:", "upTimeField"},
    {FIELD_PROCESSOR, "Processor Utilization:", "processorField"},
    {FIELD_FAILOVER, "Failover Status:", "failoverField"},
    {FIELD_CONNECTIONS, "Active Connections:", "connectionsField"},
    {FIELD_INPUTS, "Active Audio Inputs:", "inputsField"},
    {FIELD_OUTPUTS, "Active Audio Outputs:", "outputsField"},
    {FIELD_TRUNKING, "Trunking Status:", "trunkingField"},
    {FIELD_ACTIVE_TRUNKS, "Active Trunks:", "activeTrunksField"},
};

// The enabled argument is the state at construction. Buttons created with false stay off until
// something enables them, as Show does for System Settings, Restart System and Force Failover.
QPushButton* AddButton(QWidget* parent, QLayout* layout, const char* caption, const char* objectName, bool enabled)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(objectName);
    button->setEnabled(enabled);
    layout->addWidget(button);
    return button;
}

} // namespace

// The caption, version and legal text come from MakeAboutText. The legal text wraps, and its
// minimum width keeps it from being squeezed into a narrow column.
AboutWindow::AboutWindow(QWidget* parent) : QDialog(parent)
{
    setObjectName("aboutWindow");
    const AboutText text = MakeAboutText();
    setWindowTitle(QString::fromStdString(text.caption));
    auto* layout = new QVBoxLayout(this);
    auto* version = new QLabel(QString::fromStdString(text.version), this);
    version->setObjectName("aboutVersionLabel");
    layout->addWidget(version);
    auto* legal = new QLabel(QString::fromStdString(text.legal), this);
    legal->setWordWrap(true);
    legal->setMinimumWidth(360);
    layout->addWidget(legal);
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("aboutOkButton");
    layout->addWidget(ok, 0, Qt::AlignRight);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// The button handlers capture the connection and the prompts by reference and use them long after
// the constructor has returned, so both must outlive the window, as must the profile, which the
// destructor uses.
MainWindow::MainWindow(CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts, bool debug,
                       const std::string& dataFolder, QWidget* parent)
    : QDialog(parent), m_presenter(connection, profile, prompts, debug, dataFolder), m_profile(profile)
{
    setObjectName("mainWindow");
    auto* statusGroup = new QGroupBox("System Status", this);
    auto* grid = new QGridLayout(statusGroup);
    int row = 0;
    for (const auto& field : kFields) {
        grid->addWidget(new QLabel(field.label, statusGroup), row, 0);
        QLabel* value = new QLabel(statusGroup);
        value->setObjectName(field.objectName);
        // A label normally lets its parent show through; without this the background colour set in
        // Show would not be painted.
        value->setAutoFillBackground(true);
        value->setMinimumWidth(170);
        value->setFrameShape(QFrame::StyledPanel);
        grid->addWidget(value, row++, 1);
        // Stored by status index and not by row, because Show looks the labels up with the index
        // it uses for state.fields.
        m_fields[field.index] = value;
    }

    auto* configurationGroup = new QGroupBox("System Configuration", this);
    auto* configuration = new QVBoxLayout(configurationGroup);
    m_systemSettings = AddButton(configurationGroup, configuration, "System Settings", "systemSettingsButton", false);
    auto* clientConfiguration =
        AddButton(configurationGroup, configuration, "Client Configuration", "clientConfigurationButton", true);
    auto* groupConfiguration =
        AddButton(configurationGroup, configuration, "Group Configuration", "groupConfigurationButton", true);
    auto* remoteConfiguration =
        AddButton(configurationGroup, configuration, "Remote Configuration", "remoteConfigurationButton", true);
    auto* userInterfaceSettings =
        AddButton(configurationGroup, configuration, "User Interface Settings", "userInterfaceSettingsButton", true);

    auto* maintenanceGroup = new QGroupBox("System Maintenance", this);
    auto* maintenance = new QVBoxLayout(maintenanceGroup);
    m_restart = AddButton(maintenanceGroup, maintenance, "Restart System", "restartButton", false);
    m_forceFailover = AddButton(maintenanceGroup, maintenance, "Force Failover", "forceFailoverButton", false);

    auto* informationGroup = new QGroupBox("System Information", this);
    auto* information = new QVBoxLayout(informationGroup);
    AddButton(informationGroup, information, "Client Statistics", "clientStatisticsButton", false);
    AddButton(informationGroup, information, "SIP Registrations", "sipRegistrationsButton", false);
    AddButton(informationGroup, information, "Activity Log", "activityLogButton", false);
    auto* reports = AddButton(informationGroup, information, "Reports", "reportsButton", true);
    // This button and Command Files are kept in members because Show hides or reveals them from
    // the state.
    m_debugLog = AddButton(informationGroup, information, "Debug Log", "debugLogButton", false);
    m_commandFiles = AddButton(informationGroup, information, "Command Files", "commandFilesButton", false);
    auto* about = AddButton(informationGroup, information, "About Pemberly...", "aboutButton", true);

    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(statusGroup);
    left->addWidget(maintenanceGroup);
    left->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(configurationGroup);
    right->addWidget(informationGroup);
    right->addStretch();
    columns->addLayout(left);
    columns->addLayout(right);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    auto* logout = AddButton(this, bottom, "Logout", "logoutButton", true);
    auto* exit = AddButton(this, bottom, "Exit", "exitButton", true);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    layout->addLayout(bottom);

    connect(m_restart, &QPushButton::clicked, this, [this] { m_presenter.OnRestartSystem(); });
    connect(m_forceFailover, &QPushButton::clicked, this, [this] { m_presenter.OnForceFailover(); });
    // The editors are built anew for each click and run modally, so they start from current data
    // and are destroyed when they close. Their exec handles events, so both timers of this window
    // go on behind them: the status fields keep changing and OnTick is still called.
    connect(clientConfiguration, &QPushButton::clicked, this, [this, &connection, &prompts, debug] {
        ClientConfigurationWindow window(connection, prompts, this, debug);
        window.exec();
    });
    connect(groupConfiguration, &QPushButton::clicked, this, [this, &connection, &prompts] {
        GroupConfigurationWindow window(connection, prompts, this);
        window.exec();
    });
    connect(remoteConfiguration, &QPushButton::clicked, this, [this, &connection, &prompts] {
        RemoteConfigurationWindow window(connection, prompts, this);
        window.exec();
    });
    connect(m_systemSettings, &QPushButton::clicked, this, [this, &connection, &prompts, debug] {
        // The button's enabled state is refreshed by the status tick and can be up to a second
        // old, so the right is asked for again at the moment of the click.
        if (!connection.IsMasterAdministrator())
            return;
        SystemSettingsWindow window(connection, prompts, debug, this);
        window.exec();
    });
    connect(userInterfaceSettings, &QPushButton::clicked, this, [this, &connection, &prompts] {
        UserInterfaceSettingsWindow window(connection, prompts, this);
        window.exec();
    });
    connect(reports, &QPushButton::clicked, this, [this, &connection, &prompts] {
        ReportsWindow window(connection, prompts, this);
        window.exec();
    });
    connect(about, &QPushButton::clicked, this, [this] {
        AboutWindow box(this);
        box.exec();
    });
    // The presenter must act first, because Finish reads its result to choose the return code.
    // Calling Finish here closes the window at once instead of at the next tick.
    connect(logout, &QPushButton::clicked, this, [this] {
        m_presenter.OnLogout();
        Finish();
    });
    connect(exit, &QPushButton::clicked, this, [this] {
        m_presenter.OnExit();
        Finish();
    });

    new MonitorWindows(*this, connection, profile, prompts, debug, ConsoleCommandFiles(dataFolder));

    // The position, the presenter's start and the first Show come before the timers, so the window
    // opens with its state filled in and not a second later.
    RestoreWindowPosition(*this, profile, "Main", false);
    m_presenter.OnInit();
    Show();
    m_tick = new QTimer(this);
    connect(m_tick, &QTimer::timeout, this, [this] {
        m_presenter.OnTick();
        // Any result other than None ends the dialog, so the presenter can close the window
        // without a click, within about 100 ms of setting the result.
        if (m_presenter.Result() != DialogResult::None)
            Finish();
    });
    m_tick->start(100);
    // The slower timer refreshes what is displayed; the faster one above does not redraw, so a
    // change of state can take up to a second to appear.
    m_statusTick = new QTimer(this);
    connect(m_statusTick, &QTimer::timeout, this, [this] {
        m_presenter.OnStatusTick();
        Show();
    });
    m_statusTick->start(1000);
}

// Stores the position under the same key and flag that the constructor restores from, however the
// dialog ended. The widget is still whole in the destructor's body, so its geometry can be read.
MainWindow::~MainWindow()
{
    SaveWindowPosition(*this, m_profile, "Main", false);
}

// Copies the whole state into the widgets and keeps nothing itself, so it can be called again at
// any time after the constructor has filled m_fields.
void MainWindow::Show()
{
    const MainViewState& state = m_presenter.State();
    setWindowTitle(QString::fromStdString(state.title));
    for (int i = 0; i < kStatusFieldCount; ++i) {
        const StatusField& field = state.fields[size_t(i)];
        QLabel* label = m_fields[size_t(i)];
        label->setText(QString::fromStdString(field.text));
        QPalette palette = label->palette();
        // A colour's enum value is used directly as 0xRRGGBB, so a value of 0xFF0000 would paint
        // the field red. For None the background is taken from the window's palette and not from
        // the label's, which may still hold the colour of the last alarm.
        palette.setColor(QPalette::Window, field.colour == StatusColour::None
                                               ? QWidget::palette().color(QPalette::Window)
                                               : QColor::fromRgb(uint32_t(field.colour)));
        // The text is set to black because the backgrounds are fixed colours, on which a light
        // text colour from a dark theme could be hard to read.
        palette.setColor(QPalette::WindowText, Qt::black);
        label->setPalette(palette);
    }
    m_systemSettings->setEnabled(state.systemSettingsEnabled);
    m_restart->setEnabled(state.restartEnabled);
    m_forceFailover->setEnabled(state.forceFailoverEnabled);
    m_forceFailover->setText(QString::fromStdString(state.forceFailoverCaption));
    m_debugLog->setVisible(state.debugLogVisible);
    m_commandFiles->setVisible(state.commandFilesVisible);
}

// The timers stop first, so no later tick can finish the dialog a second time. The base class
// versions are named outright because this class's reject calls Finish, and a plain reject() here
// would loop between the two. A result of Cancel rejects; every other result accepts.
void MainWindow::Finish()
{
    m_tick->stop();
    m_statusTick->stop();
    if (m_presenter.Result() == DialogResult::Cancel)
        QDialog::reject();
    else
        QDialog::accept();
}

// Escape and the title bar's close button arrive here and are treated like Exit. The return code
// still comes from the presenter's result, so closing this way does not by itself mean that the
// dialog was rejected.
void MainWindow::reject()
{
    m_presenter.OnExit();
    Finish();
}
