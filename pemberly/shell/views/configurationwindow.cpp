/*
 * Edits the network settings through a CConfigurationDlg, which holds the values while the widgets
 * only display them. The handlers pass the user's input to the presenter, and Show copies its
 * state back into the widgets. Closing the dialog in any way ends in done, which tells the
 * presenter first.
 */
#include "pemberly/shell/views/configurationwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

ConfigurationWindow::ConfigurationWindow(CConsoleProfile& profile, IConsolePrompts& prompts, bool addressGiven,
                                         QWidget* parent)
    : QDialog(parent), m_presenter(profile, prompts, addressGiven)
{
    setObjectName("configurationWindow");
    auto* group = new QGroupBox("Network Settings", this);
    auto* form = new QFormLayout(group);
    m_interfaces = new QComboBox(group);
    m_interfaces->setObjectName("interfaceCombo");
    form->addRow("System Configuration IP Address", m_interfaces);
    auto* addressRow = new QHBoxLayout;
    m_address = new QLineEdit(group);
    m_address->setObjectName("serverAddressEdit");
    m_address->setMaxLength(50);
    m_port = new QLineEdit(group);
    m_port->setObjectName("serverPortEdit");
    m_port->setMaxLength(7);
    m_port->setFixedWidth(70);
    addressRow->addWidget(m_address);
    addressRow->addWidget(new QLabel(":", group));
    addressRow->addWidget(m_port);
    form->addRow("Hallisto IP Address", addressRow);
    m_domain = new QCheckBox("Use Domain Authentication", group);
    m_domain->setObjectName("domainAuthenticationCheck");
    form->addRow(m_domain);
    auto* apply = new QPushButton("Apply", this);
    apply->setObjectName("applyButton");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(apply, 0, Qt::AlignRight);

    // The state is loaded and shown before the signals are connected, because setChecked emits
    // toggled and the first fill would otherwise come back to the presenter as a user's change.
    m_presenter.OnInit();
    Show();
    // Calling Show after the commit replaces the typed text with what the presenter now holds, so
    // the field and the stored value agree.
    connect(m_address, &QLineEdit::editingFinished, this, [this] {
        m_presenter.OnAddressCommitted(m_address->text().toStdString());
        Show();
    });
    connect(m_port, &QLineEdit::editingFinished, this, [this] {
        m_presenter.OnPortCommitted(m_port->text().toStdString());
        Show();
    });
    // textActivated fires for a user's choice but not for changes made by code, so the clear and
    // refill in Show do not select an interface.
    connect(m_interfaces, &QComboBox::textActivated, this,
            [this](const QString& text) { m_presenter.OnInterfaceSelected(text.toStdString()); });
    connect(m_domain, &QCheckBox::toggled, this, [this](bool on) { m_presenter.OnDomainAuthenticationToggled(on); });
    connect(apply, &QPushButton::clicked, this, &QDialog::accept);
}

void ConfigurationWindow::Show()
{
    const ConfigurationViewState& state = m_presenter.State();
    setWindowTitle(QString::fromStdString(state.title));
    m_interfaces->clear();
    for (const std::string& address : state.interfaces)
        m_interfaces->addItem(QString::fromStdString(address));
    // The list is not editable, so this picks the entry with the same text; if none matches, the
    // first added entry stays current.
    m_interfaces->setCurrentText(QString::fromStdString(state.selectedInterface));
    m_interfaces->setEnabled(state.interfacesEnabled);
    m_address->setText(QString::fromStdString(state.address));
    m_port->setText(QString::fromStdString(state.port));
    m_address->setEnabled(state.addressEnabled);
    m_port->setEnabled(state.addressEnabled);
    m_domain->setChecked(state.domainAuthentication);
}

// Both accept and reject end here, so OnClose runs for Apply, Escape and the title bar's close
// button alike.
void ConfigurationWindow::done(int result)
{
    m_presenter.OnClose();
    QDialog::done(result);
}
