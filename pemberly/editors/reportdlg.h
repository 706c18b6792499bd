#pragma once
// What the three report windows share: the report's text, the request state (0 nothing asked,
// 1 waiting for replies, 2 written), the end of the window when the login ends, and the
// outcome of Save and Print. Each report asks the server once, when it opens; there is no refresh.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/serverconnection.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

class CReportDlg {
public:
    /** `clock` gives the time stamped on the report; the system's by default. */
    CReportDlg(CServerConnection& connection, IConsolePrompts& prompts, std::string caption, std::string placement,
               std::function<std::time_t()> clock);
    virtual ~CReportDlg() = default;

    virtual void OnInit() = 0;
    /** The session's tick and the report's requests; true when the text changed. */
    virtual bool OnTick() = 0;

    bool IsLoginEnded() const { return m_connection.GetState() != CONNECTION_LOGGED_IN; }
    int RequestState() const { return m_requestState; }
    const std::string& Text() const { return m_text; }
    std::vector<std::string> Lines() const;
    const std::string& Title() const { return m_title; }
    /** The name its window's position is kept under. */
    const std::string& Placement() const { return m_placement; }

    /** Writes the report as a UTF-16 text file; a file that cannot be written is reported. */
    bool OnSave(const std::string& path);
    /** A print job that failed is reported. */
    void OnPrinted(bool succeeded);

protected:
    std::string Now() const;

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    std::string m_title;
    std::string m_placement;
    std::function<std::time_t()> m_clock;
    std::string m_text;
    int m_requestState = 0;
};
