/*
 * Walks the collected digits through one pattern after another until an entry completes, an entry
 * stops the search, or the digits prove to be the start of an entry. The prefix flag carries that
 * last finding from MatchEntry to the loop in MatchDialPlan.
 */
#include "hallisto/trunking/telephoneinterfacedialplan.h"

namespace {

bool IsFixed(char c)
{
    return (c >= '0' && c <= '9') || c == '*';
}

bool IsDialDigit(char c)
{
    return IsFixed(c) || c == '#';
}

enum class Outcome { Complete, Stop, NextEntry };

Outcome MatchEntry(std::string_view digits, std::string_view plan, bool dialTimerExpired, bool& prefix)
{
    size_t p = 0, d = 0;
    const auto digitsEnd = [&] { return d >= digits.size(); };
    while (p < plan.size() && IsFixed(plan[p])) {
        if (digitsEnd() || plan[p] != digits[d]) {
            // Running out of digits keeps the flag, a mismatch clears it. With plan "911", "91"
            // ends the search as a prefix, while "95" goes on to the next entry.
            if (!digitsEnd())
                prefix = false;
            return Outcome::NextEntry;
        }
        ++p;
        ++d;
        prefix = true;
    }
    if (p == plan.size())
        return digitsEnd() ? Outcome::Complete : Outcome::NextEntry;
    if (plan[p] == '.') {
        // Takes as many digits as it can, possibly none, and stops at a pound. With plan ".x",
        // "123#" completes, but "123" leaves nothing for the x and waits as a prefix.
        while (!digitsEnd() && IsFixed(digits[d]))
            ++d;
        ++p;
        prefix = digitsEnd();
        if (p == plan.size())
            return digitsEnd() ? Outcome::Complete : Outcome::NextEntry;
    }
    if (plan[p] == 'x') {
        while (p < plan.size() && plan[p] == 'x') {
            if (digitsEnd() || !IsDialDigit(digits[d])) {
                if (!digitsEnd())
                    prefix = false;
                break;
            }
            ++p;
            ++d;
            prefix = true;
        }
        if (p == plan.size())
            return digitsEnd() ? Outcome::Complete : Outcome::NextEntry;
    }
    // Reaching T settles the search either way: while the timer runs, later entries are not tried.
    if (plan[p] == 'T')
        return dialTimerExpired ? Outcome::Complete : Outcome::Stop;
    return Outcome::NextEntry;
}

} // namespace

bool MatchDialPlan(std::string_view digits, const std::vector<std::string>& plans, bool dialTimerExpired)
{
    bool prefix = false;
    for (const std::string& plan : plans) {
        if (prefix)
            return false;
        switch (MatchEntry(digits, plan, dialTimerExpired, prefix)) {
        case Outcome::Complete: return true;
        case Outcome::Stop: return false;
        case Outcome::NextEntry: break;
        }
    }
    return false;
}
