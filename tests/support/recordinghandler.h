#pragma once
// Session handlers for tests of the handler factory and the update service: every kind of
// handler records its application and the messages it receives into a log that outlives it.

#include "common/connectionhandler.h"
#include "common/connectionhandlerfactory.h"
#include "support/rawtcpclient.h"

#include <condition_variable>
#include <mutex>
#include <vector>

class HandlerLog {
public:
    struct Session {
        HandlerKind kind;
        uint32_t applicationId = 0; // as attached
        std::vector<FramedMessage> messages;
        bool disconnected = false;
    };

    /** A new session; its index. */
    size_t Add(HandlerKind kind, uint32_t applicationId);
    void AddMessage(size_t session, FramedMessage message);
    void Disconnected(size_t session);
    std::vector<Session> Sessions() const;
    /** Waits (up to 10 s) until `count` sessions exist. */
    bool WaitSessions(size_t count) const;
    /** Waits (up to 10 s) until the session has received `count` messages. */
    bool WaitMessages(size_t session, size_t count) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Session> m_sessions;
};

class RecordingHandler : public CConnectionHandler {
public:
    /** Answered by one message of kBigReplyBytes, larger than a client connection's buffer. */
    static constexpr uint16_t kSendBigReply = 0x7001;
    static constexpr uint32_t kBigReplyBytes = 200000;
    /** A message that stands for a successful login. */
    static constexpr uint16_t kLogIn = 0x7002;

    RecordingHandler(HandlerKind kind, HandlerLog& log) : m_kind(kind), m_log(log) {}

    void OnConnect() override;
    void OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length) override;
    void OnDisconnect() override;

private:
    HandlerKind m_kind;
    HandlerLog& m_log;
    size_t m_session = 0;
};

/** Makes every kind of handler a RecordingHandler writing into the log. */
void RegisterRecordingHandlers(CConnectionHandlerFactory& factory, HandlerLog& log);
