#pragma once
// The application-update service that every TCP peer meets before its own protocol: the peer
// names its application and version, may ask whether it is compatible and whether an update
// exists, and may download the update's files in blocks. The connection thread passes it every
// received message before the handler; it answers through the handler's output queue.

#include "common/applicationupdatesource.h"

#include <cstdint>

class CConnectionThread;

class CApplicationUpdateService {
public:
    /**
     * The update catalogue (null: no updates are offered) and the packed version this server
     * announces in the long compatibility response.
     */
    CApplicationUpdateService(const IApplicationUpdateSource* source, uint32_t serverVersion);

    /** On the connection thread, for every received message; messages shorter than their fields are ignored. */
    void GetApplicationUpdateInfo(CConnectionThread& connection, uint16_t messageId, const uint8_t* payload,
                                  uint32_t length) const;

private:
    void OnApplicationId(CConnectionThread& connection, const uint8_t* payload, uint32_t length) const;
    void OnCompatibilityRequest(CConnectionThread& connection, const uint8_t* payload, uint32_t length) const;
    void OnInfoRequest(CConnectionThread& connection, const uint8_t* payload, uint32_t length) const;
    void OnComponentInfoRequest(CConnectionThread& connection, const uint8_t* payload, uint32_t length) const;
    void OnComponentDataRequest(CConnectionThread& connection, const uint8_t* payload, uint32_t length) const;
    void OnLegacyFirstMessage(CConnectionThread& connection, uint32_t applicationId) const;

    /** The update entry for the application at the connection's stored version. */
    bool FindUpdate(const CConnectionThread& connection, uint32_t applicationId, bool withSizes,
                    ApplicationUpdate& update) const;

    const IApplicationUpdateSource* m_pSource;
    uint32_t m_serverVersion;
};
