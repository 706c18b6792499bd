#pragma once
// One report's window: the report's text in a fixed-pitch font, Print, Save (the connection
// status report only) and OK. Resizable; its place and size are kept in the profile. Closes
// when the login ends.

#include "pemberly/editors/reportdlg.h"

#include <QDialog>

#include <memory>

class CConsoleProfile;
class QPlainTextEdit;
class QPrinter;

class ReportWindow : public QDialog {
    Q_OBJECT
public:
    ReportWindow(std::unique_ptr<CReportDlg> presenter, CConsoleProfile& profile, bool withSave,
                 QWidget* parent = nullptr);
    ~ReportWindow() override;
    CReportDlg& Presenter() { return *m_presenter; }

    /** Prints the report on a printer the operator chose; failures are reported. */
    bool PrintTo(QPrinter& printer);
    /** Prints to a PDF file. */
    bool PrintToPdf(const QString& path);
    bool SaveTo(const QString& path);

private:
    std::unique_ptr<CReportDlg> m_presenter;
    CConsoleProfile& m_profile;
    QPlainTextEdit* m_text;
};

/** The chooser of the three reports. */
class ReportsWindow : public QDialog {
    Q_OBJECT
public:
    ReportsWindow(CServerConnection& connection, IConsolePrompts& prompts, QWidget* parent = nullptr);
};
