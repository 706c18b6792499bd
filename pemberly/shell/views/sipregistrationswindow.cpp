/*
 * Shows the presenter's registration rows in a table with a filter box and a Close button. The
 * constructor builds the widgets and then calls Start, whose timers drive the presenter. When its
 * fast tick returns true, Show copies the rows into the table.
 */
#include "pemberly/shell/views/sipregistrationswindow.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

SipRegistrationsWindow::SipRegistrationsWindow(CServerConnection& connection, CConsoleProfile& profile, QWidget* parent)
    : MonitorWindow(parent, profile, "SipRegistrations", "SIP Registrations"), m_presenter(connection)
{
    setObjectName("sipRegistrationsWindow");
    setWindowTitle(QString::fromStdString(profile.WindowTitle("SIP Registrations")));
    m_list = MakeTable(this, "registrationsList",
                       {{"User Name", 100}, {"Address of Record", 200}, {"Contact Detail", 350}, {"Expiration Time", 110}});
    m_list->setMinimumSize(780, 240);
    auto* external = new QCheckBox("Show only external SIP Registrations", this);
    external->setObjectName("showOnlyExternalCheck");
    // Set before the signal is connected, so this call does not reach the presenter: its
    // showOnlyExternal has to start out true for box and filter to agree.
    external->setChecked(true);
    connect(external, &QCheckBox::toggled, this, [this](bool on) { m_presenter.showOnlyExternal = on; });
    auto* close = new QPushButton("Close", this);
    close->setObjectName("closeButton");
    // accept ends in done, so this button also saves the placement and emits closed.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(external);
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_list);
    layout->addLayout(buttons);
    Start();
}

void SipRegistrationsWindow::OnFastTick()
{
    if (m_presenter.OnFastTick())
        Show();
}

void SipRegistrationsWindow::Show()
{
    std::vector<std::vector<std::string>> rows;
    // The texts must follow the column order given to MakeTable, since FillTable goes by position.
    for (const SipRegistrationRow& row : m_presenter.Rows())
        rows.push_back({row.user, row.addressOfRecord, row.contact, row.expiry});
    FillTable(*m_list, rows);
}
