/*
 * Edits one client by moving values between the widgets and a presenter that decides what they
 * mean. Collect writes the widgets into the presenter's Fields, a presenter call reacts, and Show
 * copies State back, so handlers that end in Show collect first. The data may arrive after the
 * window opens: a timer ticks the presenter, and the first Show that finds it loaded fills the
 * fields once. Finish hands the presenter's result to the code that ends the dialog.
 */
#include "pemberly/editors/views/clienteditwindow.h"
#include "pemberly/editors/views/optionwidgets.h"

#include "pemberly/editors/views/editorwindowresult.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The limit counts QString characters, not bytes. Collect converts to UTF-8, so a 20-character
// name with accented letters takes more than 20 bytes in the presenter's fields.
QLineEdit* Edit(QWidget* parent, const char* objectName, int maxLength)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    edit->setMaxLength(maxLength);
    return edit;
}

QCheckBox* Check(QWidget* parent, const char* text, const char* objectName)
{
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(objectName);
    return box;
}

// Sets a box from code without emitting toggled. Otherwise Show would trigger the handlers of the
// anonymous and domain boxes, which call the presenter and then Show again.
void SetChecked(QCheckBox* box, bool on)
{
    box->blockSignals(true);
    box->setChecked(on);
    box->blockSignals(false);
}

} // namespace

ClientEditWindow::ClientEditWindow(CServerConnection& connection, IConsolePrompts& prompts, int client, int copyFrom,
                                   QWidget* parent)
    : QDialog(parent), m_presenter(connection, prompts, client, copyFrom)
{
    setObjectName("clientEditWindow");
    m_type = new QComboBox(this);
    m_type->setObjectName("clientTypeCombo");
    m_description = Edit(this, "descriptionEdit", 50);
    m_loginName = Edit(this, "loginNameEdit", 20);
    m_password = Edit(this, "passwordEdit", 20);
    m_password->setEchoMode(QLineEdit::Password);
    m_showPassword = Check(this, "Show", "showPasswordCheck");
    m_name = Edit(this, "talkListenNameEdit", 20);
    m_listenOnlyName = Edit(this, "listenOnlyNameEdit", 20);
    m_alphaLongLabel = new QLabel(this);
    m_alphaLong = Edit(this, "alphaLongEdit", 8);
    m_alphaShortLabel = new QLabel(this);
    m_alphaShort = Edit(this, "alphaShortEdit", 4);
    m_functionTypeLabel = new QLabel("ZEB Function Type:", this);
    m_functionType = new QComboBox(this);
    m_functionType->setObjectName("functionTypeCombo");
    m_functionNumberLabel = new QLabel("ZEB Function Number:", this);
    m_functionNumber = Edit(this, "functionNumberEdit", 6);
    m_anonymous = Check(this, "Allow Anonymous Login", "anonymousLoginCheck");
    m_domain = Check(this, "Use Domain Authentication", "domainAuthenticationCheck");
    m_disabled = Check(this, "Disable Client Login / Connection", "disabledCheck");
    m_showWhenOffline = Check(this, "Always Show Selector when Off-line", "showWhenOfflineCheck");
    m_latch = Check(this, "Latch Disable Talk Selector", "latchDisableCheck");
    m_partyLine = Check(this, "Party Line Operation", "partyLineCheck");
    m_ifb = Check(this, "IFB Destination", "ifbCheck");
    m_iso = Check(this, "ISO Destination", "isoCheck");
    m_multiplePartyLines = Check(this, "Allow Assigment To Multiple Party Lines", "multiplePartyLinesCheck");
    m_standard = Check(this, "Standard Pemberly Privileges", "standardPrivilegesCheck");
    m_master = Check(this, "Master Pemberly Privileges", "masterPrivilegesCheck");
    // Order matters: the position in this list is also the index into the presenter's restrictions
    // in Collect and Show.
    const char* restrictionTexts[] = {"No Local Assignment By Administrator", "No Local Assignment By User",
                                      "No Remote Assignment By Administrator", "No Remote Assignment By User"};
    // Yields restrictionCheck0 to restrictionCheck3. The temporary string lives until the end of
    // the statement, long enough for setObjectName to make its own copy.
    for (size_t bit = 0; bit < m_restrictions.size(); ++bit)
        m_restrictions[bit] = Check(this, restrictionTexts[bit], ("restrictionCheck" + std::to_string(bit)).c_str());

    auto* form = new QFormLayout;
    form->addRow("Client Type", m_type);
    form->addRow("Client Description", m_description);
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(m_password, 1);
    passwordRow->addWidget(m_showPassword);
    form->addRow("Login Name:", m_loginName);
    form->addRow("Login Password:", passwordRow);
    form->addRow("Selector Talk/Listen Name:", m_name);
    form->addRow("Selector Listen Only Name:", m_listenOnlyName);
    form->addRow(m_alphaLongLabel, m_alphaLong);
    form->addRow(m_alphaShortLabel, m_alphaShort);
    form->addRow(m_functionTypeLabel, m_functionType);
    form->addRow(m_functionNumberLabel, m_functionNumber);

    auto* flags = new QGroupBox("Options", this);
    auto* grid = new QGridLayout(flags);
    QCheckBox* boxes[] = {m_anonymous, m_domain,  m_disabled,           m_showWhenOffline, m_latch, m_partyLine,
                          m_ifb,       m_iso,     m_multiplePartyLines, m_standard,        m_master};
    int n = 0;
    for (QCheckBox* box : boxes) {
        // Fills column by column with six rows each: box 5 lands in row 5 of column 0 and box 7 in
        // row 1 of column 1. The 11 boxes therefore take 6 and 5 rows.
        grid->addWidget(box, n % 6, n / 6);
        ++n;
    }
    auto* restrictions = new QGroupBox("Selector Assignment Restrictions", this);
    auto* restrictionLayout = new QVBoxLayout(restrictions);
    for (QCheckBox* box : m_restrictions)
        restrictionLayout->addWidget(box);

    const OkCancelRow okCancel = MakeOkCancelRow(this, "edit");
    m_ok = okCancel.ok;
    auto* cancel = okCancel.cancel;
    auto* buttons = okCancel.row;
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(flags);
    layout->addWidget(restrictions);
    layout->addLayout(buttons);

    // The activated signal comes only from a choice by the user, so the setCurrentIndex in Show
    // does not lead back here.
    connect(m_type, &QComboBox::activated, this, [this](int index) {
        // Needed before Show, which rewrites the type and login name from the state: a login name
        // typed since the last Collect would otherwise be replaced by the older one.
        Collect();
        m_presenter.OnDeviceTypeChange(index);
        Show();
    });
    connect(m_anonymous, &QCheckBox::toggled, this, [this](bool on) {
        Collect();
        m_presenter.OnAllowAnonymousLogin(on);
        Show();
    });
    connect(m_domain, &QCheckBox::toggled, this, [this](bool on) {
        Collect();
        m_presenter.OnUseDomainAuthentication(on);
        Show();
    });
    connect(m_showPassword, &QCheckBox::toggled, this, [this](bool on) {
        m_presenter.OnShowPassword(on);
        // The echo mode follows the state after the call, not the box, so the presenter has the
        // last word on whether the password is readable. No Show follows, hence no Collect is
        // needed.
        m_password->setEchoMode(m_presenter.State().passwordShown ? QLineEdit::Normal : QLineEdit::Password);
    });
    // The two privilege boxes only notify the presenter. Show sets them once, on the first fill,
    // and their current values are read by Collect.
    connect(m_standard, &QCheckBox::toggled, this, [this](bool on) { m_presenter.OnStandardPrivileges(on); });
    connect(m_master, &QCheckBox::toggled, this, [this](bool on) { m_presenter.OnMasterPrivileges(on); });
    connect(m_ok, &QPushButton::clicked, this, [this] {
        Collect();
        m_presenter.OnOK();
        // Refreshes even when the dialog stays open, so that the focus moves to the field the
        // presenter names in its state.
        Show();
        Finish();
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        // Cancel goes without Collect, so text typed since the last Collect never reaches the
        // presenter.
        m_presenter.OnCancel();
        Finish();
    });

    // The data need not be loaded at this point. In that case this Show leaves the fields unfilled
    // and the OK button disabled, and the timer below completes the job.
    m_presenter.OnInit();
    Show();
    m_tick = new QTimer(this);
    connect(m_tick, &QTimer::timeout, this, [this] {
        m_presenter.OnTick();
        // Refreshes from the timer only until the first fill. A Show on each 10 ms tick would keep
        // putting the state's login name over the one being typed.
        if (!m_filled && m_presenter.State().loaded)
            Show();
        // Checked on each tick as well as after a click, so a result that the presenter reaches
        // during OnTick is noticed too.
        Finish();
    });
    m_tick->start(10);
}

// Copies every editable value into the presenter's fields, without validation. A combo box with
// nothing selected gives index -1, and numbers are passed on as the text typed.
void ClientEditWindow::Collect()
{
    ClientEditViewState& f = m_presenter.Fields();
    f.typeIndex = m_type->currentIndex();
    f.description = m_description->text().toStdString();
    f.loginName = m_loginName->text().toStdString();
    f.password = m_password->text().toStdString();
    f.name = m_name->text().toStdString();
    f.listenOnlyName = m_listenOnlyName->text().toStdString();
    f.alphaLong = m_alphaLong->text().toStdString();
    f.alphaShort = m_alphaShort->text().toStdString();
    f.functionTypeIndex = m_functionType->currentIndex();
    f.functionNumber = m_functionNumber->text().toStdString();
    f.allowAnonymousLogin = m_anonymous->isChecked();
    f.useDomainAuthentication = m_domain->isChecked();
    f.disabled = m_disabled->isChecked();
    f.showWhenOffline = m_showWhenOffline->isChecked();
    f.latchDisable = m_latch->isChecked();
    f.partyLine = m_partyLine->isChecked();
    f.ifb = m_ifb->isChecked();
    f.iso = m_iso->isChecked();
    f.multiplePartyLines = m_multiplePartyLines->isChecked();
    f.standardPrivileges = m_standard->isChecked();
    f.masterPrivileges = m_master->isChecked();
    for (size_t bit = 0; bit < m_restrictions.size(); ++bit)
        f.restrictions[bit] = m_restrictions[bit]->isChecked();
}

// Works in two parts: a one-time fill when the data has loaded, then the values and enabled states
// that presenter calls can change, which are applied on each call. Fields found only in the first
// part keep what the user typed.
void ClientEditWindow::Show()
{
    const ClientEditViewState& s = m_presenter.State();
    setWindowTitle(Q(s.title));
    if (s.loaded && !m_filled) {
        m_filled = true;
        // The combo boxes are emptied and filled here only. Adding the first item to an empty
        // combo box selects it, so the wanted index has to be set after the items are in.
        m_type->clear();
        for (const ChoiceItem& item : s.types)
            m_type->addItem(Q(item.text), item.data);
        m_functionType->clear();
        for (const ChoiceItem& item : s.functionTypes)
            m_functionType->addItem(Q(item.text), item.data);
        m_functionType->setCurrentIndex(s.functionTypeIndex);
        m_description->setText(Q(s.description));
        m_name->setText(Q(s.name));
        m_listenOnlyName->setText(Q(s.listenOnlyName));
        m_alphaLong->setText(Q(s.alphaLong));
        m_alphaShort->setText(Q(s.alphaShort));
        m_functionNumber->setText(Q(s.functionNumber));
        m_password->setText(Q(s.password));
        // The first entry is spelled out as std::pair to fix the element type; the braced entries
        // after it convert to that type.
        for (const auto& [box, on] : {std::pair{m_disabled, s.disabled}, {m_showWhenOffline, s.showWhenOffline},
                                       {m_latch, s.latchDisable}, {m_partyLine, s.partyLine}, {m_ifb, s.ifb},
                                       {m_iso, s.iso}, {m_multiplePartyLines, s.multiplePartyLines},
                                       {m_standard, s.standardPrivileges}, {m_master, s.masterPrivileges}})
            SetChecked(box, on);
        for (size_t bit = 0; bit < m_restrictions.size(); ++bit)
            SetChecked(m_restrictions[bit], s.restrictions[bit]);
    }
    // Set on each call, since the presenter may alter the type or login name in response to
    // another field.
    m_type->setCurrentIndex(s.typeIndex);
    m_loginName->setText(Q(s.loginName));
    // After the first fill the password is only ever cleared, when the state has none; a non-empty
    // one is not written back over the field.
    if (s.password.empty())
        m_password->clear();
    SetChecked(m_anonymous, s.allowAnonymousLogin);
    SetChecked(m_domain, s.useDomainAuthentication);
    m_alphaLongLabel->setText(Q(s.alphaLongLabel));
    m_alphaShortLabel->setText(Q(s.alphaShortLabel));
    // The function type and number take the place of the short alpha field. With
    // alphaFunctionVisible true, the long field stays visible but disabled, the short field and
    // its label disappear, and the four function widgets appear; with false it is the reverse.
    m_alphaLong->setEnabled(!s.alphaFunctionVisible);
    m_alphaShortLabel->setVisible(!s.alphaFunctionVisible);
    m_alphaShort->setVisible(!s.alphaFunctionVisible);
    for (QWidget* w : std::initializer_list<QWidget*>{m_functionTypeLabel, m_functionType, m_functionNumberLabel, m_functionNumber})
        w->setVisible(s.alphaFunctionVisible);
    m_listenOnlyName->setEnabled(s.listenOnlyEnabled);
    m_anonymous->setEnabled(s.anonymousEnabled);
    m_showWhenOffline->setEnabled(s.showWhenOfflineEnabled);
    m_latch->setEnabled(s.latchEnabled);
    m_ifb->setEnabled(s.ifbEnabled);
    m_iso->setEnabled(s.isoEnabled);
    m_partyLine->setEnabled(s.partyLineEnabled);
    m_multiplePartyLines->setEnabled(s.multiplePartyLinesEnabled);
    m_loginName->setEnabled(s.loginNameEnabled);
    m_password->setEnabled(s.passwordEnabled);
    m_master->setEnabled(s.masterPrivilegesEnabled);
    m_showPassword->setVisible(s.showPasswordAvailable);
    m_ok->setEnabled(s.loaded);
    // Moves the keyboard focus only when the state names one of these fields; in other cases it
    // stays where the user left it.
    switch (s.focus) {
    case EditField::LoginName: m_loginName->setFocus(); break;
    case EditField::Name: m_name->setFocus(); break;
    case EditField::ListenOnlyName: m_listenOnlyName->setFocus(); break;
    case EditField::FunctionNumber: m_functionNumber->setFocus(); break;
    default: break;
    }
}

// Needs m_tick, which the constructor creates last, so it must not be called before the timer
// exists.
void ClientEditWindow::Finish()
{
    EndWithResult(*this, m_presenter.Result(), *m_tick);
}
