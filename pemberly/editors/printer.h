#pragma once
// Plain line printing of a report: every line drawn unchanged, top to bottom, in a fixed-pitch
// font, never wrapped or scaled, under a header on every page (the program's name at the left,
// the page number at the right, a red rule below them). CPrinter holds the page geometry in the
// device's units and drives a print device, which the view implements over a Qt printer.

#include <cstdint>
#include <string>
#include <vector>

/** What the printer draws on: one document of pages, in device units. */
class IPrintDevice {
public:
    virtual ~IPrintDevice() = default;
    /** Device units per inch, horizontally and vertically. */
    virtual int DotsPerInchX() const = 0;
    virtual int DotsPerInchY() const = 0;
    /** The printable area. */
    virtual int PageWidth() const = 0;
    virtual int PageHeight() const = 0;
    /** Height of one line of the print font, its leading included. */
    virtual int LineHeight() const = 0;
    virtual int TextWidth(const std::string& text) const = 0;
    /** False when the job cannot be started. */
    virtual bool BeginDocument(const std::string& name) = 0;
    /** The first page is open once the document begins; false when another cannot be started. */
    virtual bool NewPage() = 0;
    /** False when the job failed. */
    virtual bool EndDocument() = 0;
    /** Text whose top left corner is at (x, y). */
    virtual void DrawText(int x, int y, const std::string& text) = 0;
    virtual void DrawLine(int x1, int y1, int x2, int y2, int width, uint32_t rgb) = 0;
};

class CPrinter {
public:
    /** The device is not owned. */
    explicit CPrinter(IPrintDevice& device, std::string applicationName);
    /** Ends an open document. */
    ~CPrinter();
    CPrinter(const CPrinter&) = delete;
    CPrinter& operator=(const CPrinter&) = delete;

    /** Starts the job and reads the geometry; false when the job cannot start. */
    bool StartDocument();
    /** Places one line, starting a page when none is open or the line's top is past the bottom margin. */
    bool PrintLine(const std::string& text);
    /** Ends the document; false when any step of the job failed. */
    bool EndDocument();

    int TopMargin() const { return m_iTopMargin; }
    int LeftMargin() const { return m_iLeftMargin; }
    int LineHeight() const { return m_iLineHeight; }
    int PageNumber() const { return m_iPageNumber; }

    /** Lines that one page holds: a line starts a page of its own once its top is below height - 2 x margin. */
    static int LinesPerPage(int pageHeight, int topMargin, int lineHeight);
    /** Pages that a report of `lines` lines takes (at least 1 when there are lines). */
    static int PageCount(int lines, int pageHeight, int topMargin, int lineHeight);

private:
    void PrintHeader();
    bool StartPage();

    IPrintDevice& m_device;
    std::string m_applicationName;
    int m_iTopMargin = 0;
    int m_iLeftMargin = 0;
    int m_iPageHeight = 0;
    int m_iPageWidth = 0;
    int m_iCurrentY = 0;
    int m_iLineHeight = 0;
    bool m_bPageOpen = false;
    bool m_bDocumentOpen = false;
    bool m_failed = false;
    int m_iPageNumber = 0;
};

/** The report's lines: its text split at line feeds, a final line feed ending the last line. */
std::vector<std::string> ReportLines(const std::string& text);
/** Prints every line of a report; false when the job failed. */
bool PrintReportText(IPrintDevice& device, const std::string& applicationName, const std::vector<std::string>& lines);
