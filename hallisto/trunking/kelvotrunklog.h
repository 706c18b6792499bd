#pragma once
// Debug output of trunk allocation: the trunking thread's category, and the trunk-master link's
// category with a subcategory per message.

#include "common/debugids.h"
#include "common/debuglog.h"

namespace kelvotrunklog {

using ThreadLog = ComponentDebugLog<DEBUG_ID_TRUNKING>;
using LinkLog = ComponentDebugLog<DebugIdRudp(63)>;

template <typename... Args>
void Detail(uint32_t subcategory, const char* format, const Args&... args)
{
    DebugPrintDetail(GetDebugFilter(), DebugIdRudp(subcategory), format, args...);
}

} // namespace kelvotrunklog
