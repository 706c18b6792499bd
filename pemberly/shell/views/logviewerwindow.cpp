/*
 * Shows a running log in a plain-text view, fed by a presenter picked at construction for the
 * debug or the activity log. On a fast tick the presenter may return a chunk of text, which Insert
 * puts at the end or the start of the document while it corrects the scroll position. Apart from
 * names, titles and the Filter button, both logs use the same code.
 */
#include "pemberly/shell/views/logviewerwindow.h"

#include "pemberly/shell/activitylogdlg.h"
#include "pemberly/shell/debuglogdlg.h"
#include "pemberly/shell/views/debugfilterwindow.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

namespace {

std::unique_ptr<CLogViewerDlg> MakePresenter(CServerConnection& connection, bool debug)
{
    if (debug)
        return std::make_unique<CDebugLogDlg>(connection);
    return std::make_unique<CActivityLogDlg>(connection);
}

} // namespace

LogViewerWindow::LogViewerWindow(CServerConnection& connection, CConsoleProfile& profile, IConsolePrompts& prompts,
                                 bool debug, QWidget* parent)
    : MonitorWindow(parent, profile, debug ? "DebugLogDlg" : "ActivityLogDlg", debug ? "Debug Log" : "Activity Log"),
      m_presenter(MakePresenter(connection, debug))
{
    setObjectName(debug ? "debugLogWindow" : "activityLogWindow");
    auto* group = new QGroupBox("Log", this);
    m_text = new QPlainTextEdit(group);
    m_text->setObjectName("logText");
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setMinimumSize(640, 360);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(m_text);
    auto* buttons = new QHBoxLayout;
    if (debug) {
        auto* filter = new QPushButton("Filter", this);
        filter->setObjectName("filterButton");
        buttons->addWidget(filter);
        connect(filter, &QPushButton::clicked, this, [this, &connection, &profile, &prompts] {
            DebugFilterWindow filters(connection, profile, prompts, this);
            filters.exec();
        });
    }
    buttons->addStretch();
    auto* close = new QPushButton("Close", this);
    close->setObjectName("closeButton");
    buttons->addWidget(close);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttons);
    // Start comes last because the tick handlers use m_text and the presenter.
    Start();
}

LogViewerWindow::~LogViewerWindow() = default;

// An empty optional means there is nothing to add, and the view is left alone.
void LogViewerWindow::OnFastTick()
{
    if (std::optional<LogChunk> chunk = m_presenter->OnFastTick())
        Insert(*chunk);
}

void LogViewerWindow::Insert(const LogChunk& chunk)
{
    QScrollBar* bar = m_text->verticalScrollBar();
    // Must be read before the insertion, which raises the maximum and would make a reader at the
    // bottom look scrolled up.
    const bool atBottom = bar->value() >= bar->maximum();
    const int firstLine = bar->value();
    const int linesBefore = m_text->document()->blockCount();
    m_text->setUpdatesEnabled(false);
    // A separate cursor on the document leaves the reader's own cursor and selection in place, and
    // it can write although the view is read-only.
    QTextCursor cursor(m_text->document());
    cursor.movePosition(chunk.newer ? QTextCursor::End : QTextCursor::Start);
    cursor.insertText(QString::fromStdString(chunk.text));
    // Counts added lines by blocks: the text "a\nb\n" adds two, and text without a line break adds
    // none.
    const int inserted = m_text->document()->blockCount() - linesBefore;
    if (atBottom)
        bar->setValue(bar->maximum());
    else
        bar->setValue(chunk.newer ? firstLine : firstLine + inserted);
    m_text->setUpdatesEnabled(true);
}
