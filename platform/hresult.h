#pragma once
// HRESULT-style results built from system error codes.

#include <cstdint>

using HRESULT = int32_t;

/** 0 stays 0, a negative value is returned unchanged, a positive code e becomes 0x80070000 | (e & 0xFFFF). */
constexpr HRESULT HResultFromError(int e)
{
    if (e <= 0)
        return e;
    return HRESULT(0x80070000u | (uint32_t(e) & 0xFFFFu));
}

/** The HRESULT of the calling thread's errno (a failure even when errno is 0). */
HRESULT HResultFromErrno();
