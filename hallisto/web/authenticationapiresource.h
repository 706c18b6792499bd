#pragma once
// "/api/v1/authentication": login (POST) and logout (DELETE). An administrator login checks the
// system administrator's credentials or a client label's with console privileges and answers a
// token, the access level and the server's capabilities. A web control-panel login ("LOGIN_TYPE"
// "PLQ") checks the panel credentials as a TCP panel login does, logs the client in without a TCP
// session, starts its WebRTC peer thread and answers a token. Logout ends the caller's own session
// at any level.

#include "hallisto/web/baseapiresource.h"

#include <string>

/** CheckAdministratorLogin's reasons. */
enum AdministratorLoginReason : int {
    ADMIN_WEB_LOGIN_ACCEPTED = 0,
    ADMIN_WEB_LOGIN_INVALID = 1,
    ADMIN_WEB_LOGIN_DISABLED = 4,
    ADMIN_WEB_LOGIN_NO_PRIVILEGES = 6,
};

/** The session timeout of the system administrator's login. */
constexpr uint16_t kAdministratorSessionTimeoutMs = 3500;

class CAuthenticationApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod method) const override;
    ApiResultCode HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandleDeleteRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    bool AdmitsPanelSession(ApiMethod method, const ApiRequest& request, int16_t session) const override;

private:
    ApiResultCode AdministratorLogin(const std::string& name, const std::string& password,
                                     const ApiRequest& request, ApiResponse& response);
    ApiResultCode PanelLogin(const std::string& name, const std::string& password, const ApiRequest& request,
                             ApiResponse& response);
};

/**
 * The reason and the client of an administrator login: 0 with -1 (the system administrator) or
 * with the client; 1 invalid name or password, 4 label disabled, 6 no administrative privileges
 * (each with its activity-log line). Takes the configuration's exchange lock; `credentialsGeneration`
 * is the count of the credentials it accepted, read under the same lock.
 */
int CheckAdministratorLogin(const std::string& loginName, const std::string& password, int16_t& client,
                            const std::string& clientAddress, uint32_t& credentialsGeneration);
