#pragma once
// What the action resources share: reading decimal numbers of the URL and the client behind a
// label. Only this server's client labels name one of the 1000 clients; labels of other systems
// carry object indexes of their own matrices.

#include "hallisto/web/baseapiresource.h"

#include <cstdint>
#include <string_view>

/** The whole text as a decimal number; false for anything else (signs, blanks, other characters). */
bool ReadDecimal(std::string_view text, int& number);

/** The client index of one of this server's client labels; -1 for any other or unknown label. */
int LocalClientOfLabel(int labelId);

/**
 * The label of "/<label ID>" path info of a request that carries query parameters: -1 (taken),
 * else 24 (no path info), 25 (no such label) or 34 (no query parameter).
 */
ApiResultCode ReadPathLabel(const CBaseApiResource& resource, const ApiRequest& request, uint16_t& labelId);
