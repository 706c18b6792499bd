/*
 * Loads one or two records over the connection, one request at a time, as a state machine that
 * Tick() moves on. State 0 has asked nothing, 1 awaits the first reply, 2 awaits the second, 3 is
 * loaded and 4 is failed. Tick() has to be called repeatedly until it stops returning Waiting; 3
 * and 4 are final.
 */
#include "pemberly/editors/recordpairloader.h"

#include "pemberly/editors/editortexts.h"

CRecordPairLoader::CRecordPairLoader(CServerConnection& connection, IConsolePrompts& prompts, uint16_t requestId,
                                     uint16_t replyId, int defaultIndex, int client)
    : m_connection(connection), m_prompts(prompts), m_requestId(requestId), m_replyId(replyId),
      m_defaultIndex(defaultIndex), m_client(client)
{
}

Ticket CRecordPairLoader::RequestRecord(int index)
{
    return m_connection.Request(m_requestId, uint16_t(index), {}, m_replyId, int16_t(index), kReplyTimeoutMs);
}

// False means either still pending or failed, and Tick() tells the two apart by m_state, which is
// 4 only after a failure. The message appears once, because state 4 polls no more.
bool CRecordPairLoader::TakeReply(std::vector<uint8_t>& into)
{
    TicketReply reply;
    switch (m_connection.Poll(m_ticket, &reply)) {
    case TicketStatus::Answered:
        m_ticket = 0;
        into = std::move(reply.payload);
        return true;
    case TicketStatus::Pending: return false;
    default:
        m_ticket = 0;
        m_state = 4;
        m_prompts.Inform("No reply from Hallisto!", kErrorCaption, PromptIcon::Error);
        return false;
    }
}

CRecordPairLoader::Step CRecordPairLoader::Tick()
{
    switch (m_state) {
    case 0:
        m_ticket = RequestRecord(m_defaultIndex);
        m_state = 1;
        return Step::Waiting;
    case 1:
        if (!TakeReply(m_default))
            return m_state == 4 ? Step::Failed : Step::Waiting;
        // With no client to load, ClientRecord() hands out the first record, so no second request
        // is sent.
        if (m_client == -1) {
            m_state = 3;
            return Step::Loaded;
        }
        m_ticket = RequestRecord(m_client);
        m_state = 2;
        return Step::Waiting;
    case 2:
        if (!TakeReply(m_record))
            return m_state == 4 ? Step::Failed : Step::Waiting;
        m_state = 3;
        return Step::Loaded;
    case 3: return Step::Loaded;
    default: return Step::Failed;
    }
}
