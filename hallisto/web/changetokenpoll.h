#pragma once
// What the change-token status polls share. Every answer carries a "TOKEN"; a caller that sends
// back the token of its previous answer gets only what changed since, any other poll the whole
// state. The token and what was last sent live in the session's change buffer of the resource's
// slot, so each login session follows its own series; a poll holds that buffer, locked against
// the session's other polls of the slot, from its first look at the token to its last write.

#include "common/bitset.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/baseapiresource.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

/** The change buffer of a bit-set poll (slots 1 and 3): its token and the set last sent. */
struct ChangeTokenBuffer {
    uint32_t changeToken;
    uint32_t reserved4;
    CBitSet* lastSent;  // owned; freed with the session's buffers
};
static_assert(offsetof(ChangeTokenBuffer, lastSent) == kChangeBufferBitSetOffset);

/**
 * The first value of a query parameter read as "%d" reads it (leading blanks, a sign, digits,
 * anything after ignored); `unreadable` when it does not begin with a number. Nothing when the
 * parameter is missing.
 */
std::optional<int32_t> ReadQueryNumber(const ApiRequest& request, std::string_view name, int32_t unreadable);

/** How a bit-set poll names its list and states. */
struct BitSetPollForm {
    int slot;
    uint16_t bitCount;
    const char* fullListKey;
    const char* changeListKey;
    const char* onText;
    const char* offText;
};

/**
 * One poll of a bit-set slot, path info and session already checked: the whole set of `current`
 * or, for the session's matching token, the bits changed since its last answer; `idOf` gives an
 * entry's "ID" for a bit. 0, or 35 when the session's buffer is gone.
 */
ApiResultCode AnswerBitSetPoll(const ApiRequest& request, ApiResponse& response, int16_t session, const BitSetPollForm& form,
                               const CBitSet& current, const std::function<int(int bit)>& idOf);
