#pragma once
// Decides whether a console session may make a change to the label directory or to login
// credentials. A change is judged on what it would leave in the configuration (the stored entry
// with the received bytes laid over it), so that no sequence of partial records reaches what a
// whole record may not: only a master session makes, keeps or changes a client label of this
// server with master privileges or the master administrator's account.

#include <cstddef>

class CConfigurationData;

enum class ConsoleVerdict {
    Allowed,
    /** Neither a label ID nor a client index: the directory's reset and other IDs are no console's. */
    NotALabel,
    /** Not a client index, nor the master administrator. */
    NotACredentialsIndex,
    ReservedToMaster,
};

class CConsoleRightsJudge {
public:
    CConsoleRightsJudge(const CConfigurationData& configuration, bool masterSession)
        : m_configuration(configuration), m_masterSession(masterSession)
    {
    }

    /** A label record (at most its first 300 bytes count) stored under a label ID or client index. */
    ConsoleVerdict JudgeLabelUpdate(int label, const void* record, size_t length) const;
    /** The deletion of a label, named by label ID or client index. */
    ConsoleVerdict JudgeLabelDelete(int label) const;
    /** Credentials stored under a client index or the master administrator's index. */
    ConsoleVerdict JudgeCredentialsUpdate(int index) const;

    /** The reason of a refusal, for log lines. */
    static const char* ReasonText(ConsoleVerdict verdict);

private:
    /** True when the label named (ID or client index) is stored as a master client of this server. */
    bool IsStoredMasterClient(int label) const;

    const CConfigurationData& m_configuration;
    const bool m_masterSession;
};
