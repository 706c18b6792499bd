#pragma once
// What the application-update service asks of the server's update catalogue. The service runs on
// every connection thread; the catalogue may be re-read meanwhile, so each answer is a copy.

#include <cstdint>
#include <string>
#include <vector>

struct ApplicationUpdateComponent {
    std::string fileName; // as the peer stores it
    std::string path;     // where this server reads it
    uint32_t size = 0;    // 0 when the file cannot be opened (or sizes were not asked for)
    uint8_t flag = 0;
};

struct ApplicationUpdate {
    uint8_t prompt = 0;
    std::vector<ApplicationUpdateComponent> components;
};

class IApplicationUpdateSource {
public:
    virtual ~IApplicationUpdateSource() = default;

    /** Whether an enabled entry offers the application at that (client) version a newer or mandatory update. */
    virtual bool IsUpdateAvailable(uint32_t applicationId, uint32_t packedVersion) const = 0;
    /** The packed version an update of the application brings; false when there is none. */
    virtual bool GetApplicationVersion(uint32_t applicationId, uint32_t& packedVersion) const = 0;
    /**
     * The first enabled entry of the application whose version range holds the version; the
     * components' sizes are filled only when asked for. False when no entry matches.
     */
    virtual bool FindUpdate(uint32_t applicationId, uint32_t packedVersion, bool withSizes,
                            ApplicationUpdate& update) const = 0;
};
