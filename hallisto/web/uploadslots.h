#pragma once
// The uploads that HTTP connections write to temporary files while they arrive, oldest first: at
// most kMaxUploadsInFlight of the labels' credentials at once, kUploadsPerSession of one session
// (its newer upload ends its older one: a retry) and kUploadsPerCredential of one credential
// (GetSessionCredential: its label and role, never a name it may rename) over its sessions; the
// system administrator's kUploadsPerCredential are its own beside them. A full set gives up the
// upload of a session that has ended, else the oldest upload of the payer holding most
// (CConfigurationData::CredentialPayer: the credentials one label's administrator makes are one
// payer) while that holds more than the newcomer's payer would (a payer holding none takes a slot
// from one holding two), so that no fewer payers than the set has slots keep another out;
// otherwise the newcomer is refused. A session's end ends its uploads still arriving at once.

#include "hallisto/web/closableconnection.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** Uploads of the labels' credentials written to temporary files at one time; more get 503. */
constexpr int kMaxUploadsInFlight = 4;
/** Uploads of one session at one time; its newer upload ends its oldest (a retry). */
constexpr int kUploadsPerSession = 1;
/** Uploads of one credential at one time over its sessions; more get 503. */
constexpr int kUploadsPerCredential = 2;

class CUploadSlots {
public:
    using Victims = std::vector<std::shared_ptr<ClosableConnection>>;

    /**
     * A slot for an upload of the session (index, creation) of the credential (CCredentialKey) and
     * its payer; false when refused, else `slot` names it until Leave. `victims`: connections to end for it.
     */
    bool TryTake(std::weak_ptr<ClosableConnection> connection, int16_t session, uint64_t creation, std::string credential,
                 std::string payer, uint64_t& slot, Victims& victims);
    /** The upload is done: its slot goes back. */
    void Leave(uint64_t slot);
    /** The upload is whole: its request is being answered, and a session's end leaves it to that. */
    void Done(uint64_t slot);
    /** The session (creation count) has ended: its uploads still arriving give their slots up and are ended. */
    void EndSession(uint64_t creation, Victims& victims);

private:
    struct Upload {
        std::weak_ptr<ClosableConnection> connection;
        int16_t session = -1;
        uint64_t creation = 0;
        /** The session's credential, and who pays for it. */
        std::string credential;
        std::string payer;
        /** Whole and handed to its resource. */
        bool done = false;
    };

    static constexpr uint64_t kNone = UINT64_MAX;

    /**
     * Under the lock: the upload to end for a newcomer of the payer, when the set is full, beside
     * those `chosen`; kNone when none may be ended for it.
     */
    uint64_t ChooseVictim(const std::string& payer, const std::vector<uint64_t>& chosen) const;

    std::mutex m_lock;
    std::map<uint64_t, Upload> m_uploads;
    uint64_t m_nextSlot = 0;
};
