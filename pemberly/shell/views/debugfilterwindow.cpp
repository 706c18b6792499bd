/*
 * Lists the debug filters and lets the user add, change and delete them, with the data kept in
 * presenters and the windows drawn from them. Clicks go to the list's presenter and Show then
 * redraws the rows, the selection and the buttons. Add and Edit share OnAddOrEdit, which runs the
 * second dialog on a presenter of its own and takes its fields back after OK. Two timers poll the
 * list's presenter, one for changes to draw and one for the end of the login.
 */
#include "pemberly/shell/views/debugfilterwindow.h"

#include "pemberly/shell/views/monitorwindow.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Box positions match the positions in entries, so the caller can hand currentIndex straight back
// to the presenter. A selected value of -1 leaves the box with no choice.
QComboBox* Choices(QWidget* parent, const char* name, const std::vector<ChoiceEntry>& entries, int selected)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    for (const ChoiceEntry& entry : entries)
        box->addItem(QString::fromStdString(entry.text), entry.data);
    box->setCurrentIndex(selected);
    return box;
}

QPushButton* Button(QWidget* parent, QBoxLayout* layout, const char* caption, const char* name)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    layout->addWidget(button);
    return button;
}

} // namespace

// The presenter belongs to the caller and must outlive the dialog. Its choices and selections are
// read once, here; the user's input goes back to it in accept.
DebugFilterEditWindow::DebugFilterEditWindow(CDebugFilterEditDlg& presenter, QWidget* parent)
    : QDialog(parent), m_presenter(presenter)
{
    setObjectName("debugFilterEditWindow");
    setWindowTitle("Debug Filter Configuraton Add/Edit");
    auto* form = new QFormLayout;
    m_type = Choices(this, "typeCombo", presenter.Types(), presenter.SelectedType());
    m_target = Choices(this, "targetCombo", presenter.Targets(), presenter.SelectedTarget());
    m_category = Choices(this, "categoryCombo", presenter.Categories(), presenter.SelectedCategory());
    m_subcategory = new QLineEdit(QString::fromStdString(presenter.SubcategoryText()), this);
    m_subcategory->setObjectName("subcategoryEdit");
    m_identifier = Choices(this, "identifierCombo", presenter.Identifiers(), presenter.SelectedIdentifier());
    form->addRow("Type", m_type);
    form->addRow("Target", m_target);
    form->addRow("Category", m_category);
    form->addRow("Subcategory", m_subcategory);
    form->addRow("Identifier", m_identifier);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    connect(Button(this, buttons, "OK", "okButton"), &QPushButton::clicked, this, &QDialog::accept);
    connect(Button(this, buttons, "Cancel", "cancelButton"), &QPushButton::clicked, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
}

// The OK button is connected to QDialog::accept, which is virtual, so the click arrives here. When
// OnOK returns false the dialog stays open with the focus in the subcategory, the one field with
// free text.
void DebugFilterEditWindow::accept()
{
    if (m_presenter.OnOK(m_type->currentIndex(), m_target->currentIndex(), m_category->currentIndex(),
                         m_subcategory->text().toStdString(), m_identifier->currentIndex()))
        QDialog::accept();
    else
        m_subcategory->setFocus();
}

DebugFilterWindow::DebugFilterWindow(CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts,
                                     QWidget* parent)
    : QDialog(parent), m_connection(connection), m_profile(profile), m_prompts(prompts), m_presenter(connection, prompts)
{
    setObjectName("debugFilterWindow");
    setWindowTitle(QString::fromStdString(profile.WindowTitle("Debug Filter Configuration")));
    // The default runner shows the edit dialog modally over this window and returns true for OK
    // alone; Cancel and Escape give false. The fields are not returned but stay in the presenter
    // passed in.
    runEdit = [this](CDebugFilterEditDlg& edit) {
        DebugFilterEditWindow window(edit, this);
        return window.exec() == QDialog::Accepted;
    };
    auto* group = new QGroupBox("Filter List", this);
    m_list = MonitorWindow::MakeTable(group, "filterList",
                                      {{"Type", 80}, {"Target", 80}, {"Category", 200}, {"Subcategory", 80}, {"Identifier", 80}});
    m_list->setMinimumWidth(540);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(m_list);
    auto* buttons = new QHBoxLayout;
    auto* cancel = Button(this, buttons, "Cancel", "cancelButton");
    buttons->addStretch();
    m_add = Button(this, buttons, "Add", "addButton");
    m_edit = Button(this, buttons, "Edit", "editButton");
    m_delete = Button(this, buttons, "Delete", "deleteButton");
    buttons->addStretch();
    m_ok = Button(this, buttons, "OK", "okButton");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_add, &QPushButton::clicked, this, [this] { OnAddOrEdit(true); });
    connect(m_edit, &QPushButton::clicked, this, [this] { OnAddOrEdit(false); });
    connect(m_delete, &QPushButton::clicked, this, [this] {
        m_presenter.OnDelete();
        Show();
    });
    // selectRow in Show does not emit cellClicked, so the redraw cannot start this handler again.
    connect(m_list, &QTableWidget::cellClicked, this, [this](int row, int) {
        m_presenter.Select(row);
        Show();
    });
    // OnAddOrEdit edits the row selected in the presenter, not the one selected in the table, so
    // Select must come first.
    connect(m_list, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        m_presenter.Select(row);
        OnAddOrEdit(false);
    });
    // The timers are children of the window and are deleted with it. They also run while the edit
    // dialog is open, since its exec handles events, so the list can be redrawn behind it.
    auto every = [this](int ms, auto action) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, action);
        timer->start(ms);
    };
    every(50, [this] {
        if (m_presenter.OnFastTick())
            Show();
    });
    // When the login has ended the list closes as if by Cancel, without calling OnOK.
    every(100, [this] {
        if (m_presenter.IsLoginEnded())
            reject();
    });
    RestoreWindowPosition(*this, profile, "DebugLogFilterList", true);
    Show();
}

// The position is stored here so that it is kept however the dialog was closed. The key and the
// last argument must match those given to RestoreWindowPosition.
DebugFilterWindow::~DebugFilterWindow()
{
    SaveWindowPosition(*this, m_profile, "DebugLogFilterList", true);
}

void DebugFilterWindow::Show()
{
    std::vector<std::vector<std::string>> rows;
    for (const DebugFilterRow& row : m_presenter.Rows())
        rows.push_back({row.type, row.target, row.category, row.subcategory, row.identifier});
    MonitorWindow::FillTable(*m_list, rows);
    // The presenter owns the selection, so it is applied again after the rows are refilled; a
    // negative index means that no row is selected.
    if (m_presenter.Selected() >= 0)
        m_list->selectRow(m_presenter.Selected());
    else
        m_list->clearSelection();
    m_add->setEnabled(m_presenter.MayChange());
    m_edit->setEnabled(m_presenter.IsEditEnabled());
    m_delete->setEnabled(m_presenter.IsEditEnabled());
    m_ok->setEnabled(m_presenter.IsOkEnabled());
}

// The conditions are tested again here because a double click arrives without passing through the
// Edit button, whose disabled state would have stopped it. Add has its own test too: the button
// follows MayChange, while CanAdd can still refuse.
void DebugFilterWindow::OnAddOrEdit(bool add)
{
    if (add && !m_presenter.CanAdd())
        return;
    if (!add && !m_presenter.IsEditEnabled())
        return;
    // The edit dialog works on its own presenter, started with default fields for Add and with the
    // selected row's fields for Edit. Nothing reaches the list until runEdit returns true, so
    // Cancel leaves it as it was.
    CDebugFilterEditDlg edit(m_connection.Mirror(), m_prompts, add ? DebugFilterFields{} : m_presenter.SelectedFields());
    if (!runEdit(edit))
        return;
    if (add)
        m_presenter.Add(edit.Fields());
    else
        m_presenter.ReplaceSelected(edit.Fields());
    Show();
}

// Reached from the OK button through the virtual QDialog::accept; the list stays open while the
// presenter's OnOK returns false.
void DebugFilterWindow::accept()
{
    if (m_presenter.OnOK())
        QDialog::accept();
}
