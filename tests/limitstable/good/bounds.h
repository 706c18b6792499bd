// Constants written in each form the bounds table may point at.
#include <chrono>
#include <cstddef>
#include <cstdint>

constexpr size_t kPlainBytes = 100'000;
constexpr uint32_t kProductBytes = 16 * 1024;
constexpr size_t kShiftedBytes = size_t(8) << 20;
constexpr uint32_t kSuffixedBytes = 16u << 20;
constexpr uint32_t kWaitMs = 3500;
constexpr std::chrono::milliseconds kBracedWait{200};
constexpr uint64_t kLifetimeSeconds = 300;
struct Options {
    uint32_t idleTimeoutMs = 30000;
};
