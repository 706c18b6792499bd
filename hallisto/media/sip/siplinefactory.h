#pragma once
// How the SIP connection thread starts and stops the SIP line of a client: the line occupies the
// client's port while its thread runs and leaves it when that thread ends. The SIP lines are the
// factory in force; a stand-in that only records that a line would run serves tests.

#include <atomic>
#include <cstdint>
#include <string>

class ISipLineFactory {
public:
    virtual ~ISipLineFactory() = default;
    /** Starts the client's line: a trunk (empty address of record and contact) or a registered client. */
    virtual void StartLine(int client, const std::string& addressOfRecord, const std::string& contact) = 0;
    /** True while the client's port holds a line. */
    virtual bool HasLine(int client) = 0;
    /** Asks the client's line to end; it leaves the port when its thread has ended. */
    virtual void RequestLineStop(int client) = 0;
    /**
     * Sleeps until the line that holds the client's port now has left it, at most `boundMs`; false
     * when it still holds it. A line started later on the port is not the one waited for.
     */
    virtual bool AwaitLineEnd(int client, uint32_t boundMs) = 0;
    /** Ends the active call of the client's line; false when the client has no line. */
    virtual bool RequestEndSession(int client) = 0;
    /** Stops every line and waits until all have ended. */
    virtual void StopAllLines() = 0;
};

/** The real lines: one CSipClient thread per client, found through the client's port. */
class CSipClientLineFactory : public ISipLineFactory {
public:
    void StartLine(int client, const std::string& addressOfRecord, const std::string& contact) override;
    bool HasLine(int client) override;
    void RequestLineStop(int client) override;
    bool AwaitLineEnd(int client, uint32_t boundMs) override;
    bool RequestEndSession(int client) override;
    void StopAllLines() override;
};

/** A line is a flag that ends as soon as it is asked to. */
class CStandInSipLineFactory : public ISipLineFactory {
public:
    void StartLine(int client, const std::string& addressOfRecord, const std::string& contact) override;
    bool HasLine(int client) override;
    void RequestLineStop(int client) override;
    bool AwaitLineEnd(int client, uint32_t boundMs) override;
    bool RequestEndSession(int client) override;
    void StopAllLines() override;

private:
    static constexpr int kClients = 1000;
    std::atomic<bool> m_lines[kClients] = {};
};

/** The factory in force: the installed one, else the SIP lines. */
ISipLineFactory& GetSipLineFactory();
/** Installs a factory (a test); null restores the SIP lines. */
void SetSipLineFactory(ISipLineFactory* factory);
