#pragma once
// One emulated key panel on a Delec Oratis matrix: the thread that keeps a TCP connection to one
// channel of one system for one local client while the client's trunk client is on-line, speaks
// the matrix's frame protocol on it, mirrors the matrix's keys as labels and as the client's
// selector list, and sends the client's talk and listen presses on those keys to the matrix.

#include "common/intervaltimer.h"
#include "common/ipsocket.h"
#include "common/messagequeue.h"
#include "common/thread.h"
#include "hallisto/trunking/delecframe.h"
#include "hallisto/trunking/delecmapping.h"
#include "hallisto/trunking/peerlograte.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class CDelecTrunkState;

class CDelecConnectionHandler : public CThread {
public:
    static constexpr int kLayers = 4;
    static constexpr int kKeysPerLayer = 50;
    static constexpr int kKeys = kLayers * kKeysPerLayer;
    static constexpr uint16_t kQueueEntries = 50;
    static constexpr uint32_t kReceiveTimeoutMs = 10000;
    static constexpr uint32_t kPingIntervalMs = 1000;
    static constexpr uint32_t kRetryIntervalMs = 1000;
    static constexpr uint32_t kSelectorUpdateDelayMs = 500;
    /** The key function of an intercom key. */
    static constexpr uint8_t kIntercomFunction = 0x10;

    /** `buildLowByte` is the low byte of this server's build number, which the ping carries. */
    CDelecConnectionHandler(const DelecPanelPlan& plan, CDelecTrunkState& state, uint8_t buildLowByte);

    const DelecPanelPlan& GetPlan() const { return m_plan; }
    /** "<client> / <trunk client>", as every log line of the panel starts. */
    const std::string& GetName() const { return m_name; }

    /** A crosspoint type 0-3 (talk on, talk off, listen on, listen off) on the key of an object index. */
    void SetKeyState(int type, int objectIndex);
    /** Every key without a label, talk and listen off. */
    void ResetKeyTables();

    /** The dispatcher of received messages by type. */
    void ProcessMessage(uint8_t type, const uint8_t* payload, size_t size);

protected:
    void Thread() override;

private:
    struct Key {
        int16_t label = -1;
        bool talk = false;
        bool listen = false;
        bool latchDisable = false;
        bool talkAndListen = false;
        uint16_t signal = 0;
    };

    bool IsStopping() const;
    /** Waits up to the interval in short steps, returning early on a stop request. */
    void WaitRetry();
    bool IsTrunkClientOnline() const;
    void Connect();
    void StartConnection();
    void RunConnection();
    void EndConnection();
    /** Receives what is waiting; false when the connection has ended. */
    bool ReceiveFrames(bool& received);
    void HandleFrame(const DelecFrame& frame);
    void SendPeriodicMessages();
    /** Sends the queue's front message; false when the queue was empty. */
    bool SendQueuedFrame();
    void SendBytes(const uint8_t* bytes, size_t count);
    void UpdateSelectorList();

    void QueueKeyMessage(int layer, int key);
    void UpdateKeyLabel(int layer, int key, std::u16string_view text);
    void ProcessSignalMessage(const uint8_t* payload, size_t size);
    void ProcessTextMessage(const uint8_t* payload, size_t size);
    void ProcessSetKeyFunctionMessage(const uint8_t* payload, size_t size);
    void ProcessPortNameMessage(const uint8_t* payload, size_t size);
    void ProcessElementConfigMessage(const uint8_t* payload, size_t size);
    void ProcessConfigurationRequest();
    /** Layer and key inside the tables; logs and refuses others. */
    bool IsKeyInRange(const char* message, int layer, int key) const;
    /** Starts (or restarts) the selector update timer. */
    void ScheduleSelectorUpdate();

    const DelecPanelPlan m_plan;
    CDelecTrunkState& m_state;
    const uint8_t m_buildLowByte;
    const std::string m_name;
    // The lines the matrix can provoke, held back per kind.
    mutable CPeerLogRates m_peerLogRates;
    const int m_clientLabel;

    CIpSocket m_socket;
    CMessageQueue m_queue{kQueueEntries};
    CDelecFrameReassembler m_reassembler;
    uint8_t m_sequence = 0;   // kept across connections
    bool m_configurationRequested = false;
    CIntervalTimer m_receiveTimer;
    CIntervalTimer m_pingTimer;
    // Written by the panel's frames and read by the selector update, both on the panel thread;
    // started by SetKeyState never.
    CIntervalTimer m_selectorTimer;

    mutable std::mutex m_keyLock;   // the key tables: the panel thread and the clients' sessions
    Key m_keys[kKeys];
};
