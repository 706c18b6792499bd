/*
 * Answers a GET with the SIP registration table as JSON, one object for each record. The handler
 * refuses a sub-path and gives client sessions an empty list. For other sessions it takes a byte
 * copy of the table and reads the records from that copy, so the exchange lock is held only while
 * the server's own address is read. That address becomes text once, before the loop, and with
 * hide=internal a record whose contact contains it is left out.
 */
#include "hallisto/web/sipregistrationsapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/administration/sipregistrationtable.h"
#include "hallisto/web/apisession.h"
#include "platform/format.h"

#include <cpprest/json.h>

#include <algorithm>
#include <cstring>
#include <mutex>

using web::json::value;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

/**
 * "a.b.c.d:" of the address this server registers its own lines from: the secondary's while the
 * secondary side is in charge, else the failover interface, whose 0 stands for the primary's own.
 */
std::string OwnAddressText()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return {};
    // A failover status of 4 or more counts as the secondary being in charge.
    const bool secondaryInCharge = GetAdministrationServices().GetFailoverStatus() >= 4;
    uint32_t address = 0;
    {
        std::lock_guard lock(configuration->GetExchangeLock());
        const SystemOptions& options = configuration->GetSystemOptions();
        address = secondaryInCharge ? options.secondaryServerAddress : options.failoverInterfaceAddress;
        if (!secondaryInCharge && address == 0)
            address = options.primaryServerAddress;
    }
    return FormatText("%d.%d.%d.%d:", int(address & 0xFF), int(address >> 8 & 0xFF), int(address >> 16 & 0xFF),
                      int(address >> 24));
}

/** A fixed narrow field as text, at most `chars` characters. */
std::string FieldText(const char* field, size_t size, size_t chars)
{
    // A field filled to its last byte without a terminating zero is not read past its end.
    return std::string(field, strnlen(field, std::min(size, chars)));
}

} // namespace

ApiResultCode CSipRegistrationsApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response,
                                                            int16_t session)
{
    const std::string* hide = request.GetParameter("hide");
    const bool hideInternal = hide && *hide == "internal";
    if (!request.pathInfo.empty()) {
        Log::Detail("CSipRegistrationsApiResource::HandleGetRequest: TARGET LABEL WAS SPECIFIED");
        return API_RESULT_BAD_URL;
    }
    // A web control panel has no SIP line of its own: the addresses and ports of other devices are
    // none of its business.
    if (IsClientSession(session)) {
        response.Write(R"({"SIP_REGISTRATION":[]})");
        return API_RESULT_OK_JSON;
    }
    const std::string own = hideInternal ? OwnAddressText() : std::string();
    const std::vector<uint8_t> table = GetAdministrationServices().CopySipRegistrations();
    int16_t count = 0;
    if (table.size() >= 2)
        std::memcpy(&count, table.data(), sizeof count);
    // The stored count is held to what the bytes can contain: a negative count becomes 0, and a
    // count of 10 in a table of 4 bytes plus three records becomes 3.
    count = int16_t(std::clamp<size_t>(size_t(std::max<int16_t>(count, 0)), 0,
                                       table.size() < 4 ? 0 : (table.size() - 4) / sizeof(SipRegistrationRecord)));
    value registrations = value::array();
    // Counts the written elements apart from n, so that a hidden record leaves no null gap in the
    // array.
    size_t next = 0;
    for (int n = 0; n < count; ++n) {
        SipRegistrationRecord record;
        // Copied out instead of cast, because a record's place in the byte vector need not suit
        // the alignment of the struct.
        std::memcpy(&record, table.data() + SipRegistrationTableBytes(n), sizeof record);
        const std::string contact = FieldText(record.contact, sizeof record.contact, 160);
        if (hideInternal && contact.find(own) != std::string::npos)
            continue;
        value element = value::object(true);
        element["SIP_USER_NAME"] = value::string(FieldText(record.user, sizeof record.user, 60));
        element["SIP_AOR"] = value::string(FieldText(record.addressOfRecord, sizeof record.addressOfRecord, 121));
        element["SIP_CONTACT"] = value::string(contact);
        element["SIP_INSTANCE_ID"] = value::number(record.instanceId);
        element["SIP_REGISTRATION_ID"] = value::number(record.registrationId);
        element["SIP_EXPIRATION_TIME"] = value::number(record.secondsToExpiry);
        registrations[next++] = element;
    }
    value object = value::object(true);
    object["SIP_REGISTRATION"] = registrations;
    response.Write(object.serialize());
    return API_RESULT_OK_JSON;
}
