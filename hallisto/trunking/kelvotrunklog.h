#pragma once
// Debug output of trunk allocation: the trunking thread's category, and the trunk-master link's
// category with a subcategory per message.

#include "common/debugids.h"
#include "common/debuglog.h"

namespace kelvotrunklog {

using ThreadLog = ComponentDebugLog<DEBUG_ID_TRUNKING>;
using LinkLog = ComponentDebugLog<DebugIdRudp(63)>;
/** The link's log as a function, for lines held back per kind (peerlograte.h). */
inline const auto kLinkError = [](const char* f, const auto&... a) { LinkLog::Error(f, a...); };
inline const auto kLinkWarning = [](const char* f, const auto&... a) { LinkLog::Warning(f, a...); };
inline const auto kThreadError = [](const char* f, const auto&... a) { ThreadLog::Error(f, a...); };
inline const auto kThreadWarning = [](const char* f, const auto&... a) { ThreadLog::Warning(f, a...); };

template <typename... Args>
void Detail(uint32_t subcategory, const char* format, const Args&... args)
{
    DebugPrintDetail(GetDebugFilter(), DebugIdRudp(subcategory), format, args...);
}

} // namespace kelvotrunklog
