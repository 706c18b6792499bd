// Feeds arbitrary bytes to the reader of the credential makers' file as its content, every client
// having credentials. A crash, a sanitizer report, or a record that charges a client to a payer
// that is not its own payer (a chain the pools would not collapse) are findings.

#include "hallisto/config/credentialmakers.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const auto makers = std::make_unique<CCredentialMakers>();
    makers->ReadText(std::string_view(reinterpret_cast<const char*>(data), size), [](int) { return true; });
    for (const auto& [client, payer] : makers->Made())
        if (client == payer || makers->PayingClient(payer) != payer) {
            std::fprintf(stderr, "client %d charged to %d, which pays for itself through %d\n", client, payer,
                         makers->PayingClient(payer));
            std::abort();
        }
    return 0;
}
