#pragma once
// The update step that opens every connection (handler states 0-8): tells the server which
// console this is, learns whether it is accepted and whether a newer console is offered, and on
// the operator's word downloads the offered files into a private new folder. A download is never
// run: the operator installs it. A file name with a folder part or "..", a write error, a size
// that does not match, an offer above kMaxUpdateBytes or components that add up to more than the
// offer announced abandon the download, and the login goes on with the running console.

#include "common/applicationmessages.h"
#include "common/lograte.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

class CServerConnectionHandler;

/** Why an update the operator cancelled was abandoned. */
inline constexpr const char* kUpdateCancelled = "cancelled";

/** The accepted servers' application IDs and the oldest accepted server version. */
bool IsAcceptedServer(uint32_t applicationId, uint32_t packedVersion);

class CServerConnectionUpdateSubHandler {
public:
    /** The largest update the console downloads; the console itself is a few megabytes. */
    static constexpr uint32_t kMaxUpdateBytes = 256u << 20;

    explicit CServerConnectionUpdateSubHandler(CServerConnectionHandler& handler) : m_handler(handler) {}
    ~CServerConnectionUpdateSubHandler();

    void OnPoll();
    void OnMessage(uint16_t messageId, const uint8_t* payload, uint32_t length);

    /** Any thread: the operator's answer to an offered update. */
    void Decide(bool download) { m_decision.store(download ? 1 : 2, std::memory_order_release); }
    /** Any thread: stop the download at the next block. */
    void Cancel() { m_cancel.store(true, std::memory_order_release); }

    /** Where downloads go (a private folder is made inside); the system's temporary folder by default. */
    void SetTemporaryFolder(std::string folder) { m_temporaryFolder = std::move(folder); }

private:
    void OnCompatibility(const uint8_t* payload, uint32_t length);
    void OnInfo(const uint8_t* payload, uint32_t length);
    void OnComponentInfo(const uint8_t* payload, uint32_t length);
    void OnComponentData(const uint8_t* payload, uint32_t length);
    bool MakeDownloadFolder();
    void Send(uint16_t id, const void* data, int32_t length);
    /** Closes the open file and lets the login go on with the running console. */
    void Abandon(const std::string& why);
    void FinishComponent();

    CServerConnectionHandler& m_handler;
    std::atomic<int> m_decision{0};
    std::atomic<bool> m_cancel{false};
    std::string m_temporaryFolder;

    uint32_t m_updateVersion = 0;
    uint16_t m_componentCount = 0;
    uint32_t m_totalSize = 0;
    /** What the components taken so far announced; never above m_totalSize. */
    uint32_t m_bytesAnnounced = 0;
    uint16_t m_componentIndex = 0;
    uint32_t m_blocksReceived = 0;
    std::string m_downloadFolder;
    std::string m_fileName;
    uint32_t m_fileSize = 0;
    uint32_t m_bytesWritten = 0;
    uint16_t m_expectedBlock = 0;
    std::FILE* m_file = nullptr;
    /** Lines the server provokes at will. */
    CLogRate m_unexpectedLog;
};
