/*
 * Draws the login form and the download progress from the state of a CLoginDlg and passes the
 * user's input to it. A 100 ms timer drives the presenter, redraws both windows and closes the
 * dialog once the result is Ok. A slower timer triggers the automatic login. Handlers for typed
 * text only store it, so what the presenter makes of it appears with the next tick.
 */
#include "pemberly/shell/views/loginwindow.h"

#include "pemberly/shell/views/configurationwindow.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

// Cancel only asks the connection to stop the update and does not hide the window; that happens
// when Show next gets a state with updateVisible false. The connection is captured by reference
// and must outlive the window.
UpdateWindow::UpdateWindow(CServerConnection& connection, QWidget* parent) : QDialog(parent)
{
    setObjectName("updateWindow");
    setWindowTitle("Pemberly Update");
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Downloading:", this));
    m_file = new QLabel(this);
    m_file->setObjectName("updateFileLabel");
    row->addWidget(m_file, 1);
    layout->addLayout(row);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName("updateProgress");
    layout->addWidget(m_progress);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("updateCancelButton");
    layout->addWidget(cancel, 0, Qt::AlignRight);
    connect(cancel, &QPushButton::clicked, this, [&connection] { connection.CancelUpdate(); });
    resize(420, 120);
}

void UpdateWindow::Show(const LoginViewState& state)
{
    m_file->setText(QString::fromStdString(state.updateFile));
    // The range is set before the value because a progress bar ignores a value outside its range.
    // With 200 blocks in total and 50 received the bar stands at 25%; a total of 0 gives the range
    // 0 to 0, which Qt draws as a busy bar.
    m_progress->setRange(0, int(state.updateTotalBlocks));
    m_progress->setValue(int(state.updateBlocks));
    setVisible(state.updateVisible);
}

LoginWindow::LoginWindow(CServerConnection& connection, CConsoleProfile& profile, const CPemberlyApp& app,
                         IConsolePrompts& prompts, IDomainIdentity& identity, bool firstOfRun, QWidget* parent)
    : QDialog(parent), m_presenter(connection, profile, app, prompts, identity), m_profile(profile)
{
    setObjectName("loginWindow");
    auto* form = new QFormLayout;
    m_name = new QLineEdit(this);
    m_name->setObjectName("loginNameEdit");
    m_name->setMaxLength(20);
    m_password = new QLineEdit(this);
    m_password->setObjectName("loginPasswordEdit");
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setMaxLength(20);
    form->addRow("Login Name:", m_name);
    form->addRow("Login Password:", m_password);
    m_login = new QPushButton("LOGIN", this);
    m_login->setObjectName("loginButton");
    m_login->setDefault(true);
    auto* configure = new QPushButton("Configure...", this);
    configure->setObjectName("configureButton");
    m_automatic = new QCheckBox("Login Automatically", this);
    m_automatic->setObjectName("automaticLoginCheck");
    m_status = new QLabel(this);
    m_status->setObjectName("loginStatusLabel");
    m_status->setMinimumWidth(320);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_automatic);
    buttons->addStretch();
    buttons->addWidget(configure);
    buttons->addWidget(m_login);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(m_status);
    m_update = new UpdateWindow(connection, this);

    // Set before OnInit, so the presenter has the callback from its first call on. It returns true
    // when the settings were closed with Apply.
    m_presenter.openSettings = [this, &profile, &prompts, &app] {
        ConfigurationWindow settings(profile, prompts, app.IsAddressGiven(), this);
        return settings.exec() == QDialog::Accepted;
    };
    // textEdited reports typing but not setText, so the text written by Show is not sent back as
    // input.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString& t) { m_presenter.OnNameEdited(t.toStdString()); });
    connect(m_password, &QLineEdit::textEdited, this,
            [this](const QString& t) { m_presenter.OnPasswordEdited(t.toStdString()); });
    connect(m_login, &QPushButton::clicked, this, [this] { m_presenter.OnLogin(); });
    connect(configure, &QPushButton::clicked, this, [this] {
        m_presenter.OnConfigure();
        Show();
    });
    // clicked is used rather than toggled because setChecked in Show would emit toggled.
    connect(m_automatic, &QCheckBox::clicked, this, [this](bool on) { m_presenter.OnAutomaticLoginToggled(on); });

    RestoreWindowPosition(*this, profile, "Login", false);
    m_presenter.OnInit(firstOfRun);
    Show();
    // Changing a window flag hides a visible window, so this is done in the constructor, before
    // the dialog is shown.
    if (m_presenter.State().topMost)
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
    m_tick = new QTimer(this);
    connect(m_tick, &QTimer::timeout, this, &LoginWindow::Tick);
    m_tick->start(100);
    // The first automatic attempt comes 5 seconds after the window is built, not at once.
    m_automaticTick = new QTimer(this);
    connect(m_automaticTick, &QTimer::timeout, this, [this] { m_presenter.OnAutomaticTick(); });
    m_automaticTick->start(5000);
}

LoginWindow::~LoginWindow()
{
    SaveWindowPosition(*this, m_profile, "Login", false);
}

// The state is drawn before the result is tested, so the last status and the update window are up
// to date when the dialog closes. The timer is stopped first so that no further tick can accept
// again.
void LoginWindow::Tick()
{
    m_presenter.OnTick();
    Show();
    if (m_presenter.Result() == DialogResult::Ok) {
        m_tick->stop();
        accept();
    }
}

void LoginWindow::Show()
{
    const LoginViewState& state = m_presenter.State();
    setWindowTitle(QString::fromStdString(state.title));
    // setText moves the cursor to the end and drops the selection. Show runs ten times a second,
    // so writing unchanged text would disturb a user typing in the middle of the name; the
    // password is compared for the same reason.
    if (m_name->text().toStdString() != state.loginName)
        m_name->setText(QString::fromStdString(state.loginName));
    if (m_password->text().toStdString() != state.password)
        m_password->setText(QString::fromStdString(state.password));
    m_name->setEnabled(state.fieldsEnabled);
    m_password->setEnabled(state.fieldsEnabled);
    m_login->setEnabled(state.loginEnabled);
    m_automatic->setChecked(state.automaticLogin);
    m_status->setText(QString::fromStdString(state.status));
    m_update->Show(state);
}

// Reached by Escape and by the title bar's close button. The presenter hears of the close before
// the dialog ends; a successful login goes through accept and does not pass here.
void LoginWindow::reject()
{
    m_presenter.OnClose();
    QDialog::reject();
}
