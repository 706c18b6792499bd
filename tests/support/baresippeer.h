#pragma once
// A real SIP user agent for the tests: a headless baresip (on 10.200.0.2, another host's address,
// unless its account says otherwise) with a sine source, ALSA's
// null player, dumps of what it sends and hears, and its control socket, through which the test
// dials and hangs up and from which it reads the agent's events.

#include "support/tempdir.h"

#include <string>
#include <sys/types.h>
#include <vector>

class BaresipPeer {
public:
    struct Account {
        std::string user;
        std::string password;
        std::string domain = "10.200.0.1";
        std::string transport = "udp";
        bool autoAnswer = true;
        std::string authUser = {}; // the credential's name when it is not the user's
        std::string codecs = "PCMU";
        int registerSeconds = 60;
        bool recordAudio = true;    // dumps of what it sends and hears (sndfile)
        std::string address = "10.200.0.2";   // where it listens for SIP and control, and sends from
    };

    ~BaresipPeer();

    /** Starts the agent listening for SIP on the port and for control on port + 1000. */
    bool Start(const Account& account, uint16_t sipPort, int sineHz);
    /** Sends a control command ("dial", "hangup", ...). */
    bool Command(const std::string& command, const std::string& params = {});
    /** Until an event of the type arrives (events before it are kept); false after the timeout. */
    bool WaitForEvent(const std::string& type, int timeoutMs = 15000);
    /** Every event text so far. */
    const std::vector<std::string>& Events() const { return m_events; }
    void Kill(int signal);
    /** The decoded (heard) audio dumps, newest last. */
    std::vector<std::string> HeardDumps() const;
    /** Until the agent's output holds the text; false after the timeout. */
    bool WaitForOutput(const std::string& text, int timeoutMs = 15000) const;
    /** What the agent printed. */
    std::string Output() const;

private:
    bool ReadEvents(int timeoutMs);

    TempDir m_dir;
    std::string m_address;
    pid_t m_pid = -1;
    int m_control = -1;
    std::string m_buffer;
    std::vector<std::string> m_events;
    size_t m_seen = 0;
};

/** The strongest frequency of a 16-bit mono WAV file's samples after its first second, in Hz; 0 when silent. */
int DominantFrequency(const std::string& wavPath);
