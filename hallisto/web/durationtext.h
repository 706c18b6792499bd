#pragma once
// How the status resources write a time span in seconds for people: the largest units only.

#include <cstdint>
#include <string>

/** "%dd, %dh, %dm", else "%dh, %dm", else "%dm, %ds", else "%ds", by the largest unit present. */
std::string FormatStateDuration(int64_t seconds);

/** As FormatStateDuration, but below an hour "%dm" from 5 minutes on (a cumulative time away). */
std::string FormatCumulativeDuration(int64_t seconds);
