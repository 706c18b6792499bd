#pragma once
// Who may log in as which client: the checks of a control panel's or device interface's login
// request on the client session, and of a browser panel's login through the REST API. An accepted
// login leaves the client's object online and connected with its session count at 1.

#include "common/clientmessages.h"

#include <cstdint>
#include <string>
#include <string_view>

/** A CLIENT_LOGIN_REQUEST with what the session knows about its peer. */
struct ClientLoginAttempt {
    std::u16string loginName;          // at most 20 units
    const uint8_t* passwordField;      // 40 bytes: 20 UTF-16 units, or the encrypted field
    uint8_t requestedDeviceType;       // newer Windows panels name the panel type they are
    uint32_t applicationId;
    uint32_t packedVersion;
    uint32_t address;                  // network order
    uint16_t port;                     // the peer's TCP port, host order
};

struct ClientLoginResult {
    ClientLoginRefusal reason = LOGIN_REFUSED_INVALID_CREDENTIALS;
    int client = -1;
    /** A browser panel's accepted login: the count of the client's credentials, read with them. */
    uint32_t credentialsGeneration = 0;
};

/** Checks a login request; on acceptance the client's object is online and connected. */
ClientLoginResult ValidateLogin(const ClientLoginAttempt& attempt);

/**
 * Checks a browser panel's login from the address (reasons 0, 1, 2 and 4). On acceptance the session count stays
 * raised until the client's logout, and CClientPort::Login completes the login.
 */
ClientLoginResult ValidatePanelLogin(std::u16string_view loginName, std::u16string_view password,
                                     const std::string& clientAddress = {});

/** "%d.%d.%d-%d (%s)" with the platform's name, as the login lines show a client's version. */
std::string ClientVersionText(uint32_t packedVersion);
