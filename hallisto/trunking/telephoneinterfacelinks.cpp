/*
 * Holds the telephone interface's one link set and forwards each call to it, giving the links back
 * under their own type. The set is constant-initialized, so it is ready before any code runs, with
 * no links until the start call.
 */
#include "hallisto/trunking/telephoneinterfacelinks.h"

#include "common/debugids.h"
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"
#include "hallisto/trunking/trunkmasterlinks.h"

namespace {

CRudpLinkHandler* CreateLink(uint32_t linkNumber)
{
    return new CKelvoTelephoneInterfaceConnectionHandler(linkNumber);
}

// Started and stopped by the telephone-interface thread only.
constinit CRudpLinkSet g_links({"Kelvo Telephone Interface", "StartTelephoneInterfaceLinks", DEBUG_ID_TELEPHONE_INTERFACE_LINK,
                      CKelvoTelephoneInterfaceConnectionHandler::kConnectService,
                      CKelvoTelephoneInterfaceConnectionHandler::kAcceptService, CreateLink, nullptr});

} // namespace

int StartTelephoneInterfaceLinks(const TelephoneInterfaceLinkSettings& settings)
{
    // Uses the trunk master's port because the link library has one task for every link set in the
    // process.
    return g_links.Start(settings, GetTrunkMasterTaskPort());
}

void StopTelephoneInterfaceLinks()
{
    g_links.Stop();
}

int GetTelephoneInterfaceLinkCount()
{
    return g_links.GetCount();
}

CKelvoTelephoneInterfaceConnectionHandler* GetTelephoneInterfaceLink(int index)
{
    // The cast holds because CreateLink is this set's only factory and makes just this type; a
    // null link stays null.
    return static_cast<CKelvoTelephoneInterfaceConnectionHandler*>(g_links.GetLink(index));
}

CKelvoTelephoneInterfaceConnectionHandler* GetActiveTelephoneInterfaceLink()
{
    return static_cast<CKelvoTelephoneInterfaceConnectionHandler*>(g_links.GetActiveLink());
}

bool IsTelephoneInterfaceConnected()
{
    return g_links.IsConnected();
}

void SelectTelephoneInterfaceLinks()
{
    // Passes each link's remote state to the other; does nothing while there is no main link.
    g_links.SelectRoles();
}
