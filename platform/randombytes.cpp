/*
 * Fills a buffer from getrandom, looping because a call may be interrupted or deliver fewer bytes
 * than asked.
 */
#include "platform/randombytes.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

bool FillRandomBytes(void* buffer, size_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t n = ::getrandom(out, count, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        count -= size_t(n);
    }
    return true;
}
