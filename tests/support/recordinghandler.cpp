/*
 * Turns session callbacks into entries of a log that a test thread can wait on. OnConnect adds a
 * session and keeps its index, and the handler's later callbacks write under that index, so
 * OnConnect has to come first. One mutex guards the list, and each change wakes the waiters, which
 * check their condition again under the lock.
 */
#include "support/recordinghandler.h"

#include <chrono>
#include <memory>

size_t HandlerLog::Add(HandlerKind kind, uint32_t applicationId)
{
    std::lock_guard lock(m_mutex);
    m_sessions.push_back({kind, applicationId, {}, false});
    m_changed.notify_all();
    return m_sessions.size() - 1;
}

void HandlerLog::AddMessage(size_t session, FramedMessage message)
{
    std::lock_guard lock(m_mutex);
    // The index is not checked and must come from Add; sessions are never removed, so it stays
    // valid.
    m_sessions[session].messages.push_back(std::move(message));
    m_changed.notify_all();
}

void HandlerLog::Disconnected(size_t session)
{
    std::lock_guard lock(m_mutex);
    m_sessions[session].disconnected = true;
    m_changed.notify_all();
}

std::vector<HandlerLog::Session> HandlerLog::Sessions() const
{
    std::lock_guard lock(m_mutex);
    return m_sessions;
}

bool HandlerLog::WaitSessions(size_t count) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_sessions.size() >= count; });
}

bool HandlerLog::WaitMessages(size_t session, size_t count) const
{
    std::unique_lock lock(m_mutex);
    // The bounds check comes first, so a test may wait on a session that does not exist yet.
    return m_changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return session < m_sessions.size() && m_sessions[session].messages.size() >= count; });
}

void RecordingHandler::OnConnect()
{
    CConnectionHandler::OnConnect();
    m_session = m_log.Add(m_kind, GetApplicationId());
}

void RecordingHandler::OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length)
{
    m_log.AddMessage(m_session, {messageId, parameter, std::vector<uint8_t>(payload, payload + length)});
    if (messageId == kLogIn)
        LoginCompleted();
    if (messageId == kSendBigReply) {
        auto block = std::make_unique<uint8_t[]>(kBigReplyBytes);
        m_pCurrentQueue->PushOwned(kSendBigReply, 0, std::move(block), int32_t(kBigReplyBytes));
    }
}

void RecordingHandler::OnDisconnect()
{
    m_log.Disconnected(m_session);
    CConnectionHandler::OnDisconnect();
}

void RegisterRecordingHandlers(CConnectionHandlerFactory& factory, HandlerLog& log)
{
    // The creator copies the kind, a loop variable, but refers to the log, which must outlive the
    // handlers.
    for (HandlerKind kind : {HandlerKind::Client, HandlerKind::Console, HandlerKind::FailoverPeer, HandlerKind::TallyClient})
        factory.RegisterHandler(kind, [kind, &log] { return new RecordingHandler(kind, log); });
}
