#pragma once
// Changes the running server's configuration the way its own peers do: under the exchange lock,
// so that no session walks the directory or copies a record halfway through the change.

#include "hallisto/config/configurationdata.h"

#include <mutex>

template <typename F>
void EditConfiguration(F f)
{
    CConfigurationData* configuration = GetConfigurationData();
    std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
    f(*configuration);
}
