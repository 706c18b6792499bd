#pragma once
// The credential under which a web login session settles its places in the connection budget: its
// HTTP connections and the WebSocket connections it binds, each kind within its own bound. A
// session is named by its creation count, which no later session reuses (its table index is).

#include <cstdint>
#include <string>

inline std::string WebSessionCredential(uint64_t creation)
{
    return "web:" + std::to_string(creation);
}
