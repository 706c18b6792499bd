/*
 * Relays connection callbacks to the update service or the handler factory; the role fixed at
 * construction affects only the factory calls.
 */
#include "common/listenerservices.h"

#include "common/applicationupdateservice.h"

CListenerServices::CListenerServices(ListenerRole role, CConnectionHandlerFactory& factory,
                                     const CApplicationUpdateService& updates)
    : m_role(role), m_factory(factory), m_updates(updates)
{
}

void CListenerServices::OnApplicationMessage(CConnectionThread& connection, uint16_t messageId, const uint8_t* payload,
                                             uint32_t length)
{
    m_updates.GetApplicationUpdateInfo(connection, messageId, payload, length);
}

void CListenerServices::CreateHandler(CConnectionThread& connection)
{
    m_factory.CreateHandler(connection, m_role);
}

bool CListenerServices::IsConfiguredPeer(uint32_t address) const
{
    // The role is tested first, so a listener of another role answers false, even for the
    // partner's address, without asking the factory.
    return m_role == ListenerRole::FailoverPort && m_factory.IsFailoverPartner(address);
}
