/*
 * Prints lines of text on a device, page by page, with a header on each page. PrintReportText runs
 * the whole sequence: StartDocument measures the device, PrintLine opens pages as they are needed,
 * and EndDocument reports the outcome. Failures are gathered in m_failed, so the final result
 * covers the earlier steps as well.
 */
#include "pemberly/editors/printer.h"

#include "platform/format.h"

#include <algorithm>
#include <utility>

namespace {
constexpr uint32_t kRuleColour = 0xFF0000;
}

CPrinter::CPrinter(IPrintDevice& device, std::string applicationName)
    : m_device(device), m_applicationName(std::move(applicationName))
{
}

CPrinter::~CPrinter()
{
    if (m_bDocumentOpen)
        EndDocument();
}

bool CPrinter::StartDocument()
{
    if (!m_device.BeginDocument(m_applicationName)) {
        m_failed = true;
        return false;
    }
    m_bDocumentOpen = true;
    m_iLineHeight = m_device.LineHeight();
    // Half an inch on either axis, in device dots.
    m_iTopMargin = m_device.DotsPerInchY() / 2;
    m_iLeftMargin = m_device.DotsPerInchX() / 2;
    m_iPageHeight = m_device.PageHeight();
    m_iPageWidth = m_device.PageWidth();
    m_iCurrentY = m_iTopMargin;
    return true;
}

bool CPrinter::StartPage()
{
    // The device opens the first page with the document.
    if (m_iPageNumber > 0 && !m_device.NewPage()) {
        m_failed = true;
        return false;
    }
    // Counted before PrintHeader, which prints this number.
    ++m_iPageNumber;
    m_iCurrentY = m_iTopMargin;
    m_bPageOpen = true;
    PrintHeader();
    return true;
}

void CPrinter::PrintHeader()
{
    // The header sits inside the top margin: with a margin of 300 and a line height of 100 the
    // text starts at 150 and the rule lies at 250.
    const int yText = m_iTopMargin - (3 * m_iLineHeight) / 2;
    const int yRule = m_iTopMargin - m_iLineHeight / 2;
    m_device.DrawText(m_iLeftMargin, yText, m_applicationName);
    const std::string number = FormatText("%d", m_iPageNumber);
    m_device.DrawText(m_iPageWidth - m_device.TextWidth(number) - m_iLeftMargin, yText, number);
    m_device.DrawLine(m_iLeftMargin, yRule, m_iPageWidth - m_iLeftMargin, yRule, m_device.DotsPerInchX() / 100,
                      kRuleColour);
}

bool CPrinter::PrintLine(const std::string& text)
{
    if (!m_bDocumentOpen)
        return false;
    // A line may still start exactly at the limit; LinesPerPage counts the same way.
    if (m_bPageOpen && m_iCurrentY > m_iPageHeight - m_iTopMargin) {
        if (!StartPage())
            return false;
    } else if (!m_bPageOpen && !StartPage()) {
        return false;
    }
    m_device.DrawText(m_iLeftMargin, m_iCurrentY, text);
    m_iCurrentY += m_iLineHeight;
    return true;
}

bool CPrinter::EndDocument()
{
    if (m_bDocumentOpen) {
        // Cleared before the device call, so that the destructor does not end the document a
        // second time.
        m_bDocumentOpen = false;
        m_bPageOpen = false;
        if (!m_device.EndDocument())
            m_failed = true;
    }
    return !m_failed;
}

int CPrinter::LinesPerPage(int pageHeight, int topMargin, int lineHeight)
{
    if (lineHeight <= 0)
        return 1;
    // The added 1 is the line that starts exactly at the limit: (6600 - 2 * 300) / 100 + 1 = 61.
    return std::max(1, (pageHeight - 2 * topMargin) / lineHeight + 1);
}

int CPrinter::PageCount(int lines, int pageHeight, int topMargin, int lineHeight)
{
    const int perPage = LinesPerPage(pageHeight, topMargin, lineHeight);
    // Rounds up: at 61 lines a page, 122 lines take 2 pages and 123 take 3; no lines give 0.
    return (lines + perPage - 1) / perPage;
}

// Splits at newlines and keeps empty lines in between, but a final newline adds no extra line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> ReportLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool PrintReportText(IPrintDevice& device, const std::string& applicationName, const std::vector<std::string>& lines)
{
    CPrinter printer(device, applicationName);
    if (!printer.StartDocument())
        return false;
    // After a failed page the loop stops, yet the document is still ended, and EndDocument returns
    // false because StartPage set m_failed.
    for (const std::string& line : lines)
        if (!printer.PrintLine(line))
            break;
    return printer.EndDocument();
}
