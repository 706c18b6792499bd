#pragma once
// One defined trunk port: the client (device type 53 or 107) whose audio is a trunk of the trunk
// master, the local and remote functions the trunk currently serves, which local functions the
// port's client talks and listens to, and the call tallies and activation requests it raised on
// local clients. Guarded by the trunking lock.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/** A label's name for the log lines; "NO LABEL" when it does not resolve, its ID while another thread holds the exchange lock. */
std::string TrunkLabelName(int labelId);
/** A local function's name for the log lines. */
std::string TrunkFunctionName(int functionType, int functionIndex);
/** A local client's name for the log lines. */
std::string TrunkClientName(int client);
/** Call notification from a remote label to the local client that owns a label, with its log line. */
void SendTrunkCallNotification(int localLabelId, int remoteLabelId, bool on);

struct tagCallNotificationListItem {
    int16_t remoteLabelId;
    int16_t localLabelId;
    bool operator==(const tagCallNotificationListItem&) const = default;
};
using tagInterfaceActivationRequestListItem = tagCallNotificationListItem;

class CKelvoTrunkInfo {
public:
    static constexpr int kSlots = 100;

    struct LocalAssignment {
        int16_t labelId = -1;
        uint8_t talk = 0;
        uint8_t listen = 0;
    };

    CKelvoTrunkInfo(uint16_t trunkPortIndex, uint16_t trunkNumber);

    uint16_t GetTrunkNumber() const { return m_trunkNumber; }
    uint16_t GetTrunkPortIndex() const { return m_trunkPortIndex; }
    bool IsInService() const { return m_inService != 0; }
    void SetInService(bool on) { m_inService = on ? 1 : 0; }
    int GetLocalCount() const { return m_localCount; }
    int GetRemoteCount() const { return m_remoteCount; }
    const LocalAssignment& GetLocal(int slot) const { return m_local[slot]; }
    int GetRemote(int slot) const { return m_remote[slot]; }
    bool HasLocalLabel(int labelId) const;
    bool HasRemoteLabel(int labelId) const;
    /** The one remote label when exactly one slot in use holds one; -1 otherwise. */
    int GetSingleRemoteLabel() const;
    uint8_t GetLastVoiceActivity() const { return m_lastVoiceActivity; }
    void SetLastVoiceActivity(uint8_t on) { m_lastVoiceActivity = on; }

    /** Takes every crosspoint of the port's client away, ends its call tallies and activation requests. */
    void ReleaseAll();
    /**
     * One (local, remote) pair of an allocation (slots from 0), or its end (localSlot -1): see the
     * allocation message. Slots beyond 100 are dropped with a log line.
     */
    void SetAssignment(int localSlot, int localFunctionType, int localFunctionIndex, int remoteSlot, int remoteLabelId);
    /**
     * The port's talk and listen crosspoints to its first `count` local slots (4 slots a byte, bit
     * 0 first); switched only while its client is logged in, the flags follow regardless.
     */
    void SwitchCrosspoints(const uint8_t* talk, const uint8_t* listen, int count);
    /** The client logged in again: it gets every crosspoint its slots hold. */
    void ReapplyCrosspoints();

    void AddCallNotification(int remoteLabelId, int localLabelId);
    bool RemoveCallNotification(int remoteLabelId, int localLabelId);
    void AddActivationRequest(int remoteLabelId, int localLabelId);
    bool RemoveActivationRequest(int remoteLabelId, int localLabelId);
    const std::vector<tagCallNotificationListItem>& GetCallNotifications() const { return m_callNotifications; }
    const std::vector<tagInterfaceActivationRequestListItem>& GetActivationRequests() const { return m_activationRequests; }

private:
    /** Removes the client's crosspoints to a local slot and empties it. */
    void RemoveLocal(int slot, const char* format);
    void RemoveRemote(int slot);
    void SetPortCrosspoint(int type, int labelId) const;

    uint16_t m_trunkNumber;
    uint16_t m_trunkPortIndex;
    uint8_t m_inService = 0;
    std::array<LocalAssignment, kSlots> m_local{};
    int32_t m_lastLocalSlot = -1;
    int32_t m_localCount = 0;
    std::array<int16_t, kSlots> m_remote{};
    int32_t m_lastRemoteSlot = -1;
    int32_t m_remoteCount = 0;
    std::vector<tagCallNotificationListItem> m_callNotifications;
    std::vector<tagInterfaceActivationRequestListItem> m_activationRequests;
    uint8_t m_lastVoiceActivity = 0;
};
