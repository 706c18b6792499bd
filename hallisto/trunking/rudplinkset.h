#pragma once
// A main link and, when a backup address is set, a backup link to one peer, on the link library's
// one task (shared by every link set of the process): their start and stop, the role rule for the
// pair and the choice of the link that carries traffic. Started and stopped by one owning thread;
// other threads may look at the links (under the publish lock, when the set has one).

#include "hallisto/trunking/rudplinkhandler.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct RudpLinkSettings {
    uint32_t mainAddress = 0; // network order
    uint16_t mainPort = 0;
    uint32_t backupAddress = 0;
    uint16_t backupPort = 0;

    bool operator==(const RudpLinkSettings&) const = default;
};

class CRudpLinkSet {
public:
    static constexpr int kMaxLinks = 2;

    /** Creates the link numbered 0 (main) or 1 (backup). */
    using LinkFactory = CRudpLinkHandler* (*)(uint32_t linkNumber);

    struct Description {
        const char* peerName;  // in the ready line: "Server ready for <peer> connection ..."
        const char* startName; // in the task error
        uint32_t debugId;      // for the errors
        uint32_t connectService;
        uint32_t acceptService;
        LinkFactory createLink;
        std::mutex* publishLock; // held while a link is published or unpublished; may be null
    };

    constexpr explicit CRudpLinkSet(const Description& description) : m_description(description) {}

    /** Joins the task on taskPort and creates the links; 0 when all were created, 1 on failure. */
    int Start(const RudpLinkSettings& settings, uint16_t taskPort);
    /** Destroys the links, last first, then leaves the task; safe after a half-failed start. */
    void Stop();

    /** 0, 1 or 2. */
    int GetCount() const { return m_count.load(std::memory_order_acquire); }
    /** Link 0 (main) or 1 (backup); null when there is none. */
    CRudpLinkHandler* GetLink(int index) const;
    /** The primary main link, else the primary backup link, else the main link; null without links. */
    CRudpLinkHandler* GetActiveLink() const;
    /** Some link is up. */
    bool IsConnected() const;
    /** The role rule for both links, each given what the peer last said of the other. */
    void SelectRoles() const;

private:
    void Publish(int index, CRudpLinkHandler* link);

    const Description m_description;
    std::atomic<CRudpLinkHandler*> m_links[kMaxLinks] = {};
    // Published after the link.
    std::atomic<int> m_count{0};
    bool m_taskStarted = false; // the owning thread's alone
};
