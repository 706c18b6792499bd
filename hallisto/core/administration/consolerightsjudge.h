#pragma once
// Decides whether a console session may make a change to the label directory or to login
// credentials. A change is judged on what it would leave in the configuration (the stored entry
// with the received bytes laid over it), so that no sequence of partial records reaches what a
// whole record may not: only a master session makes, keeps or changes a client label of this
// server with master privileges or the master administrator's account.

#include <cstddef>
#include <cstdint>

class CConfigurationData;

/** What a console session logged in with: the account, its label and level, its credentials count. */
struct ConsoleLogin {
    /** A client index, or the master administrator's index. */
    int userIndex = -1;
    /** The client's label at the login (none for the master administrator). */
    int labelId = -1;
    uint8_t privilege = 0;
    /** CConfigurationData::GetCredentialsGeneration of the account, read with the credentials checked. */
    uint32_t credentialsGeneration = 0;
};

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

    /**
     * Whether the rights a session logged in with still hold: the account's credentials unchanged
     * (a new name or password, a switch of its label to or from domain authentication, a
     * disabling) and, for a client, the same label at the same address, enabled and not demoted
     * (a master session needs MASTER_PRIVILEGES, any other some privileges). Under the exchange lock.
     */
    static bool LoginHolds(const CConfigurationData& configuration, const ConsoleLogin& login);

    /** The reason of a refusal, for log lines. */
    static const char* ReasonText(ConsoleVerdict verdict);

private:
    /** True when the label named (ID or client index) is stored as a master client of this server. */
    bool IsStoredMasterClient(int label) const;

    const CConfigurationData& m_configuration;
    const bool m_masterSession;
};
