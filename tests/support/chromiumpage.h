#pragma once
// A browser client of the intercom in headless Chromium: tests/support/browser/browserpage.js run
// as a child process and driven command by command over its standard input and output.

#include <cpprest/json.h>

#include <string>
#include <sys/types.h>

class ChromiumPage {
public:
    ChromiumPage() = default;
    /** Quits the browser and ends the child. */
    ~ChromiumPage();
    ChromiumPage(const ChromiumPage&) = delete;
    ChromiumPage& operator=(const ChromiumPage&) = delete;

    /** Starts Chromium with the wav file as its microphone; false when it did not come up within the time. */
    bool Start(const std::string& microphoneWav, int timeoutMs = 60000);
    /**
     * Sends one command (a JSON object) and waits for its answer; the answer's object, or an object
     * with "ok" false and "error" when none came within the time.
     */
    web::json::value Command(const web::json::value& command, int timeoutMs = 30000);
    /** What the child printed that was not an answer (Chromium's own complaints), for failure messages. */
    const std::string& Stray() const { return m_stray; }

private:
    /** The next line of the child's output; false after the time or at its end. */
    bool ReadLine(std::string& line, int timeoutMs);

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_buffer;
    std::string m_stray;
};

/** A command object from its name and string fields. */
web::json::value PageCommand(const std::string& name,
                             std::initializer_list<std::pair<std::string, std::string>> fields = {});
