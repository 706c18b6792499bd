/*
 * Queues messages for a peer thread under one mutex, in posting order. Texts and library work are
 * wrapped as messages and go through Post, while browser texts have their own capped path. Take
 * hands messages out without waiting. After Close every post fails, but Take still drains what is
 * queued.
 */
#include "hallisto/media/webrtc/peerthreadmessage.h"

bool CPeerThreadQueue::Post(PeerThreadMessage message)
{
    std::lock_guard lock(m_lock);
    if (m_closed)
        return false;
    m_messages.push_back(std::move(message));
    if (m_wake)
        m_wake();
    return true;
}

bool CPeerThreadQueue::PostText(uint32_t action, std::string text)
{
    PeerThreadMessage message;
    message.wParam = action;
    message.text = std::make_unique<std::string>(std::move(text));
    return Post(std::move(message));
}

bool CPeerThreadQueue::PostPeerText(std::string text)
{
    PeerThreadMessage message;
    message.wParam = RECEIVE_MESSAGE_FROM_PEER;
    message.text = std::make_unique<std::string>(std::move(text));
    // The check and the count share one lock, so concurrent posters cannot pass the cap: with 64
    // texts waiting, the next is refused until Take removes one.
    std::lock_guard lock(m_lock);
    if (m_closed || m_peerTexts >= kMaxPeerTexts)
        return false;
    m_messages.push_back(std::move(message));
    ++m_peerTexts;
    if (m_wake)
        m_wake();
    return true;
}

bool CPeerThreadQueue::PostWork(std::function<void()> work)
{
    PeerThreadMessage message;
    message.message = PEER_THREAD_LIBRARY_WORK;
    message.work = std::move(work);
    return Post(std::move(message));
}

std::optional<PeerThreadMessage> CPeerThreadQueue::Take()
{
    std::lock_guard lock(m_lock);
    if (m_messages.empty())
        return std::nullopt;
    PeerThreadMessage message = std::move(m_messages.front());
    m_messages.pop_front();
    // The same action posted through Post or PostText was never counted, so the test above zero
    // keeps the count from wrapping.
    if (message.message == PEER_THREAD_MESSAGE && message.wParam == RECEIVE_MESSAGE_FROM_PEER && m_peerTexts > 0)
        --m_peerTexts;
    return message;
}

void CPeerThreadQueue::Close()
{
    std::lock_guard lock(m_lock);
    m_closed = true;
}

bool CPeerThreadQueue::IsClosed() const
{
    std::lock_guard lock(m_lock);
    return m_closed;
}

size_t CPeerThreadQueue::Size() const
{
    std::lock_guard lock(m_lock);
    return m_messages.size();
}

void CPeerThreadQueue::SetWake(std::function<void()> wake)
{
    std::lock_guard lock(m_lock);
    m_wake = std::move(wake);
}

void CPeerThreadQueue::Wake()
{
    std::lock_guard lock(m_lock);
    if (m_wake)
        m_wake();
}
