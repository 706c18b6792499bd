/*
 * Provides the common base of the report windows: the time stamp, the text split into lines, and
 * the messages for a failed save or print. Derived classes fill m_text and advance m_requestState.
 */
#include "pemberly/editors/reportdlg.h"

#include "pemberly/editors/editortexts.h"
#include "pemberly/editors/printer.h"
#include "pemberly/editors/reporttexts.h"
#include "platform/format.h"

#include <utility>

CReportDlg::CReportDlg(CServerConnection& connection, IConsolePrompts& prompts, std::string caption,
                       std::string placement, std::function<std::time_t()> clock)
    : m_connection(connection), m_prompts(prompts), m_title(connection.Profile().WindowTitle(caption)),
      m_placement(std::move(placement)),
      m_clock(clock ? std::move(clock) : std::function<std::time_t()>([] { return std::time(nullptr); }))
{
}

std::vector<std::string> CReportDlg::Lines() const
{
    return ReportLines(m_text);
}

std::string CReportDlg::Now() const
{
    return ReportDateText(m_clock());
}

// Saves the text as it stands at the call, so a report still waiting for its reply is written with
// what it has so far. The result is false only after the user has been told.
bool CReportDlg::OnSave(const std::string& path)
{
    if (SaveReportText(path, Lines()))
        return true;
    m_prompts.Inform(FormatText("Unable to save the report to %s!", path), kEditorCaption, PromptIcon::Error);
    return false;
}

void CReportDlg::OnPrinted(bool succeeded)
{
    if (!succeeded)
        m_prompts.Inform("Unable to print the report!", kEditorCaption, PromptIcon::Error);
}
