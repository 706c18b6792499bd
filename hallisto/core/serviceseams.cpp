/*
 * Keeps one pointer per service table, each starting at a table whose entries do nothing or answer
 * with a fixed value. A setter swaps the whole table with a release store and its getter reads it
 * with an acquire load, so a thread that sees the new pointer also sees the entries filled in
 * before it was set.
 */
#include "hallisto/core/serviceseams.h"

#include <atomic>

namespace {

// Entries are matched by position, so they must follow the order of TrunkSeam's members. Some
// share a signature, such as the two crosspoint calls, and the compiler would accept them swapped.
const TrunkSeam kNoTrunking{
    [](int, int, int) {}, [](int, int, const char*) {}, [](int) { return false; }, [](int, int, int) {},
    [](TrunkingStatusValues&) {}, [](CConnectionHandlerFactory&) {},
    [](int, uint8_t) {}, [](int) -> CClientPort* { return nullptr; }, [](int) { return uint8_t(SIP_LINE_ON_HOOK); },
    [](int, uint8_t) {}, [] { return false; },
};
const SipSeam kNoSip{
    [] {}, [](int) { return false; }, [] { return std::vector<uint8_t>(); },
};

const MediaSeam kNoMedia{[] {}, [] {}, [](int16_t, uint64_t) {}};
// A lambda converts to a function pointer only with the exact return type, hence the explicit
// int16_t.
const WebSeam kNoWeb{
    [](std::string_view, int16_t&, uint64_t&) { return false; }, [](int16_t, uint64_t) { return false; },
    [](int16_t) { return int16_t(-1); }, [](int16_t) { return false; },
    [] { return std::string(); },
    [](const std::string&, const std::string&, const std::string&, std::string& error) -> ssl_ctx_st* {
        error = "no web server";
        return nullptr;
    },
};

std::atomic<const TrunkSeam*> g_trunkSeam{&kNoTrunking};
std::atomic<const SipSeam*> g_sipSeam{&kNoSip};
std::atomic<const MediaSeam*> g_mediaSeam{&kNoMedia};
std::atomic<const WebSeam*> g_webSeam{&kNoWeb};

} // namespace

void SetTrunkSeam(const TrunkSeam* seam)
{
    g_trunkSeam.store(seam ? seam : &kNoTrunking, std::memory_order_release);
}

const TrunkSeam& GetTrunkSeam()
{
    return *g_trunkSeam.load(std::memory_order_acquire);
}

void SetSipSeam(const SipSeam* seam)
{
    g_sipSeam.store(seam ? seam : &kNoSip, std::memory_order_release);
}

const SipSeam& GetSipSeam()
{
    return *g_sipSeam.load(std::memory_order_acquire);
}

void SetMediaSeam(const MediaSeam* seam)
{
    g_mediaSeam.store(seam ? seam : &kNoMedia, std::memory_order_release);
}

const MediaSeam& GetMediaSeam()
{
    return *g_mediaSeam.load(std::memory_order_acquire);
}

void SetWebSeam(const WebSeam* seam)
{
    g_webSeam.store(seam ? seam : &kNoWeb, std::memory_order_release);
}

const WebSeam& GetWebSeam()
{
    return *g_webSeam.load(std::memory_order_acquire);
}
