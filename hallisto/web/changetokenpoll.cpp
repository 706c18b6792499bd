/*
 * Answers a poll of a bit set with either the whole set or just the bits that differ from the
 * session's last answer. The caller's token is compared with the one in the session's change
 * buffer, the token moves on by one, and the current set is stored as the base for the next
 * comparison.
 */
#include "hallisto/web/changetokenpoll.h"

#include "hallisto/web/actionlabels.h"

#include <cpprest/json.h>

#include <string>

using web::json::value;

std::optional<int32_t> ReadQueryNumber(const ApiRequest& request, std::string_view name, int32_t unreadable)
{
    const std::string* text = request.GetParameter(name);
    if (!text)
        return std::nullopt;
    return ScanDecimal(*text).value_or(unreadable);
}

ApiResultCode AnswerBitSetPoll(const ApiRequest& request, ApiResponse& response, int16_t session, const BitSetPollForm& form,
                               const CBitSet& current, const std::function<int(int bit)>& idOf)
{
    ApiChangeBufferAccess access(session, form.slot, sizeof(ChangeTokenBuffer));
    auto* buffer = static_cast<ChangeTokenBuffer*>(access.Get());
    if (!buffer)
        return access.SessionEnded() ? API_RESULT_INVALID_AUTHENTICATION : API_RESULT_RESOURCE_ACCESS_ERROR;
    bool created = false;
    if (!buffer->lastSent) {
        buffer->lastSent = new CBitSet(form.bitCount);
        created = true;
    }
    std::optional<int32_t> token;
    if (!request.query.empty())
        token = ReadQueryNumber(request, "token", -1);
    // A set created in this very call records nothing that was sent, so even a matching token gets
    // the full list then.
    const bool changePoll = token && uint32_t(*token) == buffer->changeToken && !created;

    value answer = value::object(true);
    buffer->changeToken += 1;
    answer["TOKEN"] = value::number(int32_t(buffer->changeToken));
    CBitSet listed(current);
    // The XOR leaves only the differing bits: last sent {1, 2} and current {2, 3} list 1 and 3.
    // STATE still comes from `current`, so 1 reads offText and 3 onText.
    if (changePoll)
        listed.XorWith(*buffer->lastSent);
    value entries = value::array();
    size_t count = 0;
    for (int16_t bit = -1; listed.NextSet(bit) >= 0;) {
        value entry = value::object(true);
        entry["ID"] = value::number(idOf(bit));
        entry["STATE"] = value::string(current.Test(uint16_t(bit)) ? form.onText : form.offText);
        entries[count++] = std::move(entry);
    }
    if (count > 0)
        answer[changePoll ? form.changeListKey : form.fullListKey] = std::move(entries);
    response.Write(answer.serialize());
    buffer->lastSent->CopyFrom(current);
    return API_RESULT_OK_JSON;
}
