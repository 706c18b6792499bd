#pragma once
// Local time as UTC for the lifetime of the object: the configuration file writes times in local
// time, and the tests compare them with UTC texts.

#include <cstdlib>
#include <ctime>
#include <string>

class ScopedUtc {
public:
    ScopedUtc()
    {
        if (const char* tz = std::getenv("TZ"))
            m_previous = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    ~ScopedUtc()
    {
        if (m_previous.empty())
            unsetenv("TZ");
        else
            setenv("TZ", m_previous.c_str(), 1);
        tzset();
    }
    ScopedUtc(const ScopedUtc&) = delete;
    ScopedUtc& operator=(const ScopedUtc&) = delete;

private:
    std::string m_previous;
};
