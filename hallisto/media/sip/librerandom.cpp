// Part of the thin wrapper over libre: the source of its random numbers.
#include "hallisto/media/sip/librerandom.h"

#include "platform/randombytes.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include <re.h>

namespace {

// 64 draws a refill. Each thread has its own: no lock, and no thread sees another's bytes.
constexpr size_t kRandomBufferBytes = 256;

struct RandomBuffer {
    uint8_t bytes[kRandomBufferBytes];
    size_t used = kRandomBufferBytes;
};

thread_local RandomBuffer t_random;

void ForgetAfterFork()
{
    // The child's only thread is the one that forked: the bytes it holds are the parent's too.
    t_random.used = kRandomBufferBytes;
}

} // namespace

void InstallLibreRandom()
{
    static std::once_flag installed;
    std::call_once(installed, [] { pthread_atfork(nullptr, nullptr, ForgetAfterFork); });
}

// Takes the place of libre's own: the executable's definition comes first in the dynamic linker's
// search, and libre's rand_u16 and rand_u64 (its tags and branches) draw through this one. Its
// rand_str and rand_bytes (Call-IDs and nonces of its client side, none per request the registrar
// answers) still call OpenSSL themselves.
extern "C" uint32_t rand_u32(void)
{
    RandomBuffer& buffer = t_random;
    if (buffer.used + sizeof(uint32_t) > kRandomBufferBytes) {
        // The kernel's generator does not fail once seeded, which it is long before the server runs.
        (void)FillRandomBytes(buffer.bytes, kRandomBufferBytes);
        buffer.used = 0;
    }
    uint32_t value;
    std::memcpy(&value, buffer.bytes + buffer.used, sizeof value);
    buffer.used += sizeof value;
    return value;
}
