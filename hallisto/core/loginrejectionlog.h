#pragma once
// The activity-log lines of refused logins, held back per address and in all
// (AllowLoginRejectionLine): anyone may try a login, and each try must not be a line. A login
// refused after its credential is known (already logged on, suspended, no place) is that
// credential's refusal instead: held back by the credential's rate of refusals, whatever addresses
// it comes from, so that it never takes the addresses' allowance from strangers' failed logins.

#include "common/addresslograte.h"
#include "hallisto/core/credentiallines.h"
#include "hallisto/core/mainwindow.h"
#include "platform/format.h"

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

/** Writes the line of the credential's refused login unless its refusals are being held back; tells how many were. */
template <typename... Args>
void WriteCredentialRejectionLine(int credential, const char* format, const Args&... args)
{
    uint32_t heldBack = 0;
    if (!AllowCredentialRequestLine(credential, heldBack))
        return;
    std::string line = FormatText(format, args...);
    if (heldBack)
        line += FormatText(" (%u such lines held back)", heldBack);
    WriteLogText(line);
}
