#pragma once
// The print device of the reports over a Qt printer: a fixed-pitch font, device units of the
// printer's resolution, the printable area as the page.

#include "pemberly/editors/printer.h"

#include <QFont>
#include <QPainter>

class QPrinter;

class ReportPrintDevice : public IPrintDevice {
public:
    explicit ReportPrintDevice(QPrinter& printer);

    int DotsPerInchX() const override;
    int DotsPerInchY() const override;
    int PageWidth() const override;
    int PageHeight() const override;
    int LineHeight() const override;
    int TextWidth(const std::string& text) const override;
    bool BeginDocument(const std::string& name) override;
    bool NewPage() override;
    bool EndDocument() override;
    void DrawText(int x, int y, const std::string& text) override;
    void DrawLine(int x1, int y1, int x2, int y2, int width, uint32_t rgb) override;

private:
    QPrinter& m_printer;
    QFont m_font;
    QPainter m_painter;
};
