#include "common/sessionadmission.h"

void CSessionAdmission::AdmitAll()
{
    for (auto& refused : m_refused)
        refused.store(false, std::memory_order_release);
}

CSessionAdmission& GetSessionAdmission()
{
    static CSessionAdmission admission;
    return admission;
}
