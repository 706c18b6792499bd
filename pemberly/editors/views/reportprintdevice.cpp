/*
 * Adapts a QPrinter to the print device interface, so that callers place text and lines in printer
 * dots. The one font member serves both the measuring methods and the painter, which keeps
 * measured widths and heights in step with what is drawn. Drawing needs a successful BeginDocument
 * before it and EndDocument after it, because the painter is active only between the two.
 */
#include "pemberly/editors/views/reportprintdevice.h"

#include <QFontMetrics>
#include <QPen>
#include <QPrinter>

ReportPrintDevice::ReportPrintDevice(QPrinter& printer) : m_printer(printer), m_font("DejaVu Sans Mono", 9)
{
    m_font.setStyleHint(QFont::TypeWriter);
    m_font.setFixedPitch(true);
}

int ReportPrintDevice::DotsPerInchX() const
{
    return m_printer.logicalDpiX();
}

int ReportPrintDevice::DotsPerInchY() const
{
    return m_printer.logicalDpiY();
}

int ReportPrintDevice::PageWidth() const
{
    return m_printer.width();
}

int ReportPrintDevice::PageHeight() const
{
    return m_printer.height();
}

int ReportPrintDevice::LineHeight() const
{
    // Measured against the printer, not the screen, since the same point size covers more dots at
    // a higher resolution.
    return QFontMetrics(m_font, &m_printer).lineSpacing();
}

int ReportPrintDevice::TextWidth(const std::string& text) const
{
    return QFontMetrics(m_font, &m_printer).horizontalAdvance(QString::fromStdString(text));
}

bool ReportPrintDevice::BeginDocument(const std::string& name)
{
    m_printer.setDocName(QString::fromStdString(name));
    if (!m_painter.begin(&m_printer))
        return false;
    m_painter.setFont(m_font);
    return true;
}

bool ReportPrintDevice::NewPage()
{
    return m_printer.newPage();
}

bool ReportPrintDevice::EndDocument()
{
    // The painter is ended first because that finishes the last page; an error raised there shows
    // in the state read afterwards.
    return m_painter.end() && m_printer.printerState() != QPrinter::Error;
}

void ReportPrintDevice::DrawText(int x, int y, const std::string& text)
{
    m_painter.setPen(Qt::black);
    // QPainter places text by its baseline while y is the top of the line, so the ascent is added:
    // with an ascent of 30, y = 100 puts the baseline at 130.
    m_painter.drawText(x, y + QFontMetrics(m_font, &m_printer).ascent(), QString::fromStdString(text));
}

void ReportPrintDevice::DrawLine(int x1, int y1, int x2, int y2, int width, uint32_t rgb)
{
    m_painter.save();
    m_painter.setPen(QPen(QColor::fromRgb(rgb), width));
    m_painter.drawLine(x1, y1, x2, y2);
    m_painter.restore();
}
