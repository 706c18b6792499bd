#pragma once
// What the action resources share: reading decimal numbers of the URL and the client behind a
// label. Only this server's client labels name one of the 1000 clients; labels of other systems
// carry object indexes of their own matrices.

#include "hallisto/web/baseapiresource.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

/** The whole text as a decimal number; false for anything else (signs, blanks, other characters). */
bool ReadDecimal(std::string_view text, int& number);

/**
 * A decimal number at the front of a text as "%d" reads it: leading blanks, a sign, digits, the
 * rest ignored; the low 32 bits of a longer number. Nothing when no number begins there.
 */
std::optional<int32_t> ScanDecimal(std::string_view text);

/**
 * A path list "/a,b,c" read item by item as "%c%d": each item one character and a number, the
 * next item at the next ',' after the item's first character. Unreadable numbers stay empty.
 */
std::vector<std::optional<int32_t>> ScanPathNumberList(std::string_view pathInfo);

/** The client index of one of this server's client labels; -1 for any other or unknown label. */
int LocalClientOfLabel(int labelId);

/** A web control-panel session acts on its own client only; every other session on any client. */
bool SessionMayActOn(int16_t session, int client);

/**
 * The label of "/<label ID>" path info of a request that carries query parameters: -1 (taken),
 * else 24 (no path info), 25 (no such label) or 34 (no query parameter).
 */
ApiResultCode ReadPathLabel(const CBaseApiResource& resource, const ApiRequest& request, uint16_t& labelId);
