#pragma once
// The activity-log lines of refused logins, held back per address and in all
// (AllowLoginRejectionLine): anyone may try a login, and each try must not be a line.

#include "common/addresslograte.h"
#include "hallisto/core/mainwindow.h"

#include <string>

/** Writes the line unless lines about the address are being held back; tells what was. */
template <typename... Args>
void WriteLoginRejectionLine(const std::string& address, const char* format, const Args&... args)
{
    std::string heldBack;
    if (!AllowLoginRejectionLine(address, heldBack))
        return;
    WriteLogLine(format, args...);
    if (!heldBack.empty())
        WriteLogText(heldBack);
}
