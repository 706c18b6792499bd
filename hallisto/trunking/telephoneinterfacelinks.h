#pragma once
// The process's links to the master controller of the maker's matrices: the main link and, when a
// backup address is set, the backup link. They run on the link library's one task, shared with the
// trunk-master links. Started and stopped by the telephone-interface thread only; others may look.

#include "hallisto/trunking/rudplinkset.h"

class CKelvoTelephoneInterfaceConnectionHandler;

using TelephoneInterfaceLinkSettings = RudpLinkSettings;

/** 0 when every link was created, 1 on failure (the caller stops the links and retries). */
int StartTelephoneInterfaceLinks(const TelephoneInterfaceLinkSettings& settings);
/** Destroys the links, last first, then leaves the task; safe after a half-failed start. */
void StopTelephoneInterfaceLinks();
int GetTelephoneInterfaceLinkCount();
/** Link 0 (main) or 1 (backup); null when there is none. */
CKelvoTelephoneInterfaceConnectionHandler* GetTelephoneInterfaceLink(int index);
/** The primary main link, else the primary backup link, else the main link; null without links. */
CKelvoTelephoneInterfaceConnectionHandler* GetActiveTelephoneInterfaceLink();
/** Some link is up. */
bool IsTelephoneInterfaceConnected();
/** The role rule for both links (the thread's turn). */
void SelectTelephoneInterfaceLinks();
