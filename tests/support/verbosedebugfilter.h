#pragma once
// Lets every diagnostic of every level through the process-wide debug filter for the lifetime of
// the object, then restores the default filter.

#include "common/debugfilter.h"

class VerboseDebugFilter {
public:
    VerboseDebugFilter()
    {
        const uint32_t everything = 0x7FFFFFFF; // level 3, every field
        GetDebugFilter().SetFilters(1, &everything, false);
    }
    ~VerboseDebugFilter()
    {
        const uint32_t standard = CDebugFilter::kDefaultWord;
        GetDebugFilter().SetFilters(1, &standard, false);
    }
    VerboseDebugFilter(const VerboseDebugFilter&) = delete;
    VerboseDebugFilter& operator=(const VerboseDebugFilter&) = delete;
};
