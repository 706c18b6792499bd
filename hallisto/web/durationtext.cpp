/*
 * Splits a count of seconds into days, hours, minutes and seconds and prints only the leading
 * units. Both formatters share the split; the cumulative one passes spans of an hour or more to
 * the other and differs from it only between 5 and 59 minutes, where it drops the seconds.
 */
#include "hallisto/web/durationtext.h"

#include "platform/format.h"

namespace {

struct DurationParts {
    int days;
    int hours;
    int minutes;
    int seconds;
};

DurationParts SplitDuration(int64_t s)
{
    const int64_t days = s / 86400;
    // Each part is the total in its unit less the larger whole units: 93784 s gives 1 day, 26 - 24
    // = 2 hours, 1563 - 1560 = 3 minutes and 4 seconds.
    return {int(days), int(s / 3600 - 24 * days), int(s / 60 - 60 * (s / 3600)), int(s - 60 * (s / 60))};
}

} // namespace

std::string FormatStateDuration(int64_t seconds)
{
    const DurationParts d = SplitDuration(seconds);
    if (d.days > 0)
        return FormatText("%dd, %dh, %dm", d.days, d.hours, d.minutes);
    if (d.hours > 0)
        return FormatText("%dh, %dm", d.hours, d.minutes);
    if (d.minutes > 0)
        return FormatText("%dm, %ds", d.minutes, d.seconds);
    return FormatText("%ds", d.seconds);
}

std::string FormatCumulativeDuration(int64_t seconds)
{
    const DurationParts d = SplitDuration(seconds);
    if (d.days > 0 || d.hours > 0)
        return FormatStateDuration(seconds);
    // 299 s still reads "4m, 59s", while 300 s reads "5m".
    if (d.minutes >= 5)
        return FormatText("%dm", d.minutes);
    if (d.minutes > 0)
        return FormatText("%dm, %ds", d.minutes, d.seconds);
    return FormatText("%ds", d.seconds);
}
