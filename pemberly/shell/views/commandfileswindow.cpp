/*
 * Shows the rows of a CCommandFiles object in a four-column table, with a Close button. The
 * constructor builds the table, fills it once and then calls Start; after that a slow tick asks
 * TakeChanged and rebuilds the rows on a true answer. The list is held by reference, so it must
 * outlive the window.
 */
#include "pemberly/shell/views/commandfileswindow.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

CommandFilesWindow::CommandFilesWindow(CCommandFiles& files, CConsoleProfile& profile, QWidget* parent)
    : MonitorWindow(parent, profile, "CommandFilesDialog", "Command Files"), m_files(files)
{
    setObjectName("commandFilesWindow");
    setWindowTitle(QString::fromStdString(profile.WindowTitle("Command Files")));
    auto* group = new QGroupBox("Command Files List", this);
    m_list = MakeTable(group, "commandFilesList",
                       {{"Command File", 200}, {"Command File Description", 400}, {"Processing Time", 140}, {"File Status", 180}});
    m_list->setMinimumSize(940, 200);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(m_list);
    auto* close = new QPushButton("Close", this);
    close->setObjectName("closeButton");
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttons);
    // Show writes to m_list, so it must follow MakeTable; this first fill does not depend on
    // TakeChanged.
    Show();
    Start();
}

void CommandFilesWindow::OnSlowTick()
{
    if (m_files.TakeChanged())
        Show();
}

void CommandFilesWindow::Show()
{
    // The strings go in the order of the headings given to MakeTable.
    std::vector<std::vector<std::string>> rows;
    for (const CommandFileRow& row : m_files.Rows())
        rows.push_back({row.name, row.description, row.time, row.status});
    FillTable(*m_list, rows);
}
