#include "platform/hresult.h"

#include <cerrno>

HRESULT HResultFromErrno()
{
    // A failed call that left errno at 0 still reports a failure.
    return HResultFromError(errno != 0 ? errno : EIO);
}
