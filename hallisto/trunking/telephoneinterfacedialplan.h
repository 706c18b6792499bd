#pragma once
// The dial plan of the telephone interface: whether the digits collected on a line make a whole
// number. Patterns are tried in their stored order; '0'-'9' and '*' match themselves in the leading
// run, '.' a run of digits and stars, 'x' one digit, star or pound, 'T' an expired dial timer, and
// the end of a pattern the end of the digits. Once the digits are a prefix of some entry, later
// entries are not tried: the number may still grow, and the dial timer completes it.

#include <string>
#include <string_view>
#include <vector>

/** True when the digits complete a number under the plans. */
bool MatchDialPlan(std::string_view digits, const std::vector<std::string>& plans, bool dialTimerExpired);
