/*
 * Shows a report made by a presenter in a read-only text box, prints it or saves it, and offers a
 * chooser that opens such a window for each report. The presenter holds the text: the constructor
 * calls OnInit once, then a timer drives OnTick and copies the text again when a change is
 * signalled. Both ways of printing meet in PrintTo, which hands the outcome back to the presenter.
 */
#include "pemberly/editors/views/reportwindow.h"

#include "pemberly/editors/reportconnectionstatusdlg.h"
#include "pemberly/editors/selectorlistreportdlg.h"
#include "pemberly/editors/views/reportprintdevice.h"
#include "pemberly/editors/views/settingswidgets.h"
#include "pemberly/shell/views/windowplacement.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr const char* kApplicationName = "pemberly";

} // namespace

// The presenter has been moved into the member by the time the body runs, so the body must read
// m_presenter; the parameter is null by then.
ReportWindow::ReportWindow(std::unique_ptr<CReportDlg> presenter, CConsoleProfile& profile, bool withSave,
                           QWidget* parent)
    : QDialog(parent), m_presenter(std::move(presenter)), m_profile(profile)
{
    setObjectName("reportWindow");
    setWindowTitle(QString::fromStdString(m_presenter->Title()));
    auto* frame = new QGroupBox("Report", this);
    auto* frameLayout = new QVBoxLayout(frame);
    m_text = new QPlainTextEdit(frame);
    m_text->setObjectName("reportText");
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font("DejaVu Sans Mono", 10);
    font.setStyleHint(QFont::TypeWriter);
    m_text->setFont(font);
    m_text->setMinimumSize(720, 260);
    frameLayout->addWidget(m_text);

    auto* print = NamedButton(this, "Print", "printButton");
    auto* save = NamedButton(this, "Save", "saveButton");
    // Hidden rather than left out, so the button and its object name exist in each report window.
    save->setVisible(withSave);
    auto* ok = NamedButton(this, "OK", "okButton");
    // The printer is a local that outlives the dialog, which writes the operator's choices into it
    // through the pointer. Cancelling prints nothing, and OnPrinted is not called.
    connect(print, &QPushButton::clicked, this, [this] {
        QPrinter printer(QPrinter::HighResolution);
        QPrintDialog dialog(&printer, this);
        dialog.setOption(QAbstractPrintDialog::PrintToFile, false);
        dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
        if (dialog.exec() == QDialog::Accepted)
            PrintTo(printer);
    });
    connect(save, &QPushButton::clicked, this, [this] {
        QFileDialog dialog(this, "Save", "ConnectionStatus", "Text Files (*.txt)");
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // Completes a name typed without an extension: ConnectionStatus becomes
        // ConnectionStatus.txt.
        dialog.setDefaultSuffix("txt");
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            SaveTo(dialog.selectedFiles().first());
    });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(print);
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addLayout(buttons);
    resize(900, 500);
    // Must come before the size check below, which has the last word. One short side is enough to
    // fail it, so 380 by 600 turns into 900 by 500.
    RestoreWindowPosition(*this, m_profile, m_presenter->Placement(), true);
    // A size never stored (or too small to read a row) gives way to the default.
    if (width() < 400 || height() < 250)
        resize(900, 500);

    m_presenter->OnInit();
    m_text->setPlainText(QString::fromStdString(m_presenter->Text()));
    auto* tick = new QTimer(this);
    // The login is checked first, so a report whose login has ended is not ticked again. The timer
    // stops before reject() so that no later timeout rejects the dialog a second time.
    connect(tick, &QTimer::timeout, this, [this, tick] {
        if (m_presenter->IsLoginEnded()) {
            tick->stop();
            reject();
            return;
        }
        // The text is replaced only on a signalled change, because setPlainText drops the reader's
        // selection and scroll position.
        if (m_presenter->OnTick()) {
            m_text->setPlainText(QString::fromStdString(m_presenter->Text()));
            m_text->moveCursor(QTextCursor::Start);
        }
    });
    tick->start(10);
}

// Saves the placement however the window was closed. It has to happen in the destructor body,
// while m_presenter, which supplies the Placement() argument, still exists.
ReportWindow::~ReportWindow()
{
    SaveWindowPosition(*this, m_profile, m_presenter->Placement(), true);
}

// Prints through a device that refers to the given printer, so the printer must live until the
// call returns. The presenter is told of failure as well as success before the result goes to the
// caller.
bool ReportWindow::PrintTo(QPrinter& printer)
{
    ReportPrintDevice device(printer);
    const bool printed = PrintReportText(device, kApplicationName, m_presenter->Lines());
    m_presenter->OnPrinted(printed);
    return printed;
}

bool ReportWindow::PrintToPdf(const QString& path)
{
    QPrinter printer(QPrinter::HighResolution);
    // Format and file name are set before PrintTo starts the painter, since they have to be known
    // when printing begins.
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    return PrintTo(printer);
}

bool ReportWindow::SaveTo(const QString& path)
{
    return m_presenter->OnSave(path.toStdString());
}

// The button handlers keep references to the connection, its profile and the prompts, so these
// must outlive this window. In each handler exec() blocks until the report is closed; the window
// on the stack then saves its placement and frees its presenter.
ReportsWindow::ReportsWindow(CServerConnection& connection, IConsolePrompts& prompts, QWidget* parent) : QDialog(parent)
{
    setObjectName("reportsWindow");
    setWindowTitle(QString::fromStdString(connection.Profile().WindowTitle("Reports")));
    auto* partyLines = NamedButton(this, "Party Line Membership", "partyLineMembershipButton");
    auto* selectors = NamedButton(this, "Selector Assignments", "selectorAssignmentsButton");
    auto* status = NamedButton(this, "Connection Status", "connectionStatusButton");
    auto* ok = NamedButton(this, "OK", "okButton");
    auto* layout = new QVBoxLayout(this);
    for (QPushButton* button : {partyLines, selectors, status})
        layout->addWidget(button);
    layout->addSpacing(8);
    layout->addWidget(ok, 0, Qt::AlignRight);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    CConsoleProfile& profile = connection.Profile();
    connect(partyLines, &QPushButton::clicked, this, [this, &connection, &prompts, &profile] {
        ReportWindow window(std::make_unique<CReportPartyLineMembershipDlg>(connection, prompts), profile, false, this);
        window.exec();
    });
    connect(selectors, &QPushButton::clicked, this, [this, &connection, &prompts, &profile] {
        ReportWindow window(std::make_unique<CReportSelectorAssignmentsDlg>(connection, prompts), profile, false, this);
        window.exec();
    });
    connect(status, &QPushButton::clicked, this, [this, &connection, &prompts, &profile] {
        ReportWindow window(std::make_unique<CReportConnectionStatusDlg>(connection, prompts), profile, true, this);
        window.exec();
    });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
