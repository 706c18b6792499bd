#pragma once
// The two reports built from every client's selector list: the walk through the local client map
// (panels, device interfaces and SIP devices) asks each list on a ticket of its own, a few at a
// time, and the next goes out as soon as a reply is in. Once every list is in, the report is written.

#include "pemberly/editors/reportdlg.h"
#include "pemberly/editors/reporttexts.h"

#include <deque>

class CSelectorListReportDlg : public CReportDlg {
public:
    /** Requests out at the same time. */
    static constexpr size_t kRequestsOut = 32;

    using CReportDlg::CReportDlg;

    void OnInit() override;
    bool OnTick() override;

    /** Lists received so far, in the walk's order. */
    const std::vector<ClientSelectorList>& Lists() const { return m_lists; }

protected:
    virtual std::string WriteReport(const std::vector<ClientSelectorList>& lists, const std::string& date) const = 0;

private:
    struct Out {
        size_t slot;
        Ticket ticket;
        bool retried;
    };
    /** The next client of the walk; false at its end. */
    bool NextClient(int& client);
    void Ask(size_t slot, bool retried);

    int m_labelCursor = -1;
    bool m_walkEnded = false;
    std::vector<ClientSelectorList> m_lists;
    std::deque<Out> m_out;
};

/** The members of every local party line. */
class CReportPartyLineMembershipDlg : public CSelectorListReportDlg {
public:
    CReportPartyLineMembershipDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                  std::function<std::time_t()> clock = {})
        : CSelectorListReportDlg(connection, prompts, "Party Line Membership Report", "ReportPartyLineMembershipDlg",
                                 std::move(clock))
    {
    }

protected:
    std::string WriteReport(const std::vector<ClientSelectorList>& lists, const std::string& date) const override
    {
        return PartyLineMembershipReport(m_connection.Mirror(), lists, date);
    }
};

/** Every client's selector list. */
class CReportSelectorAssignmentsDlg : public CSelectorListReportDlg {
public:
    CReportSelectorAssignmentsDlg(CServerConnection& connection, IConsolePrompts& prompts,
                                  std::function<std::time_t()> clock = {})
        : CSelectorListReportDlg(connection, prompts, "Selector Assignments Report", "ReportSelectorAssignmentsDlg",
                                 std::move(clock))
    {
    }

protected:
    std::string WriteReport(const std::vector<ClientSelectorList>& lists, const std::string& date) const override
    {
        return SelectorAssignmentsReport(m_connection.Mirror(), lists, date);
    }
};
